// The JSON topics of MqttPublisher: "<prefix>/<machine>/status" (retained,
// with "offline" as the will), the machine's state ("running", "silent",
// "link down", retained), frames over a connection of their own, fill and
// lot records, the retained alarms.

#include "publish/BrokerSession.h"

#include "publish/PublishMessages.h"

#include <mosquitto.h>

namespace ambrel {

class JsonTopics : public BrokerFormat {
public:
    explicit JsonTopics(BrokerSession& s)
        : m_s(s), m_frameTopic(topic("frame")), m_fillTopic(topic("fill")), m_statusTopic(topic("status")),
          m_lotTopic(topic("lot")), m_alarmTopic(topic("alarm")), m_machineTopic(topic("machine")),
          m_chainTopic(topic("chain")), m_shiftTopic(topic("shift")), m_commandTopic(topic("command"))
    {
    }

    // Frames go over a second connection: QoS 0 messages take message ids
    // from the same 16-bit counter, and at thousands of frames a second one
    // would soon carry the id of a fill record still waiting for its
    // acknowledgement.
    bool framesConnection() const override { return true; }

    int configure(mosquitto* mosq) override
    {
        const QByteArray offline("offline");
        return mosquitto_will_set(mosq, m_statusTopic.constData(), int(offline.size()), offline.constData(),
                                  1, true);
    }

    QString connected(mosquitto* mosq) override
    {
        // Commands for the line (a stop's reason): whoever the broker lets publish there.
        mosquitto_subscribe(mosq, nullptr, m_commandTopic.constData(), 1);
        m_s.publishNoted(m_statusTopic, QByteArrayLiteral("online"), true);
        // Retained messages say what is so now, whatever an earlier run left.
        publishMachine(m_machine);
        alarms(m_s.lastAlarmsJson());
        if (const QByteArray chain = m_s.lastChainJson(); !chain.isEmpty())
            chainHead(chain);
        if (const QByteArray shift = m_s.lastShiftJson(); !shift.isEmpty())
            shiftFigures(shift);
        return QStringLiteral("connected");
    }

    void send(const std::vector<PendingFrame>& frames) override
    {
        for (const PendingFrame& f : frames) {
            const Machine now = f.linkDown ? Machine::LinkDown
                                : f.silent ? Machine::Silent
                                           : Machine::Running;
            if (now != m_machine.exchange(now))
                publishMachine(now);
            if (now != Machine::Running)
                continue;
            ++m_frameSeq;
            BrokerSession::FrameCounts& counts = m_s.frames();
            if (!m_s.framesLinkConnected() || counts.waiting >= BrokerSession::FrameBacklog) {
                ++counts.dropped;
                continue;
            }
            const QByteArray json = frameJson(m_s.settings().machine, f.status, f.timeMs, m_frameSeq);
            ++counts.waiting;
            if (!m_s.sendFrame(m_frameTopic, json)) {
                --counts.waiting;
                ++counts.dropped;
            }
        }
    }

    int publishRecord(const QByteArray& json, quint64 key, bool held) override
    {
        // Held across the call: the acknowledgement may arrive on the network
        // thread before mosquitto_publish() has returned the message id.
        std::lock_guard lock(m_s.idLock());
        mosquitto* client = m_s.mainClient();
        if (!client)
            return MOSQ_ERR_NO_CONN;
        const QByteArray& topic = isLotJson(json) ? m_lotTopic : m_fillTopic;
        int mid = 0;
        const int rc =
            mosquitto_publish(client, &mid, topic.constData(), int(json.size()), json.constData(), 1, false);
        if (rc == MOSQ_ERR_SUCCESS)
            m_s.noteRecordId(mid, key, held);
        return rc;
    }

    void alarms(const QByteArray& json) override
    {
        std::lock_guard lock(m_s.idLock());
        if (mosquitto* client = m_s.mainClient())
            mosquitto_publish(client, nullptr, m_alarmTopic.constData(), int(json.size()), json.constData(),
                              1, true);
    }

    void chainHead(const QByteArray& json) override
    {
        std::lock_guard lock(m_s.idLock());
        if (mosquitto* client = m_s.mainClient())
            mosquitto_publish(client, nullptr, m_chainTopic.constData(), int(json.size()), json.constData(),
                              1, true);
    }

    void shiftFigures(const QByteArray& json) override
    {
        std::lock_guard lock(m_s.idLock());
        if (mosquitto* client = m_s.mainClient())
            mosquitto_publish(client, nullptr, m_shiftTopic.constData(), int(json.size()), json.constData(),
                              1, true);
    }

    void goodbye() override
    {
        if (!m_s.mainConnected())
            return;
        const int before = m_s.notedAcknowledged();
        if (m_s.publishNoted(m_statusTopic, QByteArrayLiteral("offline"), true) == MOSQ_ERR_SUCCESS)
            m_s.awaitNoted(before);
    }

    bool framesConnected() const override { return m_s.framesLinkConnected(); }

    // A command, at most 4 KB; a retained one is an old one, not acted on again.
    int messageLimit(const char* topic) const override { return m_commandTopic == topic ? 4096 : 0; }
    void message(const char*, const QByteArray& payload, bool retained) override
    {
        if (!retained)
            m_s.command(payload);
    }

    // The retained status: "online" while a program holds the session.
    QByteArray presenceTopic() const override { return m_statusTopic; }
    int presence(const QByteArray& payload) const override
    {
        return payload == "online" ? 1 : payload == "offline" ? -1 : 0;
    }
    bool presenceRetained() const override { return true; }

private:
    enum class Machine { Unknown, Running, Silent, LinkDown };

    void publishMachine(Machine state)
    {
        static const char* const text[] = {nullptr, "running", "silent", "link down"};
        if (state == Machine::Unknown)
            return;
        const QByteArray payload(text[int(state)]);
        std::lock_guard lock(m_s.idLock());
        if (mosquitto* client = m_s.mainClient())
            mosquitto_publish(client, nullptr, m_machineTopic.constData(), int(payload.size()),
                              payload.constData(), 1, true);
    }

    QByteArray topic(const char* leaf) const
    {
        return m_s.settings().topic(QString::fromLatin1(leaf)).toUtf8();
    }

    BrokerSession& m_s;
    const QByteArray m_frameTopic, m_fillTopic, m_statusTopic, m_lotTopic, m_alarmTopic, m_machineTopic,
        m_chainTopic, m_shiftTopic, m_commandTopic;
    std::atomic<Machine> m_machine{Machine::Unknown}; // sending thread writes; read at connect
    qint64 m_frameSeq = 0;                            // sending thread
};

std::unique_ptr<BrokerFormat> makeJsonTopics(BrokerSession& session)
{
    return std::make_unique<JsonTopics>(session);
}

} // namespace ambrel

// The JSON topics of MqttPublisher: "<prefix>/<machine>/status" (retained,
// with "offline" as the will), the machine's state ("running", "silent",
// "link down", retained), frames over a connection of their own, fill and
// lot records, the retained alarms.

#include "MqttFormats.h"

#include "publish/PublishMessages.h"

#include <mosquitto.h>

namespace ambrel {

class JsonTopics : public MqttPublisher::Format {
public:
    explicit JsonTopics(MqttPublisher& p)
        : m_p(p), m_frameTopic(topic("frame")), m_fillTopic(topic("fill")), m_statusTopic(topic("status")),
          m_lotTopic(topic("lot")), m_alarmTopic(topic("alarm")), m_machineTopic(topic("machine")),
          m_chainTopic(topic("chain")), m_shiftTopic(topic("shift"))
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

    QString connected(mosquitto*) override
    {
        m_p.publishNoted(m_statusTopic, QByteArrayLiteral("online"), true);
        // Retained messages say what is so now, whatever an earlier run left.
        publishMachine(m_machine);
        alarms(m_p.lastAlarmsJson());
        if (const QByteArray chain = m_p.lastChainJson(); !chain.isEmpty())
            chainHead(chain);
        if (const QByteArray shift = m_p.lastShiftJson(); !shift.isEmpty())
            shiftFigures(shift);
        return QStringLiteral("connected");
    }

    void send(const std::vector<MqttPublisher::PendingFrame>& frames) override
    {
        for (const MqttPublisher::PendingFrame& f : frames) {
            const Machine now = f.linkDown ? Machine::LinkDown
                                : f.silent ? Machine::Silent
                                           : Machine::Running;
            if (now != m_machine.exchange(now))
                publishMachine(now);
            if (now != Machine::Running)
                continue;
            ++m_frameSeq;
            if (!m_p.m_framesLink.connected || m_p.m_framesWaiting >= MqttPublisher::FrameBacklog) {
                ++m_p.m_framesDropped;
                continue;
            }
            const QByteArray json = frameJson(m_p.m_settings.machine, f.status, f.timeMs, m_frameSeq);
            ++m_p.m_framesWaiting;
            std::lock_guard lock(m_p.m_framesMosqLock);
            if (!m_p.m_framesLink.mosq ||
                mosquitto_publish(m_p.m_framesLink.mosq, nullptr, m_frameTopic.constData(), int(json.size()),
                                  json.constData(), 0, false) != MOSQ_ERR_SUCCESS) {
                --m_p.m_framesWaiting;
                ++m_p.m_framesDropped;
            }
        }
    }

    int publishRecord(const QByteArray& json, quint64 key, bool held) override
    {
        // Held across the call: the acknowledgement may arrive on the network
        // thread before mosquitto_publish() has returned the message id.
        std::lock_guard lock(m_p.m_midLock);
        if (!m_p.m_main.mosq)
            return MOSQ_ERR_NO_CONN;
        const QByteArray& topic = isLotJson(json) ? m_lotTopic : m_fillTopic;
        int mid = 0;
        const int rc = mosquitto_publish(m_p.m_main.mosq, &mid, topic.constData(), int(json.size()),
                                         json.constData(), 1, false);
        if (rc == MOSQ_ERR_SUCCESS)
            (held ? m_p.m_heldMids : m_p.m_fillMids)[mid] = key;
        return rc;
    }

    void alarms(const QByteArray& json) override
    {
        std::lock_guard lock(m_p.m_midLock);
        if (m_p.m_main.mosq)
            mosquitto_publish(m_p.m_main.mosq, nullptr, m_alarmTopic.constData(), int(json.size()),
                              json.constData(), 1, true);
    }

    void chainHead(const QByteArray& json) override
    {
        std::lock_guard lock(m_p.m_midLock);
        if (m_p.m_main.mosq)
            mosquitto_publish(m_p.m_main.mosq, nullptr, m_chainTopic.constData(), int(json.size()),
                              json.constData(), 1, true);
    }

    void shiftFigures(const QByteArray& json) override
    {
        std::lock_guard lock(m_p.m_midLock);
        if (m_p.m_main.mosq)
            mosquitto_publish(m_p.m_main.mosq, nullptr, m_shiftTopic.constData(), int(json.size()),
                              json.constData(), 1, true);
    }

    void goodbye() override
    {
        if (!m_p.m_main.connected)
            return;
        const int before = m_p.m_statusAcked;
        if (m_p.publishNoted(m_statusTopic, QByteArrayLiteral("offline"), true) == MOSQ_ERR_SUCCESS)
            m_p.awaitNoted(before);
    }

    bool framesConnected() const override { return m_p.m_framesLink.connected; }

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
        std::lock_guard lock(m_p.m_midLock);
        if (m_p.m_main.mosq)
            mosquitto_publish(m_p.m_main.mosq, nullptr, m_machineTopic.constData(), int(payload.size()),
                              payload.constData(), 1, true);
    }

    QByteArray topic(const char* leaf) const
    {
        return m_p.m_settings.topic(QString::fromLatin1(leaf)).toUtf8();
    }

    MqttPublisher& m_p;
    const QByteArray m_frameTopic, m_fillTopic, m_statusTopic, m_lotTopic, m_alarmTopic, m_machineTopic,
        m_chainTopic, m_shiftTopic;
    std::atomic<Machine> m_machine{Machine::Unknown}; // sending thread writes; read at connect
    qint64 m_frameSeq = 0;                            // sending thread
};

std::unique_ptr<MqttPublisher::Format> makeJsonTopics(MqttPublisher& session)
{
    return std::make_unique<JsonTopics>(session);
}

} // namespace ambrel

// Sparkplug B for MqttPublisher: the program is the edge node, the filling
// machine its device. Births and deaths, seq, and the frames, records and
// alarms as metrics, all over the session's one connection.

#include "publish/BrokerSession.h"

#include "platform/OutputFiles.h"
#include "publish/PublishMessages.h"
#include "publish/Sparkplug.h"

#include <QDateTime>
#include <deque>
#include <mosquitto.h>
#include <unordered_map>

namespace ambrel {

using namespace sparkplug;

namespace {

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QByteArray sparkplugTopic(const PublishSettings& s, const char* type, bool device = false)
{
    return topic(s.sparkplugGroup, QString::fromLatin1(type), s.machine,
                 device ? s.sparkplugDevice : QString())
        .toUtf8();
}

// The primary host's STATE topic in a form, or empty without a host.
QByteArray hostTopic(const PublishSettings& s, const char* start)
{
    return s.sparkplugHost.isEmpty() ? QByteArray() : (QString::fromLatin1(start) + s.sparkplugHost).toUtf8();
}

} // namespace

class SparkplugNode : public BrokerFormat {
public:
    explicit SparkplugNode(BrokerSession& s)
        : m_s(s), m_nbirth(sparkplugTopic(s.settings(), "NBIRTH")),
          m_ndata(sparkplugTopic(s.settings(), "NDATA")), m_ndeath(sparkplugTopic(s.settings(), "NDEATH")),
          m_ncmd(sparkplugTopic(s.settings(), "NCMD")),
          m_dbirth(sparkplugTopic(s.settings(), "DBIRTH", true)),
          m_ddata(sparkplugTopic(s.settings(), "DDATA", true)),
          m_ddeath(sparkplugTopic(s.settings(), "DDEATH", true)),
          m_state(hostTopic(s.settings(), "spBv1.0/STATE/")), m_legacyState(hostTopic(s.settings(), "STATE/"))
    {
    }

    // A fresh client each time, so that the library does not send a message
    // of the last session, with its seq, before the new NBIRTH; the queue
    // sends the records again.
    bool freshClientEachAttempt() const override { return true; }

    int configure(mosquitto*) override { return MOSQ_ERR_SUCCESS; }

    // The will of the connection about to be tried: the next bdSeq for a new
    // CONNECT; an attempt whose CONNECT never reached the broker (no answer)
    // made none, so the next one keeps its number.
    void beforeAttempt(mosquitto* mosq, bool newConnect) override
    {
        quint64 bdSeq;
        {
            std::lock_guard lock(m_s.idLock());
            bdSeq = m_bdSeq;
        }
        if (newConnect || !m_bdSeqChosen) {
            QString error;
            bdSeq = nextBdSeq(outputFileName(m_s.queueFolder(),
                                             QStringLiteral("sparkplug-bdseq-") + m_s.settings().machine,
                                             QStringLiteral(".txt")),
                              error);
            if (!error.isEmpty())
                qWarning("%s", qPrintable(error));
            m_bdSeqChosen = true;
        }
        const QByteArray death = nodeDeath(nowMs(), bdSeq);
        std::lock_guard lock(m_s.idLock());
        m_bdSeq = bdSeq;
        mosquitto_will_set(mosq, m_ndeath.constData(), int(death.size()), death.constData(), 1, false);
    }

    QString connected(mosquitto* mosq) override
    {
        // The births go out from the sending thread, in seq order with the
        // rest; with a primary host, once its STATE says online.
        mosquitto_subscribe(mosq, nullptr, m_ncmd.constData(), 1);
        QString state = QStringLiteral("connected");
        if (!m_state.isEmpty()) {
            mosquitto_subscribe(mosq, nullptr, m_state.constData(), 1);
            mosquitto_subscribe(mosq, nullptr, m_legacyState.constData(), 1);
            state = QStringLiteral("connected, waiting for the primary host %1")
                        .arg(m_s.settings().sparkplugHost);
        }
        std::lock_guard lock(m_s.workLock());
        m_birthDue = true;
        m_host.reset();
        return state;
    }

    void disconnected() override
    {
        std::lock_guard lock(m_s.idLock());
        m_nodeLive = false;
    }

    void clientRenewed() override
    {
        m_plainMids.clear();
        m_unconfirmed.clear();
        m_barrierMid = -1;
        m_nodeLive = false;
        m_s.frames().waiting = 0;
    }

    bool acknowledged(int mid) override
    {
        const auto q = m_plainMids.find(mid);
        if (q == m_plainMids.end())
            return false;
        if (q->second) {
            --m_s.frames().waiting;
            ++m_s.frames().sent;
        }
        m_plainMids.erase(q);
        return true;
    }

    void takeDue() override
    {
        if (m_s.mainConnected() && (m_state.isEmpty() || m_host.online()))
            m_birthNow = std::exchange(m_birthDue, false);
        m_leaveNow = std::exchange(m_hostLeft, false);
        m_alarmsToSend = std::exchange(m_alarmsDue, {});
        m_chainToSend = std::exchange(m_chainDue, {});
        m_shiftToSend = std::exchange(m_shiftDue, {});
    }

    void send(const std::vector<PendingFrame>& frames) override
    {
        if (std::exchange(m_leaveNow, false))
            leave();
        if (std::exchange(m_birthNow, false) && !births()) {
            std::lock_guard lock(m_s.workLock());
            m_birthDue = true; // with the next connection
        }
        sendFrames(frames);
        if (!m_alarmsToSend.isEmpty()) {
            m_alarmsNow = std::exchange(m_alarmsToSend, {});
            // Not born: the next NBIRTH carries them.
            publish(m_ndata, alarmMetrics(m_alarmsNow, nowMs()), 0, Sent::Plain);
        }
        if (!m_chainToSend.isEmpty())
            publish(m_ndata, chainMetrics(std::exchange(m_chainToSend, {}), nowMs()), 0, Sent::Plain);
        if (!m_shiftToSend.isEmpty())
            publish(m_ndata, shiftMetrics(std::exchange(m_shiftToSend, {}), nowMs()), 0, Sent::Plain);
    }

    int publishRecord(const QByteArray& json, quint64 key, bool held) override
    {
        const bool historical = key < (held ? m_heldHistoricalBelow : m_historicalBelow);
        // At QoS 1 the broker acknowledges each; at QoS 0, as Sparkplug B has
        // NDATA, a record stays in the queue until the broker has answered
        // an UNSUBSCRIBE sent after it (it reads a connection in order), and
        // goes again after a connection lost before that.
        const bool qos1 = m_s.settings().recordQos == 1;
        return publish(m_ndata, recordMetrics(json, historical), qos1 ? 1 : 0,
                       qos1 ? (held ? Sent::Held : Sent::Record)
                            : (held ? Sent::UnconfirmedHeld : Sent::Unconfirmed),
                       key);
    }

    void unsubscribed(int mid) override
    {
        if (mid != m_barrierMid)
            return;
        m_barrierMid = -1;
        const auto covered = m_unconfirmed.begin() + qsizetype(m_barrierCovers);
        for (auto it = m_unconfirmed.begin(); it != covered; ++it)
            m_s.recordDelivered(it->first, it->second);
        m_unconfirmed.erase(m_unconfirmed.begin(), covered);
        barrier();
    }

    void alarms(const QByteArray& json) override
    {
        m_s.due([&] { m_alarmsDue = json; });
    }

    void chainHead(const QByteArray& json) override
    {
        m_s.due([&] { m_chainDue = json; });
    }

    void shiftFigures(const QByteArray& json) override
    {
        m_s.due([&] { m_shiftDue = json; });
    }

    // DDEATH and NDEATH before leaving the broker: a death sent by the node
    // itself, as the broker keeps the will only for a connection that ends
    // unannounced.
    void goodbye() override
    {
        if (m_deviceBorn)
            publish(m_ddeath, {}, 0, Sent::Plain);
        if (!m_s.mainConnected())
            return;
        const int before = m_s.notedAcknowledged();
        quint64 bdSeq;
        {
            std::lock_guard lock(m_s.idLock());
            bdSeq = m_bdSeq;
        }
        if (m_s.publishNoted(m_ndeath, nodeDeath(nowMs(), bdSeq), false) != MOSQ_ERR_SUCCESS)
            return;
        {
            std::lock_guard lock(m_s.idLock());
            m_nodeLive = false;
        }
        m_s.awaitNoted(before);
    }

    bool framesConnected() const override { return m_s.mainConnected(); }

    // The other edge node's death (its will, or its own at a clean stop).
    QByteArray presenceTopic() const override { return m_ndeath; }
    int presence(const QByteArray&) const override { return -1; }

private:
    enum class Sent { Plain, Frame, Record, Held, Unconfirmed, UnconfirmedHeld };

    // Under the message-id lock: an UNSUBSCRIBE of a topic never subscribed,
    // queued behind the records handed over so far (the library sends a
    // connection's packets in order), unless one is already on its way; its
    // answer brings the next.
    void barrier()
    {
        if (m_barrierMid >= 0 || m_unconfirmed.empty())
            return;
        mosquitto* client = m_s.mainClient();
        int mid = 0;
        if (client && mosquitto_unsubscribe(client, &mid, BarrierTopic) == MOSQ_ERR_SUCCESS) {
            m_barrierMid = mid;
            m_barrierCovers = m_unconfirmed.size();
        }
    }

    // One message of the edge node with the next seq, while the node is
    // born; a record or held one (key) is tracked for its acknowledgement.
    int publish(const QByteArray& topic, const std::vector<Metric>& metrics, int qos, Sent what,
                quint64 key = 0)
    {
        // Under the lock from seq to hand-over, so that seq follows the order
        // on the wire, and the acknowledgement finds the message id noted.
        std::lock_guard lock(m_s.idLock());
        mosquitto* client = m_s.mainClient();
        if (!client || !m_s.mainConnected() || !m_nodeLive)
            return MOSQ_ERR_NO_CONN;
        const QByteArray payload = encodePayload(nowMs(), metrics, m_seq);
        int mid = 0;
        const int rc = mosquitto_publish(client, &mid, topic.constData(), int(payload.size()),
                                         payload.constData(), qos, false);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
        m_seq = nextSeq(m_seq);
        switch (what) {
        case Sent::Plain:
        case Sent::Frame: m_plainMids.emplace(mid, what == Sent::Frame); break;
        case Sent::Record: m_s.noteRecordId(mid, key, false); break;
        case Sent::Held: m_s.noteRecordId(mid, key, true); break;
        case Sent::Unconfirmed:
        case Sent::UnconfirmedHeld:
            m_unconfirmed.emplace_back(key, what == Sent::UnconfirmedHeld);
            barrier();
            break;
        }
        return rc;
    }

    // NBIRTH, and DBIRTH while the link is up; false while not connected.
    bool births()
    {
        NodeValues values;
        std::tie(values.lastFill, values.lastLot) = m_s.lastFillAndLot();
        values.alarmsJson = m_alarmsNow;
        values.chainJson = m_s.lastChainJson();
        values.shiftJson = m_s.lastShiftJson();
        {
            std::lock_guard lock(m_s.idLock());
            mosquitto* client = m_s.mainClient();
            if (!client || !m_s.mainConnected())
                return false;
            const QByteArray birth = nodeBirth(nowMs(), m_bdSeq, 0, values);
            int mid = 0;
            if (mosquitto_publish(client, &mid, m_nbirth.constData(), int(birth.size()), birth.constData(), 0,
                                  false) != MOSQ_ERR_SUCCESS)
                return false;
            m_plainMids.emplace(mid, false);
            m_seq = 1;
            m_nodeLive = true;
        }
        // What waited for the broker is stored and forwarded: historical.
        m_historicalBelow = m_s.queueEndSeq();
        m_heldHistoricalBelow = m_s.nextHeldId();
        if (!m_state.isEmpty())
            m_s.setState(QStringLiteral("connected"), true);
        m_deviceBorn = false;
        if (m_lastStatus &&
            publish(m_dbirth, frameMetrics(*m_lastStatus, nowMs()), 0, Sent::Plain) == MOSQ_ERR_SUCCESS) {
            m_deviceBorn = true;
            m_lastSent = *m_lastStatus;
        }
        return true;
    }

    bool live()
    {
        std::lock_guard lock(m_s.idLock());
        return m_nodeLive && m_s.mainConnected();
    }

    // A frame while the node is not born (broker away, primary host
    // offline): kept to be forwarded as history, the oldest given up past
    // the limit, counted as dropped.
    void store(const PendingFrame& f)
    {
        if (m_stored.size() >= size_t(BrokerSession::FrameStoreLimit)) {
            m_stored.pop_front();
            ++m_s.frames().dropped;
        }
        m_stored.push_back(f);
        m_s.frames().stored = int(m_stored.size());
    }

    // Stored frames after the device's birth, as historical DDATA of what
    // changed, at most what the backlog has room for in one pass.
    void forwardStored()
    {
        BrokerSession::FrameCounts& counts = m_s.frames();
        while (!m_stored.empty() && m_deviceBorn && counts.waiting < BrokerSession::FrameBacklog) {
            const PendingFrame f = m_stored.front();
            if (f.linkDown || f.silent) {
                m_historyTold.reset(); // the machine was away: the next one says everything
                m_stored.pop_front();
                continue;
            }
            std::vector<Metric> metrics;
            if (!m_historyTold) {
                metrics = frameMetrics(f.status, f.timeMs);
                for (Metric& m : metrics) {
                    m.name.clear();
                    m.properties.clear();
                }
                m_historyTold = f.status;
            } else {
                metrics =
                    changedMetrics(*m_historyTold, f.status, f.timeMs, m_s.settings().sparkplugDeadband);
            }
            for (Metric& m : metrics)
                m.historical = true;
            if (!metrics.empty()) {
                ++counts.waiting;
                if (publish(m_ddata, metrics, 0, Sent::Frame) != MOSQ_ERR_SUCCESS) {
                    --counts.waiting;
                    return; // the connection went: kept for the next one
                }
            } else {
                ++counts.sent;
            }
            m_stored.pop_front();
        }
        if (m_stored.empty())
            m_historyTold.reset();
        counts.stored = int(m_stored.size());
    }

    void sendFrames(const std::vector<PendingFrame>& frames)
    {
        forwardStored();
        for (const PendingFrame& f : frames) {
            if (!live()) {
                m_deviceBorn = false;
                if (!f.linkDown && !f.silent)
                    m_lastStatus = f.status;
                else
                    m_lastStatus.reset();
                store(f);
                continue;
            }
            // The link down or silent: the device's DDEATH; its DBIRTH comes
            // with the next frame.
            if (f.linkDown || f.silent) {
                if (m_deviceBorn)
                    publish(m_ddeath, {}, 0, Sent::Plain);
                m_deviceBorn = false;
                m_lastStatus.reset();
                continue;
            }
            m_lastStatus = f.status;
            BrokerSession::FrameCounts& counts = m_s.frames();
            if (counts.waiting >= BrokerSession::FrameBacklog) {
                ++counts.dropped;
                continue;
            }
            if (!m_deviceBorn) {
                if (publish(m_dbirth, frameMetrics(f.status, f.timeMs), 0, Sent::Plain) != MOSQ_ERR_SUCCESS) {
                    store(f);
                    continue;
                }
                m_deviceBorn = true;
                m_lastSent = f.status;
                ++counts.sent;
            } else if (const std::vector<Metric> changed =
                           changedMetrics(m_lastSent, f.status, f.timeMs, m_s.settings().sparkplugDeadband);
                       !changed.empty()) {
                ++counts.waiting;
                if (publish(m_ddata, changed, 0, Sent::Frame) != MOSQ_ERR_SUCCESS) {
                    --counts.waiting;
                    store(f);
                    continue;
                }
            } else {
                ++counts.sent; // a frame that changed nothing has nothing to say
            }
        }
    }

    // The primary host went offline: the node dies, and its next session
    // waits for the host again.
    void leave()
    {
        goodbye();
        m_deviceBorn = false;
        {
            std::lock_guard lock(m_s.idLock());
            m_nodeLive = false;
        }
        m_s.leaveOnPurpose();
    }

    // A rebirth command, or the primary host's STATE. Anyone allowed to
    // publish there can send anything: the session refuses a message over
    // its size limit unread, and each is read outside every lock the frames take.
    int messageLimit(const char* topic) const override
    {
        if (m_ncmd == topic)
            return CommandLimit;
        if ((!m_state.isEmpty() && m_state == topic) || (!m_legacyState.isEmpty() && m_legacyState == topic))
            return StateLimit;
        return 0;
    }
    void message(const char* topic, const QByteArray& payload, bool) override
    {
        if (m_ncmd == topic) {
            if (isRebirthCommand(payload))
                m_s.due([this] { m_birthDue = true; });
            if (const std::optional<QByteArray> command = stopReasonCommand(payload))
                m_s.command(*command);
            return;
        }
        const bool legacy = !m_legacyState.isEmpty() && m_legacyState == topic;
        const std::optional<HostState> said =
            legacy ? parseLegacyHostState(payload, nowMs()) : parseHostState(payload);
        if (!said)
            return;
        m_s.due([&] {
            const bool wasOnline = m_host.online();
            const int untrusted = m_host.untrusted();
            const std::optional<bool> online = m_host.take(*said, nowMs());
            if (m_host.untrusted() != untrusted)
                qWarning("the primary host's STATE is stamped %lld ms ahead of this clock: not taken as the "
                         "newest",
                         static_cast<long long>(said->timestampMs - nowMs()));
            if (online && !*online && wasOnline)
                m_hostLeft = true;
        });
    }

    // The sizes over which a message is refused unread (bytes): a command,
    // and a primary host's STATE.
    static constexpr int CommandLimit = 4096;
    static constexpr int StateLimit = 1024;
    // Nobody subscribes to it: its UNSUBSCRIBE only makes the broker answer.
    static constexpr const char* BarrierTopic = "ambrel/barrier";

    BrokerSession& m_s;
    const QByteArray m_nbirth, m_ndata, m_ndeath, m_ncmd, m_dbirth, m_ddata, m_ddeath;
    const QByteArray m_state;       // the primary host's STATE, when one is waited for
    const QByteArray m_legacyState; // and the same in the older form

    // Under the session's work lock.
    bool m_birthDue = false; // connected, or a rebirth asked for
    HostWatch m_host;        // the primary host's STATEs in this session
    bool m_hostLeft = false; // online, then offline: the node dies and connects again
    QByteArray m_alarmsDue;  // the active alarms, changed since sent

    // Under the session's message-id lock.
    std::unordered_multimap<int, bool> m_plainMids; // QoS 0 message id -> a frame's
    // Records at QoS 0, (key, held) in the order handed over, until the
    // broker's answer to the barrier after them.
    std::deque<std::pair<quint64, bool>> m_unconfirmed;
    int m_barrierMid = -1;      // the UNSUBSCRIBE on its way
    size_t m_barrierCovers = 0; // of m_unconfirmed, the records sent before it
    quint64 m_bdSeq = 0;        // the will's, of the connection tried or up
    int m_seq = 0;              // the next message's seq
    bool m_nodeLive = false;    // NBIRTH sent on this connection: data may follow

    // Sending thread only.
    bool m_birthNow = false, m_leaveNow = false;
    QByteArray m_alarmsToSend;
    QByteArray m_chainDue, m_chainToSend; // where the chain over the records stands, not yet sent
    QByteArray m_shiftDue, m_shiftToSend; // the shift's figures, not yet sent
    bool m_deviceBorn = false;
    bool m_bdSeqChosen = false;                // network thread: a bdSeq was taken from the file in this run
    std::optional<DeviceStatus> m_lastStatus;  // the link's last frame, while it is up
    DeviceStatus m_lastSent;                   // the device's values as its births and DDATA told them
    std::deque<PendingFrame> m_stored;         // frames while the node was not born, oldest first
    std::optional<DeviceStatus> m_historyTold; // the values the stored frames forwarded so far told
    QByteArray m_alarmsNow;                    // for the next NBIRTH
    quint64 m_historicalBelow = 0;             // queued records before the birth are historical
    quint64 m_heldHistoricalBelow = 0;         // and held ones
};

std::unique_ptr<BrokerFormat> makeSparkplugNode(BrokerSession& session)
{
    return std::make_unique<SparkplugNode>(session);
}

} // namespace ambrel

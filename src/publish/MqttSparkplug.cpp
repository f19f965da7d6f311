// The Sparkplug B side of MqttPublisher: births and deaths, seq, and the
// frames, records and alarms as metrics.

#include "MqttPublisher.h"

#include "base/OutputFiles.h"

#include <QDateTime>
#include <mosquitto.h>

namespace ambrel {

using namespace sparkplug;

namespace {
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }
} // namespace

void MqttPublisher::setSparkplugWill(Connection& c)
{
    QString error;
    const quint64 bdSeq =
        nextBdSeq(outputFileName(m_queueFolder, QStringLiteral("sparkplug-bdseq-") + m_settings.machine,
                                 QStringLiteral(".txt")),
                  error);
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    const QByteArray death = nodeDeath(nowMs(), bdSeq);
    std::lock_guard lock(m_midLock);
    m_bdSeq = bdSeq;
    mosquitto_will_set(c.mosq, m_sp.ndeath.constData(), int(death.size()), death.constData(), 1, false);
}

int MqttPublisher::sparkplugPublish(const QByteArray& topic, const std::vector<Metric>& metrics, int qos,
                                    Sent what, quint64 key)
{
    // Under the lock from seq to hand-over, so that seq follows the order on
    // the wire, and the acknowledgement finds the message id noted.
    std::lock_guard lock(m_midLock);
    if (!m_main.mosq || !m_main.connected || !m_nodeLive)
        return MOSQ_ERR_NO_CONN;
    const QByteArray payload = encodePayload(nowMs(), metrics, m_spSeq);
    int mid = 0;
    const int rc = mosquitto_publish(m_main.mosq, &mid, topic.constData(), int(payload.size()),
                                     payload.constData(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS)
        return rc;
    m_spSeq = nextSeq(m_spSeq);
    switch (what) {
    case Sent::Plain:
    case Sent::Frame: m_plainMids.emplace(mid, what == Sent::Frame); break;
    case Sent::Record: m_fillMids[mid] = key; break;
    case Sent::Held: m_heldMids[mid] = key; break;
    }
    return rc;
}

bool MqttPublisher::sparkplugBirths()
{
    {
        std::lock_guard lock(m_midLock);
        if (!m_main.mosq || !m_main.connected)
            return false;
        const QByteArray birth = nodeBirth(nowMs(), m_bdSeq, 0, m_alarmsNow);
        int mid = 0;
        if (mosquitto_publish(m_main.mosq, &mid, m_sp.nbirth.constData(), int(birth.size()),
                              birth.constData(), 0, false) != MOSQ_ERR_SUCCESS)
            return false;
        m_plainMids.emplace(mid, false);
        m_spSeq = 1;
        m_nodeLive = true;
    }
    // What waited for the broker is stored and forwarded: historical.
    m_historicalBelow = m_queue->endSeq();
    {
        std::lock_guard lock(m_mutex);
        m_heldHistoricalBelow = m_nextHeldId;
    }
    if (!m_sp.state.isEmpty())
        setState(QStringLiteral("connected"), true);
    m_deviceBorn = false;
    if (m_lastStatus && sparkplugPublish(m_sp.dbirth, frameMetrics(*m_lastStatus, nowMs()), 0, Sent::Plain) ==
                            MOSQ_ERR_SUCCESS) {
        m_deviceBorn = true;
        m_lastSent = *m_lastStatus;
    }
    return true;
}

void MqttPublisher::sparkplugFrames(const std::vector<PendingFrame>& frames)
{
    for (const PendingFrame& f : frames) {
        if (f.linkDown) {
            if (m_deviceBorn)
                sparkplugPublish(m_sp.ddeath, {}, 0, Sent::Plain);
            m_deviceBorn = false;
            m_lastStatus.reset();
            continue;
        }
        m_lastStatus = f.status;
        if (m_framesWaiting >= FrameBacklog) {
            ++m_framesDropped;
            continue;
        }
        if (!m_deviceBorn) {
            if (sparkplugPublish(m_sp.dbirth, frameMetrics(f.status, f.timeMs), 0, Sent::Plain) !=
                MOSQ_ERR_SUCCESS) {
                ++m_framesDropped;
                continue;
            }
            m_deviceBorn = true;
            ++m_framesSent;
        } else {
            // A frame that changed nothing has nothing to say.
            const std::vector<Metric> changed = changedMetrics(m_lastSent, f.status, f.timeMs);
            if (!changed.empty()) {
                ++m_framesWaiting;
                if (sparkplugPublish(m_sp.ddata, changed, 0, Sent::Frame) != MOSQ_ERR_SUCCESS) {
                    --m_framesWaiting;
                    ++m_framesDropped;
                    continue;
                }
            } else {
                ++m_framesSent;
            }
        }
        m_lastSent = f.status;
    }
}

void MqttPublisher::sparkplugAlarms(const QByteArray& alarmsJson)
{
    m_alarmsNow = alarmsJson;
    // Not born: the next NBIRTH carries them.
    sparkplugPublish(m_sp.ndata, alarmMetrics(alarmsJson, nowMs()), 0, Sent::Plain);
}

void MqttPublisher::sparkplugGoodbye()
{
    // A death sent by the node itself: the broker keeps the will only for a
    // connection that ends unannounced.
    if (m_deviceBorn)
        sparkplugPublish(m_sp.ddeath, {}, 0, Sent::Plain);
    const int before = m_statusAcked;
    {
        std::lock_guard lock(m_midLock);
        if (!m_main.mosq || !m_main.connected)
            return;
        const QByteArray death = nodeDeath(nowMs(), m_bdSeq);
        int mid = 0;
        if (mosquitto_publish(m_main.mosq, &mid, m_sp.ndeath.constData(), int(death.size()),
                              death.constData(), 1, false) != MOSQ_ERR_SUCCESS)
            return;
        m_statusMids.insert(mid);
        m_nodeLive = false;
    }
    QElapsedTimer acked;
    acked.start();
    while (m_statusAcked == before && m_main.connected && !acked.hasExpired(1000))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void MqttPublisher::sparkplugLeave()
{
    sparkplugGoodbye();
    m_deviceBorn = false;
    m_main.leftOnPurpose = true;
    std::lock_guard lock(m_midLock);
    m_nodeLive = false;
    if (m_main.mosq)
        mosquitto_disconnect(m_main.mosq);
}

void MqttPublisher::onMessage(mosquitto*, void* connection, const mosquitto_message* message)
{
    auto& c = *static_cast<Connection*>(connection);
    MqttPublisher* p = c.owner;
    if (!message || !message->topic)
        return;
    const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
    {
        std::lock_guard lock(p->m_mutex);
        if (p->m_sp.ncmd == message->topic) {
            if (!isRebirthCommand(payload))
                return;
            p->m_birthDue = true;
        } else if (!p->m_sp.state.isEmpty() && p->m_sp.state == message->topic) {
            const std::optional<bool> online = hostState(payload, p->m_hostStateMs);
            if (!online)
                return;
            if (!*online && p->m_hostOnline)
                p->m_hostLeft = true;
            p->m_hostOnline = *online;
        } else {
            return;
        }
        p->m_kick = true;
    }
    p->m_work.notify_all();
}

void MqttPublisher::linkDown()
{
    if (!m_started || !m_spark)
        return;
    {
        std::lock_guard lock(m_mutex);
        PendingFrame mark{};
        mark.linkDown = true;
        m_frames.push_back(mark);
    }
    m_work.notify_all();
}

} // namespace ambrel

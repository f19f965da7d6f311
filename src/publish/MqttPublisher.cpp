#include "MqttPublisher.h"

#include "base/OutputFiles.h"
#include "publish/PublishMessages.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <cerrno>
#include <chrono>
#include <mosquitto.h>

namespace ambrel {

namespace {
std::once_flag libraryReady;

QString libraryError(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return systemError(errno);
    return QString::fromUtf8(mosquitto_strerror(rc));
}
} // namespace

MqttPublisher::MqttPublisher(PublishSettings settings, QString queueFolder, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_queueFolder(std::move(queueFolder)),
      m_frameTopic(m_settings.topic(QStringLiteral("frame")).toUtf8()),
      m_fillTopic(m_settings.topic(QStringLiteral("fill")).toUtf8()),
      m_statusTopic(m_settings.topic(QStringLiteral("status")).toUtf8())
{
    m_state = QStringLiteral("connecting");
    m_main.owner = m_framesLink.owner = this;
    m_framesLink.frames = true;
}

MqttPublisher::~MqttPublisher() { stop(0); }

QString MqttPublisher::queueFileName() const
{
    return outputFileName(m_queueFolder, QStringLiteral("mqtt-queue-") + m_settings.machine,
                          QStringLiteral(".txt"));
}

bool MqttPublisher::setUp(Connection& c, const QByteArray& clientId, const QByteArray& password,
                          QString& error)
{
    c.mosq = mosquitto_new(clientId.constData(), true, &c);
    if (!c.mosq) {
        error = QStringLiteral("the MQTT client could not be created");
        return false;
    }
    // Publishing happens on the sending thread, the network on another.
    mosquitto_threaded_set(c.mosq, true);
    mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(c.mosq, FillWindow + 10);
    int rc = MOSQ_ERR_SUCCESS;
    if (!c.frames) {
        const QByteArray offline("offline");
        rc = mosquitto_will_set(c.mosq, m_statusTopic.constData(), int(offline.size()), offline.constData(),
                                1, true);
    }
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.user.isEmpty()) {
        const QByteArray user = m_settings.user.toUtf8();
        rc = mosquitto_username_pw_set(c.mosq, user.constData(),
                                       m_settings.passwordFile.isEmpty() ? nullptr : password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && m_settings.tls) {
        if (m_settings.caFile.isEmpty())
            rc = mosquitto_int_option(c.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        else
            rc = mosquitto_tls_set(c.mosq, QFile::encodeName(m_settings.caFile).constData(), nullptr, nullptr,
                                   nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = QStringLiteral("MQTT client: %1").arg(libraryError(rc));
        return false;
    }
    mosquitto_connect_callback_set(c.mosq, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(c.mosq, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(c.mosq, &MqttPublisher::onPublish);
    return true;
}

bool MqttPublisher::start(QString& error)
{
    if (QString p = m_settings.problem(); !p.isEmpty()) {
        error = p;
        return false;
    }
    QString password;
    if (!m_settings.passwordFile.isEmpty() && !readPasswordFile(m_settings.passwordFile, password, error))
        return false;
    m_queue = std::make_unique<FillQueue>(queueFileName(), m_settings.queueLimit);
    if (!m_queue->open(error)) {
        m_queue.reset();
        return false;
    }
    m_nextSeq = m_queue->frontSeq();

    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    QByteArray secret = password.toUtf8();
    password.fill(u'\0');
    const QByteArray clientId = ("ambrel-" + m_settings.machine).toUtf8();
    const bool ok =
        setUp(m_main, clientId, secret, error) && setUp(m_framesLink, clientId + "-frames", secret, error);
    secret.fill('\0');
    if (!ok) {
        for (Connection* c : {&m_main, &m_framesLink})
            if (c->mosq)
                mosquitto_destroy(std::exchange(c->mosq, nullptr));
        m_queue.reset();
        return false;
    }
    m_started = true;
    m_main.network = std::thread([this] { networkLoop(m_main); });
    m_framesLink.network = std::thread([this] { networkLoop(m_framesLink); });
    m_sender = std::thread([this] { sendLoop(); });
    return true;
}

void MqttPublisher::setState(const QString& state, bool connected)
{
    {
        std::lock_guard lock(m_mutex);
        if (connected && !m_main.connected)
            m_kick = true;
        m_main.connected = connected;
        if (state == m_state)
            return;
        m_state = state;
    }
    m_work.notify_all();
    QMetaObject::invokeMethod(
        this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
}

void MqttPublisher::networkLoop(Connection& c)
{
    const QByteArray host = m_settings.host.toUtf8();
    int rc = mosquitto_connect_async(c.mosq, host.constData(), m_settings.port, KeepAliveSeconds);
    int retryMs = 1000;
    for (;;) {
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop(c.mosq, 500, 1);
        {
            std::lock_guard lock(m_mutex);
            if (m_stopNetwork)
                break;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            if (c.connected)
                retryMs = 1000;
            continue;
        }
        if (!c.frames) {
            const QString reason = libraryError(rc);
            bool refused;
            {
                std::lock_guard lock(m_mutex);
                refused = c.refused;
            }
            if (!refused)
                setState(QStringLiteral("connecting (%1)").arg(reason), false);
        }
        {
            // Tried again after a pause that grows to RetryMaxMs; a stop ends the wait.
            std::unique_lock lock(m_mutex);
            if (m_work.wait_for(lock, std::chrono::milliseconds(retryMs), [this] { return m_stopNetwork; }))
                break;
        }
        retryMs = std::min(retryMs * 2, RetryMaxMs);
        rc = mosquitto_reconnect_async(c.mosq);
    }
    // Stopping: what was queued (the disconnect) goes out first.
    for (int i = 0; i < 20 && rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(c.mosq); ++i)
        rc = mosquitto_loop(c.mosq, 50, 1);
}

void MqttPublisher::onConnect(mosquitto*, void* connection, int rc)
{
    auto& c = *static_cast<Connection*>(connection);
    MqttPublisher* p = c.owner;
    {
        std::lock_guard lock(p->m_mutex);
        c.refused = rc != 0;
    }
    if (c.frames) {
        p->m_framesWaiting = 0;
        c.connected = rc == 0;
        QMetaObject::invokeMethod(
            p, [p] { emit p->stateChanged(); }, Qt::QueuedConnection);
        return;
    }
    if (rc != 0) {
        p->setState(QStringLiteral("refused: %1").arg(QString::fromUtf8(mosquitto_connack_string(rc))),
                    false);
        return;
    }
    p->publishTracked(QByteArrayLiteral("online"), std::nullopt);
    p->setState(QStringLiteral("connected"), true);
}

void MqttPublisher::onDisconnect(mosquitto*, void* connection, int)
{
    auto& c = *static_cast<Connection*>(connection);
    if (c.frames) {
        // Frames not yet written are gone with the connection.
        c.connected = false;
        c.owner->m_framesWaiting = 0;
        MqttPublisher* p = c.owner;
        QMetaObject::invokeMethod(
            p, [p] { emit p->stateChanged(); }, Qt::QueuedConnection);
        return;
    }
    // Fill records in flight stay with the library, which sends them again on
    // reconnecting. A refusal stays shown until a login succeeds.
    bool refused;
    {
        std::lock_guard lock(c.owner->m_mutex);
        refused = c.refused;
    }
    if (!refused)
        c.owner->setState(QStringLiteral("connecting"), false);
}

void MqttPublisher::onPublish(mosquitto*, void* connection, int mid)
{
    auto& c = *static_cast<Connection*>(connection);
    MqttPublisher* p = c.owner;
    if (c.frames) {
        --p->m_framesWaiting;
        ++p->m_framesSent;
        return;
    }
    std::lock_guard lock(p->m_midLock);
    if (auto f = p->m_fillMids.find(mid); f != p->m_fillMids.end()) {
        const quint64 seq = f->second;
        p->m_fillMids.erase(f);
        {
            std::lock_guard work(p->m_mutex);
            p->m_acked.push_back(seq);
        }
        p->m_work.notify_all();
    } else if (auto s = p->m_statusMids.find(mid); s != p->m_statusMids.end()) {
        p->m_statusMids.erase(s);
        ++p->m_statusAcked;
    }
}

int MqttPublisher::publishTracked(const QByteArray& payload, std::optional<quint64> fillSeq)
{
    // Held across the call: the acknowledgement may arrive on the network
    // thread before mosquitto_publish() has returned the message id.
    std::lock_guard lock(m_midLock);
    const QByteArray& topic = fillSeq ? m_fillTopic : m_statusTopic;
    int mid = 0;
    const int rc = mosquitto_publish(m_main.mosq, &mid, topic.constData(), int(payload.size()),
                                     payload.constData(), 1, !fillSeq);
    if (rc == MOSQ_ERR_SUCCESS) {
        if (fillSeq)
            m_fillMids[mid] = *fillSeq;
        else
            m_statusMids.insert(mid);
    }
    return rc;
}

void MqttPublisher::publishFrame(const DeviceStatus& status, qint64 timeMs)
{
    if (!m_started)
        return;
    if (m_settings.framesPerSecond > 0) {
        if (m_lastFrameMs && timeMs - m_lastFrameMs < 1000 / m_settings.framesPerSecond)
            return;
        m_lastFrameMs = timeMs;
    }
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (int(m_frames.size()) >= FrameBacklog) {
            ++m_framesDropped;
            return;
        }
        wake = m_frames.empty();
        m_frames.push_back({status, timeMs});
    }
    if (wake)
        m_work.notify_all();
}

void MqttPublisher::publishFill(const FillRecord& record)
{
    if (!m_started)
        return;
    QString error;
    const bool queued = m_queue->append(fillJson(m_settings.machine, record), error);
    {
        std::lock_guard lock(m_mutex);
        m_queueError = error; // a full queue is counted; anything else is shown
        m_kick = m_kick || queued;
    }
    m_work.notify_all();
    QMetaObject::invokeMethod(
        this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
}

void MqttPublisher::sendLoop()
{
    std::vector<PendingFrame> frames;
    std::vector<quint64> acked;
    for (;;) {
        bool stopping;
        {
            std::unique_lock lock(m_mutex);
            m_work.wait_for(lock, std::chrono::milliseconds(500), [this] {
                return !m_frames.empty() || m_kick || !m_acked.empty() || m_stopSending;
            });
            frames.swap(m_frames);
            acked.swap(m_acked);
            m_kick = false;
            stopping = m_stopSending;
        }
        for (quint64 seq : acked) {
            m_queue->delivered(seq);
            --m_inFlight;
            ++m_fillsDelivered;
        }
        if (!acked.empty())
            QMetaObject::invokeMethod(
                this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
        acked.clear();
        for (const PendingFrame& f : frames) {
            ++m_frameSeq;
            if (!m_framesLink.connected || m_framesWaiting >= FrameBacklog) {
                ++m_framesDropped;
                continue;
            }
            const QByteArray json = frameJson(m_settings.machine, f.status, f.timeMs, m_frameSeq);
            ++m_framesWaiting;
            if (mosquitto_publish(m_framesLink.mosq, nullptr, m_frameTopic.constData(), int(json.size()),
                                  json.constData(), 0, false) != MOSQ_ERR_SUCCESS) {
                --m_framesWaiting;
                ++m_framesDropped;
            }
        }
        frames.clear();
        sendFills();
        if (stopping)
            return;
    }
}

void MqttPublisher::sendFills()
{
    // Handed over only while connected: the library sends again what it holds
    // after a reconnect, in order, and a small window keeps it holding little.
    if (!m_main.connected || m_inFlight >= FillWindow)
        return;
    for (const FillQueue::Entry& e : m_queue->waitingFrom(m_nextSeq, FillWindow - m_inFlight)) {
        if (publishTracked(e.json, e.seq) != MOSQ_ERR_SUCCESS)
            break;
        m_nextSeq = e.seq + 1;
        ++m_inFlight;
    }
}

void MqttPublisher::stop(int waitMs)
{
    if (!m_started)
        return;
    m_started = false;
    QElapsedTimer waited;
    waited.start();
    // Fill records still to go get a moment, while the broker is there.
    while (m_main.connected && m_queue->size() > 0 && !waited.hasExpired(waitMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard lock(m_mutex);
        m_stopSending = true;
    }
    m_work.notify_all();
    m_sender.join();
    if (m_main.connected) {
        const int before = m_statusAcked;
        if (publishTracked(QByteArrayLiteral("offline"), std::nullopt) == MOSQ_ERR_SUCCESS) {
            QElapsedTimer acked;
            acked.start();
            while (m_statusAcked == before && m_main.connected && !acked.hasExpired(1000))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    mosquitto_disconnect(m_main.mosq);
    mosquitto_disconnect(m_framesLink.mosq);
    {
        std::lock_guard lock(m_mutex);
        m_stopNetwork = true;
    }
    m_work.notify_all();
    for (Connection* c : {&m_main, &m_framesLink}) {
        c->network.join();
        mosquitto_destroy(std::exchange(c->mosq, nullptr));
        c->connected = false;
    }
}

MqttPublisher::Snapshot MqttPublisher::snapshot() const
{
    Snapshot s;
    {
        std::lock_guard lock(m_mutex);
        s.state = m_state;
        s.queueError = m_queueError;
    }
    s.connected = m_main.connected;
    s.framesConnected = m_framesLink.connected;
    s.fillsQueued = m_queue ? m_queue->size() : 0;
    s.fillsRefused = m_queue ? m_queue->refused() : 0;
    s.fillsDelivered = m_fillsDelivered;
    s.framesSent = m_framesSent;
    s.framesDropped = m_framesDropped;
    return s;
}

QString MqttPublisher::describe() const
{
    const Snapshot s = snapshot();
    QString text = QStringLiteral("Broker : %1, %2 fills queued").arg(s.state).arg(s.fillsQueued);
    if (s.connected && !s.framesConnected)
        text += QStringLiteral(", frames not connected");
    if (s.framesDropped)
        text += QStringLiteral(", %1 frames dropped").arg(s.framesDropped);
    if (s.fillsRefused)
        text += QStringLiteral(", %1 fills refused (queue full)").arg(s.fillsRefused);
    else if (!s.queueError.isEmpty())
        text += QStringLiteral(", fill queue: %1").arg(s.queueError);
    return text;
}

} // namespace ambrel

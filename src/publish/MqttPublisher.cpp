#include "MqttPublisher.h"

#include <QDateTime>

#include "platform/OutputFiles.h"
#include "platform/System.h"
#include "publish/PublishMessages.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QScopeGuard>
#include <QUuid>
#include <algorithm>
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

// The system's certificate authorities as one file: libmosquitto's own
// "use the system's" mode does not survive a reconnect.
const char* const SystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
const char* const SystemCaFolder = "/etc/ssl/certs";

} // namespace

bool MqttPublisher::brokerListens(const QByteArray& host)
{
    {
        std::unique_lock lock(m_mutex);
        if (m_work.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stopNetwork; }))
            return false;
    }
    return tcpListens(host, quint16(m_settings.port), 500);
}

std::vector<MqttPublisher::ConnectTarget> MqttPublisher::connectTargets(const QByteArray& host, bool tls)
{
    // libmosquitto's non-blocking connect takes the first address a name
    // resolves to, also when nothing listens there (a stock /etc/hosts gives
    // ::1 for localhost first). Each further address is tried in turn: the
    // first of the other family by the name, bound to that family's wildcard
    // address (the certificate's name stays checked); the others by number,
    // which only a connection without TLS can use.
    std::vector<ConnectTarget> out{{host, {}}};
    const std::vector<HostAddress> addresses = addressesOf(host);
    if (addresses.empty())
        return out; // the library names the failure when it tries
    bool otherFamily = false;
    for (size_t i = 1; i < addresses.size(); ++i) { // the first is the name itself, tried first
        const HostAddress& a = addresses[i];
        if (a.ipv6 != addresses.front().ipv6 && !otherFamily) {
            otherFamily = true;
            out.push_back({host, a.ipv6 ? QByteArray("::") : QByteArray("0.0.0.0")});
        } else if (!tls) {
            out.push_back({a.number, {}});
        }
    }
    return out;
}

MqttPublisher::MqttPublisher(PublishSettings settings, QString queueFolder, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_queueFolder(std::move(queueFolder))
{
    m_format = m_settings.sparkplug ? makeSparkplugNode(*this) : makeJsonTopics(*this);
    m_state = QStringLiteral("connecting");
    m_main.owner = m_framesLink.owner = this;
    m_framesLink.frames = true;
}

MqttPublisher::~MqttPublisher()
{
    stop(0);
    m_secret.fill('\0');
}

void MqttPublisher::renew(Connection& c)
{
    // libmosquitto does not bring a TLS connection back after the broker
    // went away (its handshakes fail until about the keep-alive's end): each
    // attempt gets a client of its own. What it held in flight is gone with
    // it; the fill records among that are sent again from the queue.
    QString error;
    {
        std::lock_guard lock(c.frames ? m_framesMosqLock : m_midLock);
        mosquitto_destroy(std::exchange(c.mosq, nullptr));
        if (!setUp(c, c.clientId, m_secret, error)) {
            qWarning("MQTT client not renewed: %s", qPrintable(error));
            return;
        }
        if (!c.frames) {
            m_fillMids.clear();
            m_statusMids.clear();
            m_heldMids.clear();
            m_format->clientRenewed();
        }
    }
    if (c.frames) {
        m_frameCounts.waiting = 0;
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_rewind = true;
    }
    m_work.notify_all();
}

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
    // Small packets at once: an acknowledgement or a barrier held back by
    // Nagle's algorithm against the peer's delayed ACK waits 40 ms.
    mosquitto_int_option(c.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(c.mosq, FillWindow + 10);
    int rc = c.frames ? MOSQ_ERR_SUCCESS : m_format->configure(c.mosq);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = configureClient(c.mosq, m_settings, password);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = QStringLiteral("MQTT client: %1").arg(libraryError(rc));
        return false;
    }
    mosquitto_connect_callback_set(c.mosq, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(c.mosq, &MqttPublisher::onDisconnect);
    if (!c.frames) {
        mosquitto_message_callback_set(c.mosq, &MqttPublisher::onMessage);
        mosquitto_unsubscribe_callback_set(c.mosq, &MqttPublisher::onUnsubscribe);
    }
    mosquitto_publish_callback_set(c.mosq, &MqttPublisher::onPublish);
    return true;
}

int MqttPublisher::configureClient(mosquitto* mosq, const PublishSettings& settings,
                                   const QByteArray& password)
{
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings.user.isEmpty()) {
        const QByteArray user = settings.user.toUtf8();
        rc = mosquitto_username_pw_set(mosq, user.constData(),
                                       settings.passwordFile.isEmpty() ? nullptr : password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && settings.tls) {
        const QByteArray cert = QFile::encodeName(settings.certFile),
                         key = QFile::encodeName(settings.keyFile);
        const char* certFile = cert.isEmpty() ? nullptr : cert.constData();
        const char* keyFile = key.isEmpty() ? nullptr : key.constData();
        if (settings.caFile.isEmpty())
            rc = QFile::exists(QString::fromLatin1(SystemCaBundle))
                     ? mosquitto_tls_set(mosq, SystemCaBundle, nullptr, certFile, keyFile, nullptr)
                     : mosquitto_tls_set(mosq, nullptr, SystemCaFolder, certFile, keyFile, nullptr);
        else
            rc = mosquitto_tls_set(mosq, QFile::encodeName(settings.caFile).constData(), nullptr, certFile,
                                   keyFile, nullptr);
    }
    return rc;
}

std::vector<std::pair<QString, QByteArray>> MqttPublisher::readRetained(const PublishSettings& settings,
                                                                        const QStringList& filters,
                                                                        int waitMs, QString& error)
{
    struct Reading {
        std::vector<QByteArray> filters;
        QByteArray sentinel;
        int sentinelMid = -1;
        std::vector<std::pair<QString, QByteArray>> got;
        bool done = false;
        int refused = 0;
    } r;
    for (const QString& f : filters)
        r.filters.push_back(f.toUtf8());
    r.sentinel = QByteArray("ambrel-verify/") + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    QString password;
    if (!settings.passwordFile.isEmpty() && !readPasswordFile(settings.passwordFile, password, error))
        return {};
    if (!settings.keyFile.isEmpty() && !keyFileIsPrivate(settings.keyFile, error))
        return {};
    const QByteArray secret = password.toUtf8();
    password.fill(u'\0');
    mosquitto* mosq = mosquitto_new(nullptr, true, &r);
    auto free = qScopeGuard([&] {
        if (mosq)
            mosquitto_destroy(mosq);
    });
    if (!mosq || configureClient(mosq, settings, secret) != MOSQ_ERR_SUCCESS) {
        error = QStringLiteral("the MQTT client could not be set up");
        return {};
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* obj, int rc) {
        auto* r = static_cast<Reading*>(obj);
        if (rc != 0) {
            r->refused = rc;
            return;
        }
        for (const QByteArray& f : r->filters)
            mosquitto_subscribe(m, nullptr, f.constData(), 1);
        // Sent after every subscription: it comes back after what they retain.
        mosquitto_subscribe(m, &r->sentinelMid, r->sentinel.constData(), 1);
    });
    mosquitto_subscribe_callback_set(mosq, [](mosquitto* m, void* obj, int mid, int, const int*) {
        auto* r = static_cast<Reading*>(obj);
        if (mid == r->sentinelMid)
            mosquitto_publish(m, nullptr, r->sentinel.constData(), 1, "x", 1, false);
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message* m) {
        auto* r = static_cast<Reading*>(obj);
        const QByteArray topic(m->topic);
        if (topic == r->sentinel)
            r->done = true;
        else if (m->retain)
            r->got.emplace_back(QString::fromUtf8(topic),
                                QByteArray(static_cast<const char*>(m->payload), qsizetype(m->payloadlen)));
    });
    QDeadlineTimer deadline(waitMs);
    for (const ConnectTarget& target : connectTargets(settings.host.toUtf8(), settings.tls)) {
        int rc = mosquitto_connect_bind(mosq, target.host.constData(), settings.port, KeepAliveSeconds,
                                        target.bind.isEmpty() ? nullptr : target.bind.constData());
        while (rc == MOSQ_ERR_SUCCESS && !r.done && !r.refused && !deadline.hasExpired())
            rc = mosquitto_loop(mosq, 100, 1);
        if (r.done)
            return r.got;
        if (r.refused) {
            error = QStringLiteral("the broker refused the connection: %1")
                        .arg(QString::fromUtf8(mosquitto_connack_string(r.refused)));
            return {};
        }
        if (deadline.hasExpired())
            break;
        mosquitto_disconnect(mosq);
    }
    error = QStringLiteral("the broker at %1:%2 did not answer").arg(settings.host).arg(settings.port);
    return {};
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
    if (!m_settings.keyFile.isEmpty() && !keyFileIsPrivate(m_settings.keyFile, error))
        return false;
    m_queue = std::make_unique<FillQueue>(queueFileName(), m_settings.queueLimit);
    m_queue->setWitness(m_witness);
    m_queue->setReadBackCheck(m_readBackCheck);
    // Something other than a file of ours under the queue's name (a FIFO, a
    // link someone planted) is never opened: nothing is published until it
    // is gone, and the rest of the run goes on.
    if (const QFileInfo planted(queueFileName());
        planted.isSymLink() || (planted.exists() && !planted.isFile())) {
        error = QStringLiteral("the record queue \"%1\" is not a regular file: refused, nothing is published "
                               "until it is removed")
                    .arg(queueFileName());
        m_queueRefused = true;
        m_queue.reset();
        return false;
    }
    if (!m_queue->open(error)) {
        m_queue.reset();
        return false;
    }
    m_nextSeq = m_queue->frontSeq();
    for (const FillQueue::Entry& e : m_queue->settlingFound())
        m_settlingFound.emplace(
            QJsonDocument::fromJson(e.json).object().value(QLatin1String("id")).toString(), e.seq);
    // No alarm until the recording raises one: what a connect retains
    // clears whatever an earlier run left on the broker.
    m_alarmJson = alarmsJson(m_settings.machine, {}, QDateTime::currentMSecsSinceEpoch());

    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    // Kept for the fresh clients a TLS reconnect takes; never shown or written.
    m_secret = password.toUtf8();
    password.fill(u'\0');
    // ':' is not allowed in a machine ID, so that no machine's frames client
    // can share an ID with another machine's main one.
    m_main.clientId = ("ambrel-" + m_settings.machine).toUtf8();
    m_framesLink.clientId = m_main.clientId + ":frames";
    const bool ok =
        setUp(m_main, m_main.clientId, m_secret, error) &&
        (!m_format->framesConnection() || setUp(m_framesLink, m_framesLink.clientId, m_secret, error));
    if (!ok) {
        for (Connection* c : {&m_main, &m_framesLink})
            if (c->mosq)
                mosquitto_destroy(std::exchange(c->mosq, nullptr));
        m_queue.reset();
        return false;
    }
    m_started = true;
    m_main.network = std::thread([this] { networkLoop(m_main); });
    if (m_format->framesConnection())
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

void MqttPublisher::refuseMessage(const QString& topic, int bytes)
{
    {
        std::lock_guard lock(m_mutex);
        m_lastRefused = QStringLiteral("%1 bytes on %2").arg(bytes).arg(topic);
    }
    ++m_messagesRefused;
    QMetaObject::invokeMethod(
        this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
}

bool MqttPublisher::sessionTakenOver(QElapsedTimer& session, int& shortSessions, const QByteArray& host)
{
    if (!session.isValid())
        return false;
    // A broker that stopped (a restart) no longer listens a moment later;
    // one that handed the session on still does.
    const bool short_ = !session.hasExpired(ShortSessionMs);
    session.invalidate();
    shortSessions = short_ && brokerListens(host) ? shortSessions + 1 : 0;
    // Each program says it, not only the one that gives way: counted, shown.
    if (shortSessions > 0) {
        ++m_sessionsTaken;
        QMetaObject::invokeMethod(
            this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
    }
    if (shortSessions < TakenOverSessions)
        return false;
    shortSessions = 0;
    return true;
}

bool MqttPublisher::pauseAfterFailure(Connection& c, int rc, bool takenOver, int retryMs,
                                      const ConnectTarget& target)
{
    if (takenOver && !c.frames) {
        // Not a tug of war (each taking the session back turns the retained
        // status over): wait for the other program to go.
        setState(QStringLiteral("another program is publishing as %1; waiting for it to go")
                     .arg(m_settings.machine),
                 false);
        m_watching = true;
        const bool goOn = watchUntilTheOtherGoes(target);
        m_watching = false;
        m_work.notify_all();
        return goOn;
    }
    if (c.frames) {
        // The frames' connection waits while the main one does.
        std::unique_lock lock(m_mutex);
        m_work.wait(lock, [this] { return m_stopNetwork || !m_watching; });
        if (m_stopNetwork)
            return false;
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
    // (The frames' connection follows the main one's verdict on a takeover.)
    const int pauseMs = retryMs;
    {
        // Tried again after a pause that grows to RetryMaxMs; a stop ends
        // the wait, and so does the other connection reaching the broker,
        // so that frames and fills come back together.
        std::unique_lock lock(m_mutex);
        if (m_work.wait_for(lock, std::chrono::milliseconds(pauseMs),
                            [this, &c] { return m_stopNetwork || c.retryNow; }))
            if (m_stopNetwork)
                return false;
        c.retryNow = false;
    }
    return true;
}

bool MqttPublisher::watchUntilTheOtherGoes(const ConnectTarget& target)
{
    struct Watch {
        QByteArray topic;
        const BrokerFormat* format;
        std::atomic<int> seen{0};
        std::atomic<bool> subscribed{false};
    } watch{m_format->presenceTopic(), m_format.get()};
    // Under an ID of its own: it takes nobody's session.
    const QByteArray id = m_main.clientId + ":watch";
    mosquitto* mosq = mosquitto_new(id.constData(), true, &watch);
    bool stopping = false;
    if (mosq && configureClient(mosq, m_settings, m_secret) == MOSQ_ERR_SUCCESS) {
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* w, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Watch*>(w)->topic.constData(), 1);
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* w, int, int, const int*) {
            static_cast<Watch*>(w)->subscribed = true;
        });
        mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message* m) {
            auto* w = static_cast<Watch*>(obj);
            if (const int p = w->format->presence(
                    QByteArray(static_cast<const char*>(m->payload), qsizetype(m->payloadlen))))
                w->seen = p;
        });
        QElapsedTimer watching, subscribed;
        watching.start();
        int rc = mosquitto_connect_bind(mosq, target.host.constData(), m_settings.port, KeepAliveSeconds,
                                        target.bind.isEmpty() ? nullptr : target.bind.constData());
        while (!watching.hasExpired(WatchMaxMs)) {
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(mosq, 200, 1);
            } else {
                std::unique_lock lock(m_mutex);
                m_work.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopNetwork; });
                lock.unlock();
                rc = mosquitto_reconnect(mosq);
            }
            {
                std::lock_guard lock(m_mutex);
                if ((stopping = m_stopNetwork))
                    break;
            }
            if (watch.seen == -1)
                break;
            if (watch.subscribed && !subscribed.isValid())
                subscribed.start();
            // A retained presence comes with the subscription: none at all
            // means nobody holds the session now.
            if (m_format->presenceRetained() && watch.seen == 0 && subscribed.isValid() &&
                subscribed.hasExpired(2000))
                break;
        }
        mosquitto_disconnect(mosq);
        mosquitto_loop(mosq, 100, 1);
    }
    if (mosq)
        mosquitto_destroy(mosq);
    return !stopping;
}

void MqttPublisher::networkLoop(Connection& c)
{
    const QByteArray host = m_settings.host.toUtf8();
    std::vector<ConnectTarget> targets = connectTargets(host, m_settings.tls);
    size_t at = 0;     // the address being tried
    size_t worked = 0; // the last one that reached the broker, tried first next time
    bool first = true;
    QElapsedTimer attempting; // since the attempt began
    QElapsedTimer session;    // since the connection came up, while it is
    int shortSessions = 0;
    auto attempt = [&] {
        // Whether the last attempt's CONNECT reached the broker (it answered).
        const bool lastReached = c.reached.exchange(false);
        const bool firstAttempt = std::exchange(first, false);
        attempting.start();
        if ((m_settings.tls || (!c.frames && m_format->freshClientEachAttempt())) && !firstAttempt)
            renew(c);
        if (!c.mosq)
            return int(MOSQ_ERR_NOMEM);
        if (!c.frames)
            m_format->beforeAttempt(c.mosq, firstAttempt || lastReached);
        const ConnectTarget& t = targets[at];
        return mosquitto_connect_bind_async(c.mosq, t.host.constData(), m_settings.port, KeepAliveSeconds,
                                            t.bind.isEmpty() ? nullptr : t.bind.constData());
    };
    int rc = attempt();
    int retryMs = 1000;
    for (;;) {
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop(c.mosq, 500, 1);
        {
            std::lock_guard lock(m_mutex);
            if (m_stopNetwork)
                break;
        }
        // An attempt the broker has not answered in AttemptMs (a handshake
        // that stalls, an address that swallows packets) is given up.
        if (rc == MOSQ_ERR_SUCCESS && !c.reached && attempting.hasExpired(AttemptMs))
            rc = MOSQ_ERR_CONN_LOST;
        // The main connection gave way to another program: so do the frames.
        if (rc == MOSQ_ERR_SUCCESS && c.frames && m_watching && c.connected) {
            mosquitto_disconnect(c.mosq);
            rc = MOSQ_ERR_CONN_LOST;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            if (c.reached)
                worked = at;
            if (c.connected) {
                retryMs = 1000;
                if (!session.isValid())
                    session.start();
            }
            continue;
        }
        // A broker hands a client ID's session to the newest client that
        // connects with it (MQTT 3.1.1 says nothing to the old one): sessions
        // that keep ending soon after they began, while the broker is there
        // each time, are two programs publishing as one machine.
        if (c.leftOnPurpose.exchange(false))
            session.invalidate();
        const bool takenOver = sessionTakenOver(session, shortSessions, host);
        // Not reached at this address: the next one the name stands for, at once.
        if (!c.reached && at + 1 < targets.size()) {
            ++at;
            rc = attempt();
            continue;
        }
        if (!pauseAfterFailure(c, rc, takenOver, retryMs, targets[at]))
            break;
        retryMs = std::min(retryMs * 2, RetryMaxMs);
        targets = connectTargets(host, m_settings.tls); // the name may stand for other addresses now
        at = worked < targets.size() ? worked : 0;
        rc = attempt();
    }
    // Stopping: what was queued (the disconnect) goes out first.
    for (int i = 0; i < 20 && rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(c.mosq); ++i)
        rc = mosquitto_loop(c.mosq, 50, 1);
}

void MqttPublisher::onConnect(mosquitto*, void* connection, int rc)
{
    auto& c = *static_cast<Connection*>(connection);
    MqttPublisher* p = c.owner;
    c.reached = true;
    {
        std::lock_guard lock(p->m_mutex);
        c.refused = rc != 0;
        // The broker is back: the other connection tries again now rather
        // than at the end of its own pause.
        if (rc == 0) {
            c.retryNow = false; // a kick from before this connection came up is spent
            Connection& other = c.frames ? p->m_main : p->m_framesLink;
            if (!other.connected)
                other.retryNow = true;
        }
    }
    p->m_work.notify_all();
    if (c.frames) {
        p->m_frameCounts.waiting = 0;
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
    p->setState(p->m_format->connected(c.mosq), true);
}

void MqttPublisher::onDisconnect(mosquitto*, void* connection, int)
{
    auto& c = *static_cast<Connection*>(connection);
    if (c.frames) {
        // Frames not yet written are gone with the connection.
        c.connected = false;
        c.owner->m_frameCounts.waiting = 0;
        MqttPublisher* p = c.owner;
        QMetaObject::invokeMethod(
            p, [p] { emit p->stateChanged(); }, Qt::QueuedConnection);
        return;
    }
    // Fill records in flight stay with the library, which sends them again on
    // reconnecting. A refusal stays shown until a login succeeds.
    c.owner->m_format->disconnected();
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
        --p->m_frameCounts.waiting;
        ++p->m_frameCounts.sent;
        return;
    }
    std::lock_guard lock(p->m_midLock);
    if (p->m_format->acknowledged(mid)) {
        // a message of the format's own
    } else if (auto f = p->m_fillMids.find(mid); f != p->m_fillMids.end()) {
        const quint64 seq = f->second;
        p->m_fillMids.erase(f);
        p->recordDelivered(seq, false);
    } else if (auto h = p->m_heldMids.find(mid); h != p->m_heldMids.end()) {
        const quint64 id = h->second;
        p->m_heldMids.erase(h);
        p->recordDelivered(id, true);
    } else if (auto s = p->m_statusMids.find(mid); s != p->m_statusMids.end()) {
        p->m_statusMids.erase(s);
        ++p->m_statusAcked;
    }
}

void MqttPublisher::recordDelivered(quint64 key, bool held)
{
    if (!held) {
        {
            std::lock_guard work(m_mutex);
            m_acked.push_back(key);
        }
        m_work.notify_all();
        return;
    }
    std::lock_guard work(m_mutex);
    for (auto it = m_held.begin(); it != m_held.end(); ++it)
        if (it->id == key) {
            m_held.erase(it);
            ++m_fillsDelivered;
            break;
        }
}

void MqttPublisher::onUnsubscribe(mosquitto*, void* connection, int mid)
{
    auto& c = *static_cast<Connection*>(connection);
    std::lock_guard lock(c.owner->m_midLock);
    c.owner->m_format->unsubscribed(mid);
}

int MqttPublisher::publishNoted(const QByteArray& topic, const QByteArray& payload, bool retain)
{
    // Held across the call: the acknowledgement may arrive on the network
    // thread before mosquitto_publish() has returned the message id.
    std::lock_guard lock(m_midLock);
    if (!m_main.mosq)
        return MOSQ_ERR_NO_CONN;
    int mid = 0;
    const int rc = mosquitto_publish(m_main.mosq, &mid, topic.constData(), int(payload.size()),
                                     payload.constData(), 1, retain);
    if (rc == MOSQ_ERR_SUCCESS)
        m_statusMids.insert(mid);
    return rc;
}

void MqttPublisher::awaitNoted(int before)
{
    QElapsedTimer acked;
    acked.start();
    while (m_statusAcked == before && m_main.connected && !acked.hasExpired(1000))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void MqttPublisher::publishFrame(const DeviceStatus& status, qint64 timeMs)
{
    if (!m_started)
        return;
    if (m_machineSilent.exchange(false))
        QMetaObject::invokeMethod(
            this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
    if (m_settings.framesPerSecond > 0) {
        if (m_lastFrameMs && timeMs - m_lastFrameMs < 1000 / m_settings.framesPerSecond)
            return;
        m_lastFrameMs = timeMs;
    }
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (int(m_frames.size()) >= FrameBacklog) {
            ++m_frameCounts.dropped;
            return;
        }
        wake = m_holdingFrames ? int(m_frames.size()) + 1 == FrameBacklog / 2 : m_frames.empty();
        m_frames.push_back({status, timeMs});
    }
    if (wake)
        m_work.notify_all();
}

void MqttPublisher::publishLot(const LotVerdict& lot)
{
    if (m_started)
        queueRecord(lotJson(m_settings.machine, lot), QString());
}

void MqttPublisher::publishAlarms(const std::vector<Alarm>& alarms, qint64 timeMs)
{
    if (!m_started)
        return;
    // Raised or cleared, not each time a text's figure moves ("No link for 61 s").
    QStringList ids;
    for (const Alarm& a : alarms)
        ids << a.id;
    if (ids == m_alarmIds)
        return;
    m_alarmIds = ids;
    const QByteArray json = alarmsJson(m_settings.machine, alarms, timeMs);
    {
        std::lock_guard lock(m_mutex);
        m_alarmJson = json;
    }
    m_format->alarms(json);
}

void MqttPublisher::publishChainHead(const QString& chainFile, qint64 saves, const QByteArray& linkHex)
{
    if (!m_started)
        return;
    QJsonObject o;
    o.insert(QStringLiteral("machine"), m_settings.machine);
    o.insert(QStringLiteral("schema"), JsonSchema);
    o.insert(QStringLiteral("chain"), chainFile);
    o.insert(QStringLiteral("save"), saves);
    o.insert(QStringLiteral("link"), QString::fromLatin1(linkHex));
    o.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    keepForBirth(m_chainJson, json);
    m_format->chainHead(json);
}

void MqttPublisher::keepForBirth(QByteArray& last, const QByteArray& json)
{
    std::lock_guard lock(m_mutex);
    last = json;
}

void MqttPublisher::publishShift(const QByteArray& json)
{
    if (!m_started)
        return;
    keepForBirth(m_shiftJson, json);
    m_format->shiftFigures(json);
}

QByteArray MqttPublisher::lastShiftJson() const
{
    std::lock_guard lock(m_mutex);
    return m_shiftJson;
}

QByteArray MqttPublisher::lastChainJson() const
{
    std::lock_guard lock(m_mutex);
    return m_chainJson;
}

QByteArray MqttPublisher::lastAlarmsJson() const
{
    std::lock_guard lock(m_mutex);
    return m_alarmJson;
}

bool MqttPublisher::sendFrame(const QByteArray& topic, const QByteArray& payload)
{
    std::lock_guard lock(m_framesMosqLock);
    return m_framesLink.mosq &&
           mosquitto_publish(m_framesLink.mosq, nullptr, topic.constData(), int(payload.size()),
                             payload.constData(), 0, false) == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::due(const std::function<void()>& change)
{
    {
        std::lock_guard lock(m_mutex);
        change();
        m_kick = true;
    }
    m_work.notify_all();
}

std::pair<QByteArray, QByteArray> MqttPublisher::lastFillAndLot() const
{
    std::lock_guard lock(m_mutex);
    return {m_lastFill, m_lastLot};
}

quint64 MqttPublisher::nextHeldId() const
{
    std::lock_guard lock(m_mutex);
    return m_nextHeldId;
}

void MqttPublisher::leaveOnPurpose()
{
    m_main.leftOnPurpose = true;
    std::lock_guard lock(m_midLock);
    if (m_main.mosq)
        mosquitto_disconnect(m_main.mosq);
}

void MqttPublisher::command(const QByteArray& json)
{
    QMetaObject::invokeMethod(
        this, [this, json] { emit commandReceived(json); }, Qt::QueuedConnection);
}

void MqttPublisher::onMessage(mosquitto*, void* connection, const mosquitto_message* message)
{
    MqttPublisher* p = static_cast<Connection*>(connection)->owner;
    if (!message || !message->topic)
        return;
    // Anyone allowed to publish there can send anything: over its limit it is refused unread.
    const int limit = p->m_format->messageLimit(message->topic);
    if (limit == 0)
        return;
    if (message->payloadlen > limit) {
        p->refuseMessage(QString::fromUtf8(message->topic), message->payloadlen);
        return;
    }
    p->m_format->message(message->topic,
                         QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
                         message->retain);
}

void MqttPublisher::linkDown() { pushMark(false); }

void MqttPublisher::machineSilent() { pushMark(true); }

void MqttPublisher::pushMark(bool silent)
{
    if (!m_started)
        return;
    m_machineSilent = silent;
    {
        std::lock_guard lock(m_mutex);
        PendingFrame mark{};
        (silent ? mark.silent : mark.linkDown) = true;
        m_frames.push_back(mark);
    }
    m_work.notify_all();
    QMetaObject::invokeMethod(
        this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
}

void MqttPublisher::publishFill(const FillRecord& record)
{
    if (m_started)
        queueRecord(fillJson(m_settings.machine, record), fillId(m_settings.machine, record));
}

void MqttPublisher::queueRecord(const QByteArray& json, const QString& fillIdentity)
{
    // Fills and lots alike: into the queue file, else held in memory, else
    // lost and counted; each said in the panel and the events.
    QString error;
    {
        std::lock_guard lock(m_mutex);
        (fillIdentity.isEmpty() ? m_lastLot : m_lastFill) = json;
        // Behind any held ones, so that the records keep their order; a fill
        // in the place of its settling record, if it has one.
        auto settling = std::exchange(m_settling, std::nullopt);
        if (const auto found = m_settlingFound.find(fillIdentity);
            !fillIdentity.isEmpty() && found != m_settlingFound.end()) {
            if (settling)
                m_settling = settling;
            settling = std::make_pair(found->second, fillIdentity);
            m_settlingFound.erase(found);
        }
        const bool inPlace = settling && !fillIdentity.isEmpty() && settling->second == fillIdentity;
        const bool queued = m_held.empty() && (inPlace ? m_queue->complete(settling->first, json, error)
                                                       : m_queue->append(json, error));
        if (!inPlace && settling && fillIdentity.isEmpty())
            m_settling = settling; // a lot between a fill's stop and its record
        if (!queued) {
            if (int(m_held.size()) < HeldLimit) {
                m_held.push_back({m_nextHeldId++, json});
            } else {
                ++m_fillsLost;
                m_lotsLost += fillIdentity.isEmpty();
                qWarning("%s record lost: the queue file cannot take it (%s) and %d are held in memory",
                         isLotJson(json) ? "lot" : "fill", qPrintable(error.isEmpty() ? m_queueError : error),
                         HeldLimit);
            }
        }
        if (!error.isEmpty())
            m_queueError = error;
        m_kick = true;
    }
    m_work.notify_all();
    QMetaObject::invokeMethod(
        this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
}

void MqttPublisher::fillStopped(const FillRecord& record)
{
    if (!m_started)
        return;
    std::lock_guard lock(m_mutex);
    quint64 seq = 0;
    QString error;
    // Only while the file takes records: otherwise the whole one is held when it comes.
    if (m_held.empty() && m_queue->appendSettling(fillJson(m_settings.machine, record, false), seq, error))
        m_settling = std::make_pair(seq, fillId(m_settings.machine, record));
    else
        m_settling.reset();
}

void MqttPublisher::releaseSettling()
{
    if (!m_started)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_settlingFound.clear();
        m_queue->releaseSettling();
        m_kick = true;
    }
    m_work.notify_all();
}

MqttPublisher::Work MqttPublisher::takeWork(bool framesSent)
{
    Work w;
    std::unique_lock lock(m_mutex);
    // Short naps while records wait for the pace, else until there is work.
    const bool pacing =
        m_main.connected && m_inFlight < FillWindow && m_tokens < 1 && m_queue->size() > m_inFlight;
    const bool otherWork = m_kick || !m_acked.empty() || m_stopSending;
    if (framesSent && !otherWork) {
        // The next batch of frames gathers meanwhile.
        m_holdingFrames = true;
        m_work.wait_for(lock, std::chrono::milliseconds(pacing ? std::min(10, FrameBatchMs) : FrameBatchMs),
                        [this] {
                            return m_kick || !m_acked.empty() || m_stopSending ||
                                   int(m_frames.size()) >= FrameBacklog / 2;
                        });
        m_holdingFrames = false;
    } else {
        m_work.wait_for(lock, std::chrono::milliseconds(pacing ? 10 : 500),
                        [this] { return !m_frames.empty() || m_kick || !m_acked.empty() || m_stopSending; });
    }
    w.frames.swap(m_frames);
    w.acked.swap(m_acked);
    m_kick = false;
    w.stopping = m_stopSending;
    m_format->takeDue();
    if (std::exchange(m_rewind, false)) {
        // A fresh client holds nothing: what was in flight goes again.
        m_inFlight = 0;
        m_nextSeq = m_queue->frontSeq();
        w.acked.clear();
        for (HeldFill& h : m_held)
            h.sent = false;
    }
    return w;
}

void MqttPublisher::sendLoop()
{
    size_t lastHeld = 0;
    bool framesSent = false; // in the last pass
    for (;;) {
        Work w = takeWork(framesSent);
        framesSent = !w.frames.empty();
        for (quint64 seq : w.acked) {
            m_queue->delivered(seq);
            --m_inFlight;
            ++m_fillsDelivered;
        }
        const bool delivered = !w.acked.empty(); // room in the queue file again
        if (delivered)
            QMetaObject::invokeMethod(
                this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
        m_format->send(w.frames);
        queueHeldFills(delivered);
        sendFills();
        sendHeldFills();
        size_t held;
        {
            std::lock_guard lock(m_mutex);
            held = m_held.size();
        }
        if (held != lastHeld) // the panel and the event log follow
            QMetaObject::invokeMethod(
                this, [this] { emit stateChanged(); }, Qt::QueuedConnection);
        lastHeld = held;
        if (w.stopping)
            return;
    }
}

void MqttPublisher::sendFills()
{
    // Handed over only while connected: the library sends again what it holds
    // after a reconnect, in order, and a small window keeps it holding little.
    if (!m_main.connected || m_inFlight >= FillWindow)
        return;
    // At a steady pace (a token bucket of a second's worth): a backlog of
    // thousands would overrun the queues the broker keeps for subscribers.
    const double rate = m_settings.fillsPerSecond;
    if (!m_paceClock.isValid()) {
        m_paceClock.start();
        m_tokens = rate;
    }
    m_tokens = std::min(rate, m_tokens + double(m_paceClock.restart()) * rate / 1000.0);
    const int room = std::min(FillWindow - m_inFlight, int(m_tokens));
    if (room <= 0)
        return;
    for (const FillQueue::Entry& e : m_queue->waitingFrom(m_nextSeq, room)) {
        if (m_format->publishRecord(e.json, e.seq, false) != MOSQ_ERR_SUCCESS)
            break;
        m_nextSeq = e.seq + 1;
        ++m_inFlight;
        m_tokens -= 1;
    }
}

void MqttPublisher::queueHeldFills(bool roomFreed)
{
    // Into the file as soon as it takes them, oldest first; the lock is not
    // held across the writes. New records queue up behind these as long as
    // any is held. After a refusal the file is tried again once a second, or
    // when deliveries made room, not on every pass of frames.
    if (m_heldTried.isValid() && !m_heldTried.hasExpired(1000) && !roomFreed)
        return;
    m_heldTried.invalidate();
    for (;;) {
        HeldFill front;
        {
            std::lock_guard lock(m_mutex);
            if (m_held.empty()) {
                m_queueError.clear();
                return;
            }
            front = m_held.front();
        }
        QString error;
        const bool queued = m_queue->append(front.json, error);
        std::lock_guard lock(m_mutex);
        if (!queued) {
            m_queueError = error;
            m_heldTried.start();
            return;
        }
        // Acknowledged meanwhile, it may now arrive twice: with the same id.
        auto it =
            std::find_if(m_held.begin(), m_held.end(), [&](const HeldFill& h) { return h.id == front.id; });
        if (it != m_held.end())
            m_held.erase(it);
        m_kick = true;
    }
}

void MqttPublisher::sendHeldFills()
{
    // Published at once while the broker is there, so that a full disk does
    // not hold them up; acknowledged, they are done with.
    if (!m_main.connected)
        return;
    std::vector<std::pair<quint64, QByteArray>> toSend;
    {
        std::lock_guard lock(m_mutex);
        for (HeldFill& h : m_held)
            if (!h.sent && int(toSend.size()) < FillWindow) {
                h.sent = true;
                toSend.emplace_back(h.id, h.json);
            }
    }
    for (const auto& [id, json] : toSend)
        if (m_format->publishRecord(json, id, true) != MOSQ_ERR_SUCCESS) {
            std::lock_guard work(m_mutex);
            for (HeldFill& h : m_held)
                if (h.id == id)
                    h.sent = false;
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
    auto held = [this] {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    };
    while (m_main.connected && (m_queue->size() > 0 || held() > 0) && !waited.hasExpired(waitMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard lock(m_mutex);
        m_stopSending = true;
    }
    m_work.notify_all();
    m_sender.join();
    if (const size_t left = held()) {
        // Neither in the file nor acknowledged: gone with the program.
        std::lock_guard lock(m_mutex);
        m_fillsLost += qint64(left);
        for (const HeldFill& h : m_held)
            m_lotsLost += isLotJson(h.json);
        qWarning("%zu records held in memory are lost: %s", left, qPrintable(m_queueError));
        m_held.clear();
    }
    m_format->goodbye();
    {
        std::lock_guard main(m_midLock);
        std::lock_guard frames(m_framesMosqLock);
        for (Connection* c : {&m_main, &m_framesLink})
            if (c->mosq)
                mosquitto_disconnect(c->mosq);
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopNetwork = true;
    }
    m_work.notify_all();
    for (Connection* c : {&m_main, &m_framesLink}) {
        if (c->network.joinable())
            c->network.join();
        if (c->mosq)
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
        s.fillsHeld = int(m_held.size());
        s.fillsLost = m_fillsLost;
        s.lotsLost = m_lotsLost;
        for (const HeldFill& h : m_held)
            s.lotsHeld += isLotJson(h.json);
        s.lastRefused = m_lastRefused;
    }
    s.messagesRefused = m_messagesRefused;
    s.machineSilent = m_machineSilent;
    s.sessionsTaken = m_sessionsTaken;
    s.connected = m_main.connected;
    s.framesConnected = m_format->framesConnected();
    s.fillsQueued = m_queue ? m_queue->size() : 0;
    s.fillsDelivered = m_fillsDelivered;
    s.framesSent = m_frameCounts.sent;
    s.framesDropped = m_frameCounts.dropped;
    s.framesStored = m_frameCounts.stored;
    return s;
}

QString MqttPublisher::recordsText(qint64 records, qint64 lots)
{
    const qint64 fills = records - lots;
    const QString f = QStringLiteral("%1 %2").arg(fills).arg(fills == 1 ? "fill" : "fills");
    const QString l = QStringLiteral("%1 %2").arg(lots).arg(lots == 1 ? "lot" : "lots");
    if (lots == 0)
        return f;
    return fills == 0 ? l : f + QStringLiteral(" and ") + l;
}

QString MqttPublisher::describe() const
{
    const Snapshot s = snapshot();
    QString text = QStringLiteral("Broker : %1, %2 fills queued").arg(s.state).arg(s.fillsQueued);
    if (s.connected && !s.framesConnected)
        text += QStringLiteral(", frames not connected");
    if (s.framesDropped)
        text += QStringLiteral(", %1 frames dropped").arg(s.framesDropped);
    if (s.framesStored)
        text += QStringLiteral(", %1 frames stored to forward").arg(s.framesStored);
    if (s.fillsHeld)
        text += QStringLiteral(", %1 held in memory (queue: %2)")
                    .arg(recordsText(s.fillsHeld, s.lotsHeld), s.queueError);
    if (s.fillsLost)
        text += QStringLiteral(", %1 lost").arg(recordsText(s.fillsLost, s.lotsLost));
    if (s.messagesRefused)
        text += QStringLiteral(", %1 messages refused as too large").arg(s.messagesRefused);
    if (s.machineSilent)
        text += QStringLiteral(", machine silent");
    if (s.sessionsTaken)
        text += QStringLiteral(", session taken %1 times by another program as %2")
                    .arg(s.sessionsTaken)
                    .arg(m_settings.machine);
    return text;
}

} // namespace ambrel

/*
 * Runs a real mosquitto process for a test and a libmosquitto client that records what it
 * receives. The broker's port is chosen once, in the constructor, and written to the configuration
 * at each start, so a broker that was stopped or killed comes back on the same port with the same
 * persistence folder. The client is served by the library's own network thread, whose callbacks
 * share the message list and the connected flag with the test's thread under one mutex.
 */
#include "MqttBroker.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <mosquitto.h>
#include <pwd.h>
#include <unistd.h>

MqttBroker::MqttBroker(QString folder, QString extraConfig)
    : m_folder(std::move(folder)), m_extra(std::move(extraConfig))
{
    // Port 0 lets the system pick a free port. The probe gives it up when the constructor returns,
    // so that the broker can bind it in start().
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    m_port = probe.serverPort();
}

MqttBroker::~MqttBroker() { stop(); }

bool MqttBroker::start()
{
    QDir().mkpath(m_folder);
    QFile conf(m_folder + "/mosquitto.conf");
    if (!conf.open(QIODevice::WriteOnly))
        return false;
    // As root, mosquitto would switch to its own user, who may not write here.
    const passwd* me = getpwuid(getuid());
    // The last three values are filled in by one arg() call, so a percent sign in the folder or
    // the extra lines is not taken for a placeholder.
    conf.write(QStringLiteral("listener %1 127.0.0.1\n"
                              "allow_anonymous true\n"
                              "persistence true\n"
                              "persistence_location %2/\n"
                              "user %3\n%4\n")
                   .arg(m_port)
                   .arg(m_folder, QString::fromLocal8Bit(me ? me->pw_name : "root"), m_extra)
                   .toUtf8());
    conf.close();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier runs, so log() covers restarts too.
    m_process.setStandardOutputFile(m_folder + "/broker.log", QIODevice::Append);
    // Debian puts the broker in /usr/sbin, which a normal user's PATH lacks.
    QString program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                 {"/usr/sbin", "/usr/local/sbin", "/sbin"});
    if (program.isEmpty())
        return false;
    m_process.start(program, {"-c", m_folder + "/mosquitto.conf"});
    if (!m_process.waitForStarted())
        return false;
    // A started process may not listen yet, so readiness is a connection accepted on the port. 100
    // tries of at most 100 ms, each with a 50 ms pause, give up after about 15 s.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        if (s.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void MqttBroker::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate(); // SIGTERM: the broker saves its sessions first
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void MqttBroker::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    // Waiting here lets a start() that follows find the process ended and its port released.
    m_process.waitForFinished();
}

QString MqttBroker::log() const
{
    QFile f(m_folder + "/broker.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void startSparkplugHost(QProcess& host, const QString& script, const QString& modules, int port,
                        const QString& report, const QStringList& more)
{
    // The environment set here replaces the inherited one as a whole, so the variable is added to
    // a copy of it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NODE_PATH", modules);
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start("node", QStringList{script, QString::number(port), "SCADA", "Plant", report} + more);
}

MqttSubscriber::MqttSubscriber(int port, const QString& filter, const QString& clientId)
    : m_filter(filter.toUtf8())
{
    mosquitto_lib_init();
    m_mosq = mosquitto_new(clientId.toUtf8().constData(), false, this);
    mosquitto_connect_callback_set(m_mosq, &MqttSubscriber::onConnect);
    mosquitto_message_callback_set(m_mosq, &MqttSubscriber::onMessage);
    // A fixed delay of one second, without back-off, brings the client back soon after a broker
    // restart.
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    // The connection is made on the thread started next, so the constructor returns before
    // connected() is true. The callbacks are set first so that none is missed.
    mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_mosq);
}

MqttSubscriber::~MqttSubscriber()
{
    // The network thread must have ended before the client is destroyed, since it uses both the
    // client and this object.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, true);
    mosquitto_destroy(m_mosq);
}

void MqttSubscriber::onConnect(mosquitto* m, void* self, int rc)
{
    auto* s = static_cast<MqttSubscriber*>(self);
    // Runs at each reconnect as well, which renews the subscription if the broker lost the
    // session. Retained messages can then arrive, and be listed, again.
    if (rc == 0)
        mosquitto_subscribe(m, nullptr, s->m_filter.constData(), 1);
    std::lock_guard lock(s->m_lock);
    s->m_connected = rc == 0;
}

void MqttSubscriber::onMessage(mosquitto*, void* self, const mosquitto_message* msg)
{
    auto* s = static_cast<MqttSubscriber*>(self);
    std::lock_guard lock(s->m_lock);
    // The library frees the message after the callback, so topic and payload are copied.
    s->m_messages.append({QString::fromUtf8(msg->topic),
                          QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen), msg->retain,
                          msg->qos});
}

QList<MqttSubscriber::Message> MqttSubscriber::messages() const
{
    std::lock_guard lock(m_lock);
    return m_messages;
}

QList<MqttSubscriber::Message> MqttSubscriber::messages(const QString& topicEnd) const
{
    QList<Message> out;
    // Filters the copy that messages() returns. That call takes the lock, which is not recursive,
    // so it must not be held here.
    for (const Message& m : messages())
        if (m.topic.endsWith(topicEnd))
            out.append(m);
    return out;
}

bool MqttSubscriber::connected() const
{
    // Reflects the broker's last answer to a connect; losing the connection does not reset it.
    std::lock_guard lock(m_lock);
    return m_connected;
}

bool MqttSubscriber::publish(const QString& topic, const QByteArray& payload, bool retain)
{
    // Success means that the library took the message, not that the broker has acknowledged it.
    return mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                             payload.constData(), 1, retain) == MOSQ_ERR_SUCCESS;
}

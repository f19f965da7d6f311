#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <functional>
#include <mutex>

struct mosquitto;

// A real mosquitto broker on a free localhost port, with its configuration
// and persistence in a folder of the test's. It can be stopped and started
// again on the same port.
class MqttBroker {
public:
    // extraConfig: further lines of mosquitto.conf (a password file, say).
    explicit MqttBroker(QString folder, QString extraConfig = {});
    ~MqttBroker();
    bool start();
    void stop();
    // SIGKILL, as a power cut: nothing is saved, no will of its own is sent.
    void kill();
    int port() const { return m_port; }
    QString log() const;

private:
    QString m_folder;
    QString m_extra;
    int m_port = 0;
    QProcess m_process;
};

// The Sparkplug B primary host of tests/system/sparkplug_host (script, its
// npm packages under `modules`) for the group Plant as host SCADA on a
// broker's port, with the further arguments `more` (ONLINE_AFTER_MS, and
// "persistent"); it writes `report` when ended with SIGTERM, and
// report + ".started" once it runs.
void startSparkplugHost(QProcess& host, const QString& script, const QString& modules, int port,
                        const QString& report, const QStringList& more = {});

// A subscriber that keeps every message it receives. Its session is kept by
// the broker (QoS 1, not clean), so that records published while it was
// reconnecting after a broker restart still reach it.
class MqttSubscriber {
public:
    struct Message {
        QString topic;
        QByteArray payload;
        bool retained;
        int qos = 0; // as received: the lower of the sender's and the subscription's (1)
    };

    MqttSubscriber(int port, const QString& filter, const QString& clientId);
    ~MqttSubscriber();
    QList<Message> messages() const;
    QList<Message> messages(const QString& topicEnd) const; // those whose topic ends so
    bool connected() const;
    // Sends a message as this client (QoS 1).
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false);

private:
    static void onConnect(mosquitto*, void*, int);
    static void onMessage(mosquitto*, void*, const struct mosquitto_message*);
    mosquitto* m_mosq = nullptr;
    QByteArray m_filter;
    mutable std::mutex m_lock;
    QList<Message> m_messages;
    bool m_connected = false;
};

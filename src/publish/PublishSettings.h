#pragma once

#include "settings/SettingRow.h"

#include <QString>

namespace ambrel {

class IniFile;

// Where and how status and fill records are published to an MQTT broker.
struct PublishSettings {
    bool enabled = false;
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile; // empty: the system's certificate authorities
    // The client's own certificate and its private key, for a broker that
    // asks for one (mutual TLS); both or neither. The key file must be
    // private to its owner, as the password file.
    QString certFile;
    QString keyFile;
    QString user;         // empty: no login
    QString passwordFile; // the password's first line; the file must be private to its owner
    QString prefix;       // topic levels before the machine ID, may be empty
    QString machine;
    int framesPerSecond = 0; // 0: every frame
    int queueLimit = 100000; // fill records waiting on disk at most
    // Fill records handed to the broker a second at most: a backlog after an
    // outage goes out at a pace subscribers' broker queues can take.
    int fillsPerSecond = 200;
    // Sparkplug B instead of the JSON topics: in this group, the machine ID
    // as the edge node's, and this device ID for the filling machine.
    bool sparkplug = false;
    QString sparkplugGroup;
    QString sparkplugDevice = QStringLiteral("Filler");
    // The primary host application whose STATE must say online before the
    // node is born (Sparkplug B 3.0); empty: none is waited for.
    QString sparkplugHost;
    // The QoS of the records' NDATA: 0 as Sparkplug B has it (the queue
    // keeps a record until the broker answers a barrier sent after it), or
    // 1 when chosen (the broker acknowledges each).
    int recordQos = 0;
    // Report by exception: the device's weight goes once it moved this many
    // grams from the value last told (0: every change).
    int sparkplugDeadband = 0;

    // "<prefix>/<machine>/<leaf>", or "<machine>/<leaf>" without a prefix.
    QString topic(const QString& leaf) const;
    // What is wrong with the settings for the user, or empty.
    QString problem() const;
    bool operator==(const PublishSettings&) const = default;
};

// The topics published to, for the user ("Topics: plant/F1/{status, frame,
// fill}", or the Sparkplug B ones); empty without a machine ID.
QString topicsText(const PublishSettings& s);

// A prefix is one or more topic levels separated by "/": none empty, no
// wildcard ("+", "#"), no control character, not starting with "$" (the
// broker's own topics). Returns the problem, or empty.
QString topicPrefixProblem(const QString& prefix);
// A machine ID is one topic level that also names the queue file: letters,
// digits, ".", "_" and "-", 1 to 64 of them, not starting with ".".
QString machineIdProblem(const QString& machine);
// A Sparkplug B group or device ID, by the machine ID's rules; `what` names it
// in the problem ("group ID").
QString sparkplugIdProblem(const QString& id, const QString& what);

// "mqtt://host[:port][/prefix]" or "mqtts://..." (TLS, port 8883 unless given)
// into settings; false with the problem otherwise.
bool parseBrokerUrl(const QString& url, PublishSettings& settings, QString& problem);

// The settings of [Publish] that are options of their own too, each under
// one name: the key, and after "mqtt-" its option (User: --mqtt-user). The
// rest come with the broker's address (--mqtt URL), the machine ID or
// --sparkplug.
inline constexpr const char* PublishOptionPrefix = "mqtt-";
const std::vector<SettingRow<PublishSettings>>& publishSettingRows();

// The section [Publish] of Settings.ini; absent keys keep the design values.
PublishSettings readPublishSettings(const IniFile& ini, QStringList* problems = nullptr);
void writePublishSettings(IniFile& ini, const PublishSettings& settings);
// Whether Settings.ini holds a [Publish] section at all.
bool hasPublishSettings(const IniFile& ini);

// The password from the settings' password file. The file must be a regular
// file that neither group nor others may read; false with the problem otherwise.
bool readPasswordFile(const QString& fileName, QString& password, QString& problem);
// Whether the client's key file may be used: a regular file that neither
// group nor others may read; false with the problem otherwise.
bool keyFileIsPrivate(const QString& fileName, QString& problem);

} // namespace ambrel

/*
 * Holds the rules, the text forms and the INI storage of the broker settings. Values come from a
 * broker address through parseBrokerUrl or from the section [Publish] through readPublishSettings,
 * and problem() judges the whole set afterwards. The checks give their answer as a text for the
 * user, where empty means nothing is wrong. One table of rows serves both reading and writing of
 * the keys that are options too. The password and key files are judged by their kind and
 * permissions before they are used.
 */
#include "PublishSettings.h"

#include "platform/OutputFiles.h"
#include "settings/IniFile.h"

#include <QFile>
#include <QUrl>
#include <cerrno>

namespace ambrel {

namespace {
const QString Section = QStringLiteral("Publish");

bool hasControl(const QString& text)
{
    // Counts U+0000 to U+001F, which takes in tab and line feed, and U+007F.
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}
} // namespace

QString PublishSettings::topic(const QString& leaf) const
{
    // Without a prefix there must be no leading "/", which MQTT would count as an empty topic
    // level of its own.
    return prefix.isEmpty() ? machine + u'/' + leaf : prefix + u'/' + machine + u'/' + leaf;
}

QString topicsText(const PublishSettings& s)
{
    if (s.machine.isEmpty())
        return {};
    if (s.sparkplug)
        return QStringLiteral("Topics: spBv1.0/%1/{NBIRTH, NDATA, NDEATH, NCMD}/%2\n"
                              "        spBv1.0/%1/{DBIRTH, DDATA, DDEATH}/%2/%3")
            .arg(s.sparkplugGroup, s.machine, s.sparkplugDevice);
    // An empty leaf leaves the topic with a "/" at its end, which chopped(1) takes off:
    // "plant/F1/" becomes "plant/F1".
    return QStringLiteral("Topics: %1/{status, frame, fill}").arg(s.topic(QString()).chopped(1));
}

QString topicPrefixProblem(const QString& prefix)
{
    // No prefix is allowed, and it has to return here: splitting an empty text gives one empty
    // part, which the last check would refuse.
    if (prefix.isEmpty())
        return {};
    if (prefix.size() > 200)
        return QStringLiteral("the topic prefix is longer than 200 characters");
    if (prefix.startsWith(u'$'))
        return QStringLiteral(
            "the topic prefix may not start with \"$\", which marks the broker's own topics");
    if (prefix.contains(u'+') || prefix.contains(u'#'))
        return QStringLiteral("the topic prefix may not hold the wildcards \"+\" or \"#\"");
    if (hasControl(prefix))
        return QStringLiteral("the topic prefix may not hold control characters");
    // split keeps empty parts: "plant/" gives "plant" and "", and "a//b" gives "a", "" and "b", so
    // one search finds a "/" at the start, at the end or doubled.
    if (prefix.split(u'/').contains(QString()))
        return QStringLiteral("the topic prefix has an empty level (a \"/\" at an end or \"//\")");
    return {};
}

namespace {
// The one rule set behind the machine ID and the Sparkplug IDs; `what` only goes into the text. A
// change here changes which names are taken for queue files and for topics alike.
QString idProblem(const QString& id, const QString& what)
{
    if (id.isEmpty())
        return QStringLiteral("the %1 is empty").arg(what);
    if (id.size() > 64)
        return QStringLiteral("the %1 is longer than 64 characters").arg(what);
    // This also keeps out "." and "..", which are directory names.
    if (id.startsWith(u'.'))
        return QStringLiteral("the %1 may not start with \".\"").arg(what);
    for (QChar c : id) {
        const char16_t u = c.unicode();
        // The ranges are compared by code unit and not by QChar's letter test, so a letter outside
        // ASCII such as "é" is refused.
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                        u == u'.' || u == u'_' || u == u'-';
        if (!ok)
            return QStringLiteral("the %1 may only hold letters, digits, \".\", \"_\" and \"-\"").arg(what);
    }
    return {};
}
} // namespace

QString machineIdProblem(const QString& machine) { return idProblem(machine, QStringLiteral("machine ID")); }

QString sparkplugIdProblem(const QString& id, const QString& what)
{
    return idProblem(id, QStringLiteral("Sparkplug ") + what);
}

// Returns the first problem in the order of the tests, so a user with several sees them one after
// another. Only the values are judged: whether the named files exist or are private is left to the
// functions that read them.
QString PublishSettings::problem() const
{
    // A host of blanks only counts as missing; a blank beside a name passes this test and is
    // caught by the next one.
    if (host.trimmed().isEmpty())
        return QStringLiteral("no broker host is given");
    if (hasControl(host) || host.contains(u' ') || host.contains(u'/'))
        return QStringLiteral("the broker host is not a host name or address");
    if (port < 1 || port > 65535)
        return QStringLiteral("the broker port is not between 1 and 65535");
    if (QString p = topicPrefixProblem(prefix); !p.isEmpty())
        return p;
    if (QString p = machineIdProblem(machine); !p.isEmpty())
        return p;
    if (framesPerSecond < 0)
        return QStringLiteral("frames per second cannot be negative");
    if (queueLimit < 1)
        return QStringLiteral("the queue limit must be at least 1");
    if (fillsPerSecond < 1)
        return QStringLiteral("fill records per second must be at least 1");
    if (sparkplug) {
        if (QString p = sparkplugIdProblem(sparkplugGroup, QStringLiteral("group ID")); !p.isEmpty())
            return p;
        if (QString p = sparkplugIdProblem(sparkplugDevice, QStringLiteral("device ID")); !p.isEmpty())
            return p;
        // idProblem refuses an empty ID, but here empty means that no host is waited for, so its
        // answer counts only when an ID is given.
        if (QString p = sparkplugIdProblem(sparkplugHost, QStringLiteral("primary host ID"));
            !sparkplugHost.isEmpty() && !p.isEmpty())
            return p;
    }
    // MQTT 3.1.1 allows no password in a login without a user name.
    if (!passwordFile.isEmpty() && user.isEmpty())
        return QStringLiteral("a password file is given without a user");
    // The two sides differ when exactly one of the files is given.
    if (certFile.isEmpty() != keyFile.isEmpty())
        return QStringLiteral("a client certificate needs its key file, and a key file its certificate");
    // The certificate is shown in the TLS handshake, so a plain connection would have no use for
    // it.
    if (!certFile.isEmpty() && !tls)
        return QStringLiteral("a client certificate needs TLS (mqtts://)");
    return {};
}

// The refusals of form, user info and query leave `settings` as it was. A bad prefix is found only
// after tls, host, port and prefix were set, so a caller must drop the settings when this returns
// false. On success `problem` is empty.
bool parseBrokerUrl(const QString& url, PublishSettings& settings, QString& problem)
{
    // StrictMode makes QUrl refuse malformed text, where its default mode would try to mend it.
    const QUrl u(url, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != u"mqtt" && scheme != u"mqtts") || u.host().isEmpty()) {
        problem = QStringLiteral("the broker is given as mqtt://host[:port][/prefix] or mqtts://...");
        return false;
    }
    if (!u.userInfo().isEmpty()) {
        // A password in the address would show in the process list.
        problem =
            QStringLiteral("give the user with --mqtt-user and the password in a file, not in the address");
        return false;
    }
    // A "?" or "#" typed into the prefix starts a query or fragment in a URL and so is cut off
    // from the path; it has to be refused here, as the prefix check would not see it.
    if (u.hasQuery() || u.hasFragment()) {
        problem = QStringLiteral("the broker address has a query or fragment");
        return false;
    }
    settings.tls = scheme == u"mqtts";
    settings.host = u.host();
    settings.port = u.port(settings.tls ? 8883 : 1883);
    // Decoding comes before the check, so "%2B" is judged as the wildcard "+" it stands for. Just
    // one leading "/" is removed: "/plant" gives "plant", "/" gives no prefix, and "//plant" keeps
    // an empty level and is refused.
    QString path = u.path(QUrl::FullyDecoded);
    if (path.startsWith(u'/'))
        path.remove(0, 1);
    settings.prefix = path;
    problem = topicPrefixProblem(path);
    return problem.isEmpty();
}

bool hasPublishSettings(const IniFile& ini) { return ini.hasSection(Section); }

const std::vector<SettingRow<PublishSettings>>& publishSettingRows()
{
    using S = PublishSettings;
    // The two numbers are the range of an integer key and stay 0 for the text keys.
    // writePublishSettings looks rows up by key, so a key renamed or added here needs its lists
    // changed too. The table is built at the first call and lives on, which keeps the returned
    // reference valid.
    static const std::vector<SettingRow<S>> rows{
        {"User", &S::user, 0, 0, "User name at the broker.", "NAME"},
        {"PasswordFile", &S::passwordFile, 0, 0,
         "File whose first line is the password (readable by its owner only).", "FILE"},
        {"CaFile", &S::caFile, 0, 0, "Certificate authorities to check the broker by; implies TLS.", "FILE",
         "mqtt-ca"},
        {"CertFile", &S::certFile, 0, 0,
         "This client's certificate, for a broker that asks for one (with --mqtt-key-file); implies TLS.",
         "FILE"},
        {"KeyFile", &S::keyFile, 0, 0, "The private key of --mqtt-cert-file (readable by its owner only).",
         "FILE"},
        {"FramesPerSecond", &S::framesPerSecond, 0, 10000,
         "Publish at most N frames a second (default 0: every frame).", "N"},
        {"QueueLimit", &S::queueLimit, 1, 10000000,
         "Fill records waiting for the broker, at most (default 100000).", "N"},
        {"FillsPerSecond", &S::fillsPerSecond, 1, 100000,
         "Send fill records waiting after an outage at most N a second (default 200).", "N"},
    };
    return rows;
}

PublishSettings readPublishSettings(const IniFile& ini, QStringList* problems)
{
    // Without the section the defaults of the struct are returned, with publishing off, and no
    // problem is reported.
    PublishSettings s;
    if (!ini.hasSection(Section))
        return s;
    // The ranges are the dialog's: a bad value costs that key only.
    s.enabled = readBoolOr(ini, Section, "Enabled", false, problems);
    s.host = ini.readText(Section, "Host", "");
    s.port = readIntOr(ini, Section, "Port", 1883, 1, 65535, problems);
    s.tls = readBoolOr(ini, Section, "Tls", false, problems);
    s.prefix = ini.readText(Section, "Prefix", "");
    s.machine = ini.readText(Section, "Machine", "");
    readSettingRows(ini, Section, publishSettingRows(), s, problems);
    s.sparkplug = readBoolOr(ini, Section, "Sparkplug", false, problems);
    s.sparkplugGroup = ini.readText(Section, "SparkplugGroup", "");
    // "Filler" repeats the struct's default. The two must agree, or a file whose section lacks
    // this key would give another device ID than a file without the section.
    s.sparkplugDevice = ini.readText(Section, "SparkplugDevice", "Filler");
    s.sparkplugHost = ini.readText(Section, "SparkplugHost", "");
    s.recordQos = readIntOr(ini, Section, "SparkplugRecordQos", 0, 0, 1, problems);
    s.sparkplugDeadband = readIntOr(ini, Section, "SparkplugDeadband", 0, 0, 100000, problems);
    return s;
}

void writePublishSettings(IniFile& ini, const PublishSettings& s)
{
    ini.writeString(Section, QStringLiteral("Enabled"), boolSetting(s.enabled));
    ini.writeString(Section, QStringLiteral("Host"), quotedSetting(s.host));
    ini.writeString(Section, QStringLiteral("Port"), QString::number(s.port));
    ini.writeString(Section, QStringLiteral("Tls"), boolSetting(s.tls));
    // In the order the section has always had.
    const auto& rows = publishSettingRows();
    for (const char* key : {"CaFile", "User", "PasswordFile"})
        writeSettingRow(ini, Section, settingRow(rows, key), s);
    ini.writeString(Section, QStringLiteral("Prefix"), quotedSetting(s.prefix));
    ini.writeString(Section, QStringLiteral("Machine"), quotedSetting(s.machine));
    for (const char* key : {"FramesPerSecond", "QueueLimit", "FillsPerSecond"})
        writeSettingRow(ini, Section, settingRow(rows, key), s);
    // Written once a client certificate is given: other files stay as they were.
    for (const char* key : {"CertFile", "KeyFile"})
        if (!s.certFile.isEmpty() || !s.keyFile.isEmpty() || ini.hasKey(Section, QString::fromLatin1(key)))
            writeSettingRow(ini, Section, settingRow(rows, key), s);
    // Written once Sparkplug B is chosen: the JSON user's file stays as it was.
    if (s.sparkplug || ini.hasKey(Section, QStringLiteral("Sparkplug"))) {
        ini.writeString(Section, QStringLiteral("Sparkplug"), boolSetting(s.sparkplug));
        ini.writeString(Section, QStringLiteral("SparkplugGroup"), quotedSetting(s.sparkplugGroup));
        ini.writeString(Section, QStringLiteral("SparkplugDevice"), quotedSetting(s.sparkplugDevice));
        ini.writeString(Section, QStringLiteral("SparkplugHost"), quotedSetting(s.sparkplugHost));
        // The test for an existing key lets a value go back to its default: with 1 in the file and
        // 0 chosen, the 0 must be written or the old 1 would be read again. The client
        // certificate's keys are handled the same way.
        if (s.recordQos != 0 || ini.hasKey(Section, QStringLiteral("SparkplugRecordQos")))
            ini.writeString(Section, QStringLiteral("SparkplugRecordQos"), QString::number(s.recordQos));
        if (s.sparkplugDeadband != 0 || ini.hasKey(Section, QStringLiteral("SparkplugDeadband")))
            ini.writeString(Section, QStringLiteral("SparkplugDeadband"),
                            QString::number(s.sparkplugDeadband));
    }
}

bool keyFileIsPrivate(const QString& fileName, QString& problem)
{
    // The file is read with a limit of 65536 just for its status and permissions; the content is
    // not used here. The permissions are asked last, after the status says that a file was read.
    problem.clear();
    const SmallFile f = readSmallFile(fileName, 65536);
    if (f.status == SmallFile::Status::Missing || f.status == SmallFile::Status::OpenFailed ||
        f.status == SmallFile::Status::ReadFailed)
        problem = QStringLiteral("cannot read the key file %1: %2").arg(fileName, systemError(f.error));
    else if (f.status != SmallFile::Status::Read)
        problem = QStringLiteral("the key file %1 is not a small regular file").arg(fileName);
    else if (!f.ownerOnly())
        problem = QStringLiteral("the key file %1 may be read by others; allow only its owner (chmod 600)")
                      .arg(fileName);
    return problem.isEmpty();
}

bool readPasswordFile(const QString& fileName, QString& password, QString& problem)
{
    problem.clear();
    const SmallFile f = readSmallFile(fileName, 4096);
    const QByteArray& text = f.content;
    if (f.status == SmallFile::Status::Missing || f.status == SmallFile::Status::OpenFailed ||
        f.status == SmallFile::Status::ReadFailed)
        problem = QStringLiteral("cannot read the password file %1: %2").arg(fileName, systemError(f.error));
    else if (f.status != SmallFile::Status::Read)
        problem = QStringLiteral("the password file %1 is not a small regular file").arg(fileName);
    else if (!f.ownerOnly())
        problem =
            QStringLiteral("the password file %1 may be read by others; allow only its owner (chmod 600)")
                .arg(fileName);
    // On a problem `password` keeps the value the caller had in it.
    if (!problem.isEmpty())
        return false;
    // Takes the text up to the first line feed, or all of it when there is none, and then drops
    // one carriage return: "abc\r\nmore" gives "abc". Blanks stay part of the password, and an
    // empty file gives an empty password and true.
    const qsizetype end = text.indexOf('\n');
    password = QString::fromUtf8(end < 0 ? text : text.left(end));
    if (password.endsWith(u'\r'))
        password.chop(1);
    return true;
}

} // namespace ambrel

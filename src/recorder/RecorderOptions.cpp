/*
 * Turns the command line into a RecorderOptions, or into one sentence saying what is wrong with
 * it. The option table feeds Qt's parser, then three readers take their share of the values in
 * turn: recording, product, publishing. A reader returns an empty string when content, and the
 * first one with a problem keeps the later ones from running, so the user sees one problem at a
 * time. Options that depend on another, such as --product on --nominal, are refused without it
 * rather than ignored.
 */
#include "RecorderOptions.h"

#include "log/OutputFolder.h"

#include <QCommandLineParser>
#include <QDir>
#include <QRegularExpression>

namespace ambrel {

// Gives the milliseconds of a duration, or -1 for text of another form or a time beyond
// MaxRecordMs. A number without a unit is seconds: "90" and "90s" give 90000, "15m" gives 900000,
// "8h" gives 28800000. Signs, fractions and combinations such as "1h30m" do not match the form.
qint64 durationMs(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]+)([smh]?)$"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch())
        return -1;
    const QString unit = m.captured(2);
    const qint64 unitMs = unit == u"h" ? 3600000 : unit == u"m" ? 60000 : 1000;
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    // Dividing the maximum, rather than multiplying n first, keeps the check itself from
    // overflowing. Digits too many for 64 bits have already set ok to false.
    if (!ok || n > MaxRecordMs / unitMs)
        return -1;
    return n * unitMs;
}

namespace {

// Without a value name the option is a plain switch, as --record is; with one, the parser demands
// a value after it.
QCommandLineOption option(const char* name, const char* description, const char* value = nullptr,
                          const char* byDefault = nullptr)
{
    return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                              value ? QString::fromLatin1(value) : QString(),
                              byDefault ? QString::fromLatin1(byDefault) : QString());
}

// The options, in the order --help lists them.
const QList<QCommandLineOption>& options()
{
    // Built once, at the first call. The defaults are texts that the parser hands out when the
    // option is not given, so number() reads them just like typed values; a default changed here
    // must be changed in its description too.
    static const QList<QCommandLineOption> all{
        option("record", "Record without a window."),
        option("port", "Serial port (a device path, a /dev/serial/by-id name, COMn).", "NAME"),
        option("out", "Folder of the CSV files (default: the current one).", "FOLDER"),
        option("every", "Write the rows every N rows (default 100) and at the end.", "N", "100"),
        option("for", "Stop after this long: 90, 90s, 15m, 8h.", "DURATION"),
        option("mqtt",
               "Publish status, frames and fill records to an MQTT broker:\n"
               "mqtt://host[:port][/prefix], or mqtts://... for TLS.",
               "URL"),
        option("machine", "The machine's ID in the topics (with --mqtt).", "ID"),
        option("mqtt-user", "User name at the broker.", "NAME"),
        option("mqtt-password-file", "File whose first line is the password (readable by its owner only).",
               "FILE"),
        option("mqtt-ca", "Certificate authorities to check the broker by; implies TLS.", "FILE"),
        option("mqtt-frames-per-second", "Publish at most N frames a second (default 0: every frame).", "N",
               "0"),
        option("mqtt-queue-limit", "Fill records waiting for the broker, at most (default 100000).", "N",
               "100000"),
        option("mqtt-fills-per-second",
               "Send fill records waiting after an outage at most N a second (default 200).", "N", "200"),
        option("sparkplug",
               "With --mqtt: publish as Sparkplug B in this group instead of the JSON topics; the\n"
               "machine ID is the edge node's.",
               "GROUP"),
        option("sparkplug-device", "With --sparkplug: the filling machine's device ID (default Filler).",
               "ID"),
        option("sparkplug-host",
               "With --sparkplug: wait for this primary host application to be online (its STATE)\n"
               "before the node is born.",
               "ID"),
        option("nominal",
               "Lots of a product with this nominal quantity (grams), under the average quantity "
               "rules: closed lots and alarms among the events, and published with --mqtt.",
               "GRAMS"),
        option("product", "With --nominal: the product's name.", "NAME"),
        option("lot-size", "With --nominal: lots of N packages (at most 10000) instead of one an hour.", "N"),
    };
    return all;
}

// Reads a whole number and can only turn ok from true to false, never back. A caller can therefore
// start with true, read several options and check once at the end. Text that is no number, or one
// too large for int, gives 0 and clears ok.
int number(const QCommandLineParser& parser, const char* name, bool& ok)
{
    bool here = false;
    const int n = parser.value(QString::fromLatin1(name)).toInt(&here);
    ok = ok && here;
    return n;
}

// Fills publish from the --mqtt options and returns the first problem, or an empty string. Without
// --mqtt publish stays as it was.
QString readPublishing(const QCommandLineParser& parser, PublishSettings& publish)
{
    auto value = [&](const char* name) { return parser.value(QString::fromLatin1(name)); };
    if (!parser.isSet(QStringLiteral("mqtt"))) {
        for (const char* name : {"machine", "mqtt-user", "mqtt-password-file", "mqtt-ca", "sparkplug",
                                 "sparkplug-device", "sparkplug-host"})
            if (parser.isSet(QString::fromLatin1(name)))
                return QStringLiteral("--%1 goes with --mqtt").arg(QString::fromLatin1(name));
        return {};
    }
    publish.enabled = true;
    publish.machine = value("machine");
    publish.user = value("mqtt-user");
    publish.passwordFile = value("mqtt-password-file");
    publish.caFile = value("mqtt-ca");
    bool ok = true;
    publish.framesPerSecond = number(parser, "mqtt-frames-per-second", ok);
    publish.queueLimit = number(parser, "mqtt-queue-limit", ok);
    publish.fillsPerSecond = number(parser, "mqtt-fills-per-second", ok);
    QString problem;
    if (!parseBrokerUrl(value("mqtt"), publish, problem))
        return QStringLiteral("--mqtt: %1").arg(problem);
    if (!parser.isSet(QStringLiteral("machine")))
        return QStringLiteral("--mqtt needs --machine ID");
    // The numbers were read above but are judged only now, so a bad URL or a missing machine ID is
    // reported first.
    if (!ok)
        return QStringLiteral(
            "--mqtt-frames-per-second, --mqtt-queue-limit and --mqtt-fills-per-second take numbers");
    if (!publish.caFile.isEmpty())
        publish.tls = true;
    for (const char* name : {"sparkplug-device", "sparkplug-host"})
        if (parser.isSet(QString::fromLatin1(name)) && !parser.isSet(QStringLiteral("sparkplug")))
            return QStringLiteral("--%1 goes with --sparkplug").arg(QString::fromLatin1(name));
    if (parser.isSet(QStringLiteral("sparkplug"))) {
        // Sparkplug B topics start at "spBv1.0/": a prefix would have no place.
        if (!publish.prefix.isEmpty())
            return QStringLiteral("--sparkplug: give the broker without a topic prefix");
        publish.sparkplug = true;
        publish.sparkplugGroup = value("sparkplug");
        // Set only when given, so that the default in PublishSettings is not overwritten with an
        // empty ID.
        if (parser.isSet(QStringLiteral("sparkplug-device")))
            publish.sparkplugDevice = value("sparkplug-device");
        publish.sparkplugHost = value("sparkplug-host");
        // An empty host is normal when the option is absent. Given but empty, as an unset shell
        // variable would leave it, it is refused; otherwise the wish to wait for a host would be
        // lost without a word.
        if (parser.isSet(QStringLiteral("sparkplug-host")) && publish.sparkplugHost.isEmpty())
            return QStringLiteral("the Sparkplug primary host ID is empty");
    }
    return publish.problem();
}

// Lots are made only with --nominal: without it o.lots keeps its initial value, and --product or
// --lot-size alone is an error.
QString readProduct(const QCommandLineParser& parser, RecorderOptions& o)
{
    if (!parser.isSet(QStringLiteral("nominal"))) {
        for (const char* name : {"product", "lot-size"})
            if (parser.isSet(QString::fromLatin1(name)))
                return QStringLiteral("--%1 goes with --nominal").arg(QString::fromLatin1(name));
        return {};
    }
    o.lots = true;
    bool ok = false;
    o.product.nominal = parser.value(QStringLiteral("nominal")).toDouble(&ok);
    if (!ok || o.product.nominal < SmallestNominal)
        return QStringLiteral("--nominal takes grams, from %1").arg(SmallestNominal);
    o.product.name = parser.isSet(QStringLiteral("product")) ? parser.value(QStringLiteral("product"))
                                                             : QStringLiteral("product");
    if (parser.isSet(QStringLiteral("lot-size"))) {
        // The count rule is chosen only by --lot-size; otherwise the product keeps the rule it
        // starts with.
        o.product.rule = Product::LotRule::Count;
        o.product.lotSize = parser.value(QStringLiteral("lot-size")).toInt(&ok);
        if (!ok || o.product.lotSize < 1 || o.product.lotSize > 10000)
            return QStringLiteral("--lot-size takes a number of packages from 1 to 10000");
    }
    return {};
}

// Reads the port, folder, row interval and time limit first and checks them afterwards, so the
// order of the checks decides which problem is told when there are several.
QString readRecording(const QCommandLineParser& parser, RecorderOptions& o)
{
    o.port = parser.value(QStringLiteral("port"));
    o.folder =
        parser.isSet(QStringLiteral("out")) ? parser.value(QStringLiteral("out")) : QDir::currentPath();
    bool ok = true;
    o.every = number(parser, "every", ok);
    // 0 stands for no --for at all, and the -1 of durationMs for a bad one, which the check below
    // turns into a message.
    o.limitMs = parser.isSet(QStringLiteral("for")) ? durationMs(parser.value(QStringLiteral("for"))) : 0;
    if (o.port.isEmpty())
        return QStringLiteral("--port NAME is needed");
    if (!ok || o.every < 1 || o.every > 999999)
        return QStringLiteral("--every takes a number of rows from 1");
    if (o.limitMs < 0)
        return QStringLiteral("--for takes a duration up to ten years: 90, 90s, 15m, 8h");
    if (checkOutputFolder(o.folder) != OutputFolderState::Ok)
        return QStringLiteral("the output folder %1 does not exist or cannot be written to").arg(o.folder);
    // Every value belongs to a named option, so a stray word is most likely a slip: "--every 50
    // 100" stops with "unexpected: 100".
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected: %1").arg(parser.positionalArguments().join(u' '));
    return {};
}

} // namespace

// The result counts only while problem is empty; after a problem it may be half filled. The
// arguments must begin with the program's name, which Qt's parser skips.
RecorderOptions parseRecorderOptions(const QStringList& arguments, QString& problem)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Records the filling machine's status frames to CSV files, without a window. The port is opened\n"
        "again whenever it fails. SIGINT and SIGTERM save the rows held and end it (exit 0); a second\n"
        "signal ends it at once. Exit codes: 0 done, 2 bad arguments, 3 the port never opened."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions(options());
    RecorderOptions o;
    // parse() reports an error and returns, where process() would end the program itself; so the
    // caller decides what to do, and help and version must be handled here.
    if (!parser.parse(arguments)) {
        problem = parser.errorText();
        return o;
    }
    // Both calls end the process, so they come before the readers: --help works without --port.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    problem = readRecording(parser, o);
    if (problem.isEmpty())
        problem = readProduct(parser, o);
    if (problem.isEmpty())
        problem = readPublishing(parser, o.publish);
    return o;
}

} // namespace ambrel

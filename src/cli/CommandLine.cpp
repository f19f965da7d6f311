/*
 * Turns the program's arguments into a CommandLine that holds the mode, the values that mode
 * needs, and a problem text when something does not fit. parseCommandLine() finds the mode first,
 * builds a parser from the one option table with just that mode's options, and hands the parsed
 * result to readMode(), which passes it on to the reader for the mode. The readers write straight
 * into the CommandLine and return a problem for the user, where an empty string means success; the
 * first problem ends the reading. Their order matters: machine and product are read before a
 * mode's own options, and for the recorder the settings file comes before the options that win
 * over it.
 */
#include "CommandLine.h"

#include "audit/AuditOutput.h"
#include "integrity/Crypto.h"
#include "line/ShiftSettings.h"
#include "log/OutputFolder.h"
#include "lot/Prepackage.h"
#include "lot/ProductSettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace ambrel {

using Mode = CommandLine::Mode;

// Returns the milliseconds in a number with an optional s, m or h, or -1 for text that does not
// fit the form or goes past MaxRecordMs. A bare number means seconds: "90" and "90s" both give
// 90000, "15m" gives 900000 and "8h" gives 28800000. Fractions, signs and capital units do not
// match. Zero passes, so a caller that needs a lower bound checks it itself; a test such as `<
// 1000` catches the -1 as well.
qint64 durationMs(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]+)([smh]?)$"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch())
        return -1;
    const QString unit = m.captured(2);
    // A missing unit leaves an empty string here, which falls through to seconds.
    const qint64 unitMs = unit == u"h" ? 3600000 : unit == u"m" ? 60000 : 1000;
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    // The limit is divided rather than n multiplied, so a huge number is refused before the
    // product could overflow. Digits too many for a qint64 are caught by ok.
    if (!ok || n > MaxRecordMs / unitMs)
        return -1;
    return n * unitMs;
}

namespace {

// Which modes an option belongs to.
enum Modes : unsigned { InWindow = 1, InFills = 2, InRecord = 4, InVerify = 8, InNewKey = 16, InReport = 32 };

// One option as the parser and the help see it. An empty value makes it a flag without an
// argument. The value name is more than help text: dashedPathProblem() picks the options to check
// by "FILE" and "FOLDER", so renaming one changes what is refused. A name may stand in two rows,
// as "port" does, as long as their modes do not overlap; otherwise one parser would be given the
// same option twice.
struct OptionRow {
    unsigned modes;
    QString name;
    QString description;
    QString value = {};
    QString byDefault = {};
    QString olderName = {}; // the name it had before, still taken
};

// The broker's login is --verify's too, for the chain heads it keeps.
unsigned publishRowModes(const char* key)
{
    // The names are compared with the key of each settings row, so they must be spelled exactly as
    // the rows have them. A key that is not listed belongs to the recorder alone.
    for (const char* login : {"CaFile", "CertFile", "KeyFile", "User", "PasswordFile"})
        if (qstrcmp(key, login) == 0)
            return InRecord | InVerify;
    return InRecord;
}

std::vector<OptionRow> optionRows();

// Every option of every mode, once.
const std::vector<OptionRow>& optionTable()
{
    // Built on the first call and kept unchanged, so references into it stay valid for the whole
    // run.
    static const std::vector<OptionRow> rows = optionRows();
    return rows;
}

std::vector<OptionRow> optionRows()
{
    // An option that selects a mode carries InWindow as well as its own bit: the window's help
    // then lists it, and the parser of the mode it selects still accepts it. A default given here,
    // as "100" for --every, is what value() returns when the option is absent, while isSet() stays
    // false.
    std::vector<OptionRow> rows{
        {InWindow, "port", "Serial port to put in the port field.", "NAME"},
        {InWindow | InFills, "fills",
         "Print the fills in the CSV log files given, with their statistics, as CSV on standard output; "
         "no window opens. ambrel-logger --fills --help lists its options."},
        {InWindow | InReport, "report",
         "Print the shifts in the CSV log files given (their time in each state, stops and OEE) as lines of "
         "shifts.csv on standard output; ambrel-logger --report --help lists its options."},
        {InReport, "from", "Only the rows from this local time on: 2027-01-01T06:00, or a day.", "TIME"},
        {InReport, "to", "Only the rows before this local time: 2027-01-08T06:00, or a day.", "TIME"},
        {InReport, "shift", "Only the shifts of this name.", "NAME"},
        {InWindow | InRecord, "record",
         "Record to CSV files without a window; ambrel-logger --record --help lists its options."},
        {InWindow | InVerify, "verify",
         "Check the record files in FOLDER against the chains kept beside them (recorded with --audit): "
         "exit code 0 when all is intact, 1 with each problem named."},
        {InVerify, "public-key",
         "The key the chains must be signed with: 64 hex digits, or a file holding them (as "
         "--new-signing-key prints it).",
         "KEY"},
        {InVerify, "broker",
         "Also check the folder against the chain heads the broker keeps retained (publishing with --mqtt, "
         "JSON topics): mqtt://host[:port][/prefix], or mqtts://... for TLS. A run removed whole, or cut "
         "back "
         "with its files, is found only so.",
         "URL"},
        {InWindow | InNewKey, "new-signing-key",
         "Make a key pair to sign the chains with: the private key into FILE (readable by its owner "
         "only), the public key printed.",
         "FILE"},
        {InRecord, "settings",
         "Take the run from this Settings.ini, as the window keeps it: the port, the output folder and "
         "the save interval ([Settings]), the machine and the broker ([Publish]), the product ([Lots]), "
         "the shifts ([Shifts]) and the audit ([Audit]). An option given as well wins over the file.",
         "FILE"},
        {InRecord, "port", "Serial port (a device path, a /dev/serial/by-id name, COMn).", "NAME"},
        {InRecord, "out", "Folder of the CSV files (default: the current one).", "FOLDER"},
        {InRecord, "every", "Write the rows every N rows (default 100) and at the end.", "N", "100"},
        {InRecord, "for", "Stop after this long: 90, 90s, 15m, 8h.", "DURATION"},
        {InRecord, "silent-after",
         "The machine counts as silent when no frame comes for this long while the port is open "
         "(default 5s): said in the events, and with --mqtt its device dies until the next frame.",
         "DURATION"},
        {InFills, "tolerance",
         "Grams a fill may miss its target by before it counts as under- or overfilled (default 10).",
         "GRAMS", "10"},
        {InFills, "all-fills", "Score every fill, not only the auto fills that reached the limit."},
        {InFills | InRecord | InReport, "machine",
         "The machine's ID: named in lot reports, and in the topics or as the edge node with --mqtt.", "ID"},
        {InFills | InRecord | InReport, "nominal",
         "The nominal quantity on the label: lots of this product under the average quantity rules "
         "(--fills prints them instead of the fills, exit code 4 when a lot fails; the recorder has "
         "closed lots and alarms among its events, and publishes them with --mqtt).",
         "QUANTITY"},
        {InFills | InRecord | InReport, "product", "With --nominal: the product's name.", "NAME"},
        {InFills | InRecord | InReport, "product-file",
         "The product from the [Lots] section of this file (a Settings.ini the window wrote), instead of "
         "--nominal and the options that go with it.",
         "FILE"},
        {InFills | InRecord | InReport, "ml",
         "With --nominal: the quantity is declared in millilitres; weights are divided by --density."},
        {InFills | InRecord | InReport, "density",
         "With --ml: grams per millilitre, at the filling temperature.", "G_PER_ML"},
        {InFills | InRecord, "lot-size",
         "With --nominal: lots of N packages (at most 10000) instead of one an hour.", "N"},
        {InFills | InRecord | InReport, "price",
         "With --nominal: the product's price per kg, for the give-away.", "PER_KG"},
        {InFills | InRecord | InReport, "currency",
         "With --price: its currency, as ISO 4217 writes it (EUR, USD), named beside every money figure.",
         "CODE"},
        {InFills | InRecord, "rules",
         "With --nominal: the control chart's rules: rule1, western-electric (the default) or ewma.", "NAME"},
        {InFills | InRecord, "limits",
         "With --nominal: the control limits learned for the product: the centre and sigma of one package.",
         "CENTRE,SIGMA"},
        {InFills | InRecord, "learn-limits",
         "With --nominal: learn the control limits from the first N packages (at least 100), then keep "
         "them for every lot; without limits the chart checks nothing.",
         "N"},
        {InFills, "lot-reports", "With --nominal: writes a PDF report of each lot into FOLDER.", "FOLDER"},
        {InRecord | InReport, "shifts",
         "Count the line's shifts: where each begins in the local day, as \"06:00 Early, 14:00 Late, 22:00 "
         "Night\"; a line of shifts.csv beside the logs at the end of each (and of the run) with its time in "
         "each state, its stops and OEE.",
         "LIST"},
        {InRecord | InReport, "breaks", "With --shifts: planned breaks, as \"10:00-10:15, 18:00-18:30\".",
         "LIST"},
        {InRecord | InReport, "ideal-cycle",
         "With --shifts: the ideal cycle of one container, in seconds, for OEE's performance (without it: "
         "the fastest sustained rate of each shift).",
         "SECONDS"},
        {InRecord | InReport, "stop-after",
         "With --shifts: no fill for this long opens a stop (default 120s): 90, 90s, 5m.", "DURATION"},
        {InRecord, "audit",
         "Keep an audit trail beside the logs and a hash chain over every record file written, for "
         "--verify."},
        {InRecord, "signing-key", "With --audit: sign the chain with the private key in FILE.", "FILE"},
        {InRecord, "operator", "With --audit: the operator's name, in every line of the audit trail.",
         "NAME"},
        {InRecord, "mqtt",
         "Publish status, frames and fill records to an MQTT broker: mqtt://host[:port][/prefix], or "
         "mqtts://... for TLS.",
         "URL"},
        {InRecord, "sparkplug",
         "With --mqtt: publish as Sparkplug B in this group instead of the JSON topics; the machine ID is "
         "the edge node's.",
         "GROUP"},
        {InRecord, "sparkplug-device", "With --sparkplug: the filling machine's device ID (default Filler).",
         "ID"},
        {InRecord, "sparkplug-host",
         "With --sparkplug: wait for this primary host application to be online (its STATE) before the "
         "node is born.",
         "ID"},
        {InRecord, "sparkplug-qos1",
         "With --sparkplug: fill and lot records as NDATA at QoS 1, each acknowledged by the broker, "
         "instead of QoS 0 as Sparkplug B has NDATA (a host subscribed at QoS 1 then sees their seq "
         "out of order after an outage)."},
        {InRecord, "sparkplug-qos0",
         "With --sparkplug: records at QoS 0, as they are without --sparkplug-qos1 (kept for older "
         "scripts)."},
        {InRecord, "sparkplug-deadband",
         "With --sparkplug: send the device's weight only once it moved G grams from the value last sent, "
         "or with any other change (default 0: every change).",
         "G"},
    };
    // The settings of [Publish] that are options too, after --mqtt, each by its one name.
    auto at = std::find_if(rows.begin(), rows.end(), [](const OptionRow& r) { return r.name == u"mqtt"; });
    // Gathered apart and inserted in one go, because changing rows while `at` is in use could
    // invalidate it.
    std::vector<OptionRow> publish;
    // A row without an older name has a null pointer there, which becomes an empty olderName, so
    // modeOptions() registers a single name for it.
    for (const SettingRow<PublishSettings>& r : publishSettingRows())
        publish.push_back({publishRowModes(r.key), settingOption(PublishOptionPrefix, r.key),
                           QString::fromLatin1(r.help), QString::fromLatin1(r.valueName), QString(),
                           r.olderOption ? QString::fromLatin1(r.olderOption) : QString()});
    // Inserting after `at` relies on the table having a "mqtt" row; without one, `at` would be the
    // end and `at + 1` would lie outside the vector.
    rows.insert(at + 1, publish.begin(), publish.end());
    return rows;
}

// The options Qt's application object takes from a window's command line,
// and whether each takes a value.
const std::vector<std::pair<const char*, bool>>& qtOptions()
{
    // The flag decides how many arguments withoutQtOptions() drops. With true, "-style" takes the
    // argument after it along; with a wrong true, an option of this program that follows would
    // vanish, and with a wrong false, the value would be left over as an unexpected argument.
    static const std::vector<std::pair<const char*, bool>> all{
        {"platform", true},        {"platformpluginpath", true},
        {"platformtheme", true},   {"plugin", true},
        {"qwindowgeometry", true}, {"qwindowicon", true},
        {"qwindowtitle", true},    {"style", true},
        {"stylesheet", true},      {"session", true},
        {"display", true},         {"geometry", true},
        {"reverse", false},        {"widgetcount", false},
        {"nograb", false},         {"dograb", false},
        {"sync", false},           {"qmljsdebugger", true}};
    return all;
}

// Gives the table bit of a mode. The switch has no default label, so a compiler that warns about
// unhandled enumerators can point here when a mode is added; until it is handled, such a mode
// would get the window's options.
unsigned bitOf(Mode mode)
{
    switch (mode) {
    case Mode::Fills: return InFills;
    case Mode::Record: return InRecord;
    case Mode::Verify: return InVerify;
    case Mode::NewKey: return InNewKey;
    case Mode::Report: return InReport;
    case Mode::Window: break;
    }
    return InWindow;
}

// Removes what the application object takes for itself, since the parser would refuse those
// options as unknown. From "-platform offscreen --port COM3" the first two go and "--port COM3"
// stays; "--platform=offscreen" is one argument and goes alone. Both one and two dashes are
// matched.
QStringList withoutQtOptions(const QStringList& arguments)
{
    QStringList out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        bool taken = false;
        for (const auto& [name, hasValue] : qtOptions()) {
            const QString n = QString::fromLatin1(name);
            if (a == u'-' + n || a == QStringLiteral("--") + n) {
                taken = true;
                // Steps over the value too. When the value is missing at the end of the line, i
                // passes the size and the loop simply ends.
                i += hasValue ? 1 : 0;
                break;
            }
            // The form with "=" holds for options with a value only; "-reverse=x" is kept and left
            // for the parser to refuse.
            if (hasValue &&
                (a.startsWith(u'-' + n + u'=') || a.startsWith(QStringLiteral("--") + n + u'='))) {
                taken = true;
                break;
            }
        }
        // Index 0 is the program's own name, which the parser expects to find there and does not
        // treat as an option.
        if (!taken || i == 0)
            out << a;
    }
    return out;
}

// Reads an option as a number above 0. An absent option without a default gives an empty text and
// so false. `out` is overwritten even on failure, so callers must give up on false and not go on
// with it. The conversion uses the C locale: "0.92" is read, "0,92" is refused.
bool positiveNumber(const QCommandLineParser& p, const char* name, double& out)
{
    bool ok = false;
    out = p.value(QString::fromLatin1(name)).toDouble(&ok);
    return ok && std::isfinite(out) && out > 0;
}

// Reads an option as an integer from low to high, both included. "1.5" and numbers too large for
// an int fail in toInt(). As above, `out` is changed even when the result is false.
bool wholeNumber(const QCommandLineParser& p, const char* name, int low, int high, int& out)
{
    bool ok = false;
    out = p.value(QString::fromLatin1(name)).toInt(&ok);
    return ok && out >= low && out <= high;
}

// The product, one way for --fills and --record.
QString readProduct(const QCommandLineParser& p, std::optional<Product>& product)
{
    // Among the options found: a mode that does not define one is not asked about it.
    const QStringList found = p.optionNames();
    auto isSet = [&](const char* n) { return found.contains(QString::fromLatin1(n)); };
    // A product file and the single options exclude each other completely, so no product is ever
    // mixed from two sources.
    if (isSet("product-file")) {
        // The product as the window keeps it: the [Lots] section of a
        // Settings.ini (or of a file of its own), read the same way.
        for (const char* name : {"nominal", "product", "ml", "density", "lot-size", "price", "currency",
                                 "rules", "limits", "learn-limits"})
            if (isSet(name))
                return QStringLiteral("--product-file and --%1: the product comes from one or the other")
                    .arg(QString::fromLatin1(name));
        const QString file = p.value(QStringLiteral("product-file"));
        const IniFile ini(file);
        if (!ini.readError().isEmpty())
            return QStringLiteral("--product-file: %1").arg(ini.readError());
        // Problems are looked at before the missing product, so that a product refused for a bad
        // value is reported with that value and not as an absent one.
        QStringList problems;
        product = readProduct(ini, &problems);
        if (!problems.isEmpty())
            return QStringLiteral("--product-file %1: %2").arg(file, problems.join(QStringLiteral("; ")));
        if (!product)
            return QStringLiteral("--product-file %1: no product in its [Lots] section (Nominal=...)")
                .arg(file);
        return {};
    }
    // No --nominal means no product, which is a valid result: `product` stays as it was. The
    // options that only describe a product are refused then, rather than silently ignored.
    if (!isSet("nominal")) {
        for (const char* name :
             {"product", "ml", "density", "lot-size", "price", "currency", "rules", "limits", "learn-limits"})
            if (isSet(name))
                return QStringLiteral("--%1 goes with --nominal").arg(QString::fromLatin1(name));
        return {};
    }
    Product pr;
    // From here on the values go into a local product, which is handed over at the very end; a
    // refusal halfway leaves the caller's product untouched.
    if (!positiveNumber(p, "nominal", pr.nominal) || pr.nominal < SmallestNominal)
        return QStringLiteral("--nominal takes a quantity from %1").arg(SmallestNominal);
    pr.name = isSet("product") ? p.value(QStringLiteral("product")) : QStringLiteral("product");
    // --ml and --density must come together, and the next test compares the two flags to see it:
    // --ml alone gives false against true, --density alone gives true against false, and both
    // cases are refused. With neither or both given, the flags are equal.
    pr.byVolume = isSet("ml");
    // Weights become millilitres only through a density the user states.
    if (isSet("density") != pr.byVolume)
        return pr.byVolume ? QStringLiteral("--ml needs --density G_PER_ML")
                           : QStringLiteral("--density goes with --ml");
    if (pr.byVolume && !positiveNumber(p, "density", pr.density))
        return QStringLiteral("--density takes grams per millilitre above 0");
    if (isSet("price") && !positiveNumber(p, "price", pr.pricePerKg))
        return QStringLiteral("--price takes a price per kg above 0");
    // isCurrencyCode() has the say on the form of the code. Without a price there is no figure the
    // currency could stand beside, so that is checked first.
    if (isSet("currency")) {
        if (!isSet("price"))
            return QStringLiteral("--currency goes with --price");
        pr.currency = p.value(QStringLiteral("currency"));
        if (!isCurrencyCode(pr.currency))
            return QStringLiteral("--currency takes three capital letters, as ISO 4217 writes it (EUR, USD)");
    }
    // Giving a size also switches the rule to counting; without the option the product keeps the
    // rule it starts with.
    if (isSet("lot-size")) {
        pr.rule = Product::LotRule::Count;
        if (!wholeNumber(p, "lot-size", 1, 10000, pr.lotSize))
            return QStringLiteral("--lot-size takes a number of packages from 1 to 10000");
    }
    if (isSet("rules") && !parseRuleSet(p.value(QStringLiteral("rules")), pr.rules))
        return QStringLiteral("--rules takes rule1, western-electric or ewma");
    if (isSet("limits")) {
        // "CENTRE,SIGMA" as a run that learned them printed.
        const QStringList parts = p.value(QStringLiteral("limits")).split(u',');
        bool centreOk = false, sigmaOk = false;
        // value() returns an empty string for a part that is not there, so "500" does not read
        // past the list: its sigma fails to convert. "500.2,1.5" gives centre 500.2 and sigma 1.5,
        // while decimal commas, as in "500,2,1,5", make four parts and are refused by the size
        // test below.
        pr.limits.centre = parts.value(0).toDouble(&centreOk);
        pr.limits.sigma = parts.value(1).toDouble(&sigmaOk);
        if (parts.size() != 2 || !centreOk || !sigmaOk || !std::isfinite(pr.limits.centre) ||
            !std::isfinite(pr.limits.sigma) || pr.limits.sigma <= 0)
            return QStringLiteral("--limits takes CENTRE,SIGMA of one package, sigma above 0");
    }
    if (isSet("learn-limits")) {
        // Limits that are given leave nothing to learn, so the pair is refused instead of one
        // winning quietly.
        if (isSet("limits"))
            return QStringLiteral("--learn-limits and --limits: one or the other");
        if (!wholeNumber(p, "learn-limits", BaselinePackages, 1000000, pr.learnFrom))
            return QStringLiteral("--learn-limits takes a number of packages from %1").arg(BaselinePackages);
    }
    product = pr;
    return {};
}

// Reads what --fills needs beyond the machine and the product, which readMode() has read already.
// The product's presence is checked here through its options, because lot reports need lots and
// lots need a product.
QString readFills(const QCommandLineParser& p, CommandLine& c)
{
    c.files = p.positionalArguments();
    c.allFills = p.isSet(QStringLiteral("all-fills"));
    c.reportFolder = p.value(QStringLiteral("lot-reports"));
    bool ok = false;
    // Always has a text to convert, since the table gives the option a default of 10. Whole grams
    // only: "2.5" fails, 0 is allowed.
    c.tolerance = p.value(QStringLiteral("tolerance")).toLongLong(&ok);
    if (!ok || c.tolerance < 0)
        return QStringLiteral("--tolerance takes grams");
    if (c.files.isEmpty())
        return QStringLiteral("--fills needs one or more CSV log files");
    // Only --fills knows this option: asking the recorder's parser about it would warn.
    if (!c.reportFolder.isEmpty() && !p.isSet(QStringLiteral("nominal")) &&
        !p.isSet(QStringLiteral("product-file")))
        return QStringLiteral("--lot-reports goes with --nominal");
    // Only a folder in the state Ok will do here. The recorder also starts with a full one, as its
    // rows can wait in memory.
    if (!c.reportFolder.isEmpty() && checkOutputFolder(c.reportFolder) != OutputFolderState::Ok)
        return QStringLiteral("--lot-reports: the folder %1 does not exist or cannot be written to")
            .arg(c.reportFolder);
    return {};
}

// The [Publish] settings that are options too, those given, by the checks
// Settings.ini's are read with; `modes` says which of them this mode takes.
QString readPublishRows(const QCommandLineParser& p, PublishSettings& publish, unsigned mode)
{
    // Goes through the same rows that made the options in the table, so a setting added to
    // publishSettingRows() is read here without further code, provided its member has one of the
    // two types handled below.
    for (const SettingRow<PublishSettings>& row : publishSettingRows()) {
        const QString name = settingOption(PublishOptionPrefix, row.key);
        // The mode is tested before isSet(), because this mode's parser does not define the other
        // rows' options and asking it about them would print a warning. An option typed by its
        // older name is found as well: the parser treats both names as one option.
        if (!(publishRowModes(row.key) & mode) || !p.isSet(name))
            continue;
        const QString text = p.value(name);
        // The row's member is a pointer to either an int or a QString of PublishSettings; get_if
        // gives null for the second. The problem text only tells that the number was refused, and
        // the message is worded anew with the option's name and the row's range.
        if (const auto* number = std::get_if<int PublishSettings::*>(&row.member)) {
            if (QString problem = settingRangeProblem(row, text, publish.*(*number)); !problem.isEmpty())
                return QStringLiteral("--%1 takes a whole number from %2 to %3")
                    .arg(name)
                    .arg(row.low)
                    .arg(row.high);
        } else {
            // std::get throws if the row holds a third type of member, so a new type needs a
            // branch of its own above.
            publish.*std::get<QString PublishSettings::*>(row.member) = text;
        }
    }
    return {};
}

// The first of the [Publish] options given that this mode takes, or empty.
QString publishRowGiven(const QCommandLineParser& p, unsigned mode)
{
    // Returns the current name of the option even if the older one was typed. Callers use it to
    // refuse broker options when the broker itself was not given.
    for (const SettingRow<PublishSettings>& row : publishSettingRows())
        if (const QString name = settingOption(PublishOptionPrefix, row.key);
            (publishRowModes(row.key) & mode) && p.isSet(name))
            return name;
    return {};
}

// Fills run.publish from the command line alone when --mqtt is given; readRecordSettings() leaves
// it untouched in that case, so no key of the file's broker gets mixed in. Without --mqtt it
// changes nothing, and what the settings gave stands. It runs last in readRecord() since it needs
// the final machine ID.
QString readPublishing(const QCommandLineParser& p, CommandLine& c)
{
    auto value = [&](const char* name) { return p.value(QString::fromLatin1(name)); };
    auto isSet = [&](const char* n) { return p.isSet(QString::fromLatin1(n)); };
    PublishSettings& publish = c.run.publish;
    // The detail options are refused here even when the settings file publishes: they refine the
    // broker of --mqtt, not the one in the file.
    if (!isSet("mqtt")) {
        if (const QString name = publishRowGiven(p, InRecord); !name.isEmpty())
            return QStringLiteral("--%1 goes with --mqtt").arg(name);
        for (const char* name : {"sparkplug", "sparkplug-device", "sparkplug-host", "sparkplug-qos0",
                                 "sparkplug-qos1", "sparkplug-deadband"})
            if (isSet(name))
                return QStringLiteral("--%1 goes with --mqtt").arg(QString::fromLatin1(name));
        return {};
    }
    publish.enabled = true;
    publish.machine = c.run.machine;
    // The rows are read before the URL, so whatever parseBrokerUrl() sets in the same structure
    // has the last word over them.
    if (QString problem = readPublishRows(p, publish, InRecord); !problem.isEmpty())
        return problem;
    QString problem;
    if (!parseBrokerUrl(value("mqtt"), publish, problem))
        return QStringLiteral("--mqtt: %1").arg(problem);
    if (c.run.machine.isEmpty())
        return QStringLiteral("--mqtt needs --machine ID");
    // A CA file or a client certificate turns TLS on even when the URL did not ask for it. Nothing
    // here turns it off again.
    if (!publish.caFile.isEmpty() || !publish.certFile.isEmpty())
        publish.tls = true;
    for (const char* name :
         {"sparkplug-device", "sparkplug-host", "sparkplug-qos0", "sparkplug-qos1", "sparkplug-deadband"})
        if (isSet(name) && !isSet("sparkplug"))
            return QStringLiteral("--%1 goes with --sparkplug").arg(QString::fromLatin1(name));
    if (isSet("sparkplug")) {
        // Sparkplug B topics start at "spBv1.0/": a prefix would have no place.
        if (!publish.prefix.isEmpty())
            return QStringLiteral("--sparkplug: give the broker without a topic prefix");
        publish.sparkplug = true;
        publish.sparkplugGroup = value("sparkplug");
        // Set only when given, so that the device's default name survives.
        if (isSet("sparkplug-device"))
            publish.sparkplugDevice = value("sparkplug-device");
        // Empty both when the option is absent and when it was given as an empty text; the test at
        // the end of this block tells the two apart by isSet() and refuses the second.
        publish.sparkplugHost = value("sparkplug-host");
        if (isSet("sparkplug-qos0") && isSet("sparkplug-qos1"))
            return QStringLiteral("--sparkplug-qos0 and --sparkplug-qos1 exclude each other");
        // QoS 0 is what Sparkplug records get anyway, so --sparkplug-qos0 changes nothing beyond
        // excluding its opposite.
        publish.recordQos = isSet("sparkplug-qos1") ? 1 : 0;
        if (isSet("sparkplug-deadband")) {
            bool ok = false;
            const int g = value("sparkplug-deadband").toInt(&ok);
            if (!ok || g < 0 || g > 100000)
                return QStringLiteral("--sparkplug-deadband: not a whole number of grams from 0 to 100000");
            publish.sparkplugDeadband = g;
        }
        if (isSet("sparkplug-host") && publish.sparkplugHost.isEmpty())
            return QStringLiteral("the Sparkplug primary host ID is empty");
    }
    // The last check looks at the settings as a whole, which is why it waits until each field has
    // its final value.
    return publish.problem();
}

// Reads the shift plan and the options that go with it. With dayWithoutShifts, as --report calls
// it, the plan is made even without --shifts: the breaks, the ideal cycle and the stop time then
// work on their own, and an empty list of shifts is accepted. The recorder calls it without, so
// there a missing --shifts leaves `shifts` as the settings made it.
QString readShifts(const QCommandLineParser& p, ShiftSettings& shifts, bool dayWithoutShifts = false)
{
    auto isSet = [&](const char* n) { return p.isSet(QString::fromLatin1(n)); };
    if (!isSet("shifts") && !dayWithoutShifts) {
        for (const char* name : {"breaks", "ideal-cycle", "stop-after"})
            if (isSet(name))
                return QStringLiteral("--%1 goes with --shifts").arg(QString::fromLatin1(name));
        return {};
    }
    QString problem;
    // Shifts and breaks are parsed together, so one message has to name both options. Either text
    // may be empty when its option is absent.
    const std::optional<ShiftPlan> plan =
        ShiftPlan::parse(p.value(QStringLiteral("shifts")), p.value(QStringLiteral("breaks")), &problem);
    if (!plan)
        return QStringLiteral("--shifts or --breaks: %1").arg(problem);
    // An empty plan is fine for a report without --shifts, but --shifts with an empty text is a
    // mistake.
    if (plan->shifts.empty() && isSet("shifts"))
        return QStringLiteral("--shifts takes at least one start, as 06:00");
    shifts.enabled = true;
    shifts.plan = *plan;
    if (isSet("ideal-cycle")) {
        double seconds = 0;
        if (!positiveNumber(p, "ideal-cycle", seconds) || seconds > 86400)
            return QStringLiteral("--ideal-cycle takes seconds above 0");
        // Adding 0.5 before the cut to a whole number rounds to the nearest millisecond: 1.2346 s
        // is 1234.6 ms, plus 0.5 is 1235.1, and 1235 is kept.
        shifts.idealCycleMs = qint64(seconds * 1000 + 0.5);
    }
    if (isSet("stop-after")) {
        shifts.stopAfterMs = durationMs(p.value(QStringLiteral("stop-after")));
        // The -1 of durationMs() lies below 1000 too, so a malformed duration and one out of range
        // get the same message.
        if (shifts.stopAfterMs < 1000 || shifts.stopAfterMs > 24 * 3600 * 1000)
            return QStringLiteral("--stop-after takes a duration from 1s to 24h: 90, 90s, 5m");
    }
    return {};
}

// Sets up the audit from the options. Without --audit it leaves the settings file's audit alone
// and refuses the options that belong to it, so a key or an operator's name cannot be changed on
// top of the file's audit.
QString readAudit(const QCommandLineParser& p, AuditSettings& audit)
{
    auto isSet = [&](const char* n) { return p.isSet(QString::fromLatin1(n)); };
    if (!isSet("audit")) {
        for (const char* name : {"signing-key", "operator"})
            if (isSet(name))
                return QStringLiteral("--%1 goes with --audit").arg(QString::fromLatin1(name));
        return {};
    }
    audit.enabled = true;
    audit.program = QStringLiteral("ambrel-logger --record " AMBREL_VERSION);
    audit.operatorName = p.value(QStringLiteral("operator")).trimmed();
    audit.signingKeyFile = p.value(QStringLiteral("signing-key"));
    // A key that cannot serve is refused now, not after the first frames.
    if (!audit.signingKeyFile.isEmpty()) {
        try {
            // Called for its checks only: the key read is dropped, and the recorder gets just the
            // path. A failure arrives as an AppError and becomes the option's problem.
            readSigningKey(audit.signingKeyFile);
        } catch (const AppError& e) {
            return QStringLiteral("--signing-key: %1").arg(e.message());
        }
    }
    return {};
}

// What --settings FILE gives the recorder where no option says otherwise;
// the options are read after it and win.
QString readRecordSettings(const QCommandLineParser& p, CommandLine& c)
{
    // The test used throughout here is whether the option was given, not whether a value is there:
    // --every, for one, has its default in log.every before this runs. Whole sections give way at
    // once, so --shifts replaces the file's [Shifts] and not single keys of it.
    auto isSet = [&](const char* n) { return p.isSet(QString::fromLatin1(n)); };
    const QString file = p.value(QStringLiteral("settings"));
    // A file named and not there is a mistake, not a first start.
    if (!QFileInfo::exists(file))
        return QStringLiteral("--settings %1: there is no such file").arg(file);
    const IniFile ini(file);
    if (!ini.readError().isEmpty())
        return QStringLiteral("--settings %1: %2").arg(file, ini.readError());
    // Unlike the option readers, this one collects its problems and reports them together, so that
    // a file with several mistakes can be corrected in one go.
    QStringList problems;
    const QString settings = QStringLiteral("Settings");
    // readText() reports a bad entry by throwing, unlike the readers below, which add to the list.
    // A throw at the port skips the folder too, but the rest of the file is still read.
    try {
        if (!isSet("port"))
            c.port = ini.readText(settings, "InterfacePort", "");
        // An empty path keeps the current directory that readRecord() has set.
        if (!isSet("out"))
            if (const QString folder = ini.readText(settings, "OutputPath", ""); !folder.isEmpty())
                c.run.log.folder = folder;
    } catch (const SettingsError& e) {
        problems << e.message();
    }
    // Whatever the key's name suggests, the value goes into log.every, the number of rows between
    // two writes. The fallback is the value already there, the option's default of 100.
    if (!isSet("every"))
        c.run.log.every = readIntOr(ini, settings, "SaveEveryXMs", c.run.log.every, 1, 999999, &problems);
    // Read even when --mqtt is given or the file does not publish, because the machine's ID is
    // kept in this section and serves the recorder in either case.
    const PublishSettings publish = readPublishSettings(ini, &problems);
    if (!isSet("machine") && !publish.machine.isEmpty()) {
        c.run.machine = publish.machine;
        if (QString problem = machineIdProblem(c.run.machine); !problem.isEmpty())
            problems << problem;
    }
    // readMode() has read the product options by now, so a product already there wins. The option
    // tests stand beside it so that the file's product is not even looked at then.
    if (!c.run.product && !isSet("nominal") && !isSet("product-file"))
        c.run.product = readProduct(ini, &problems);
    if (!isSet("shifts"))
        c.run.shifts = readShiftSettings(ini, &problems);
    if (!isSet("audit")) {
        c.run.audit = readAuditSettings(ini, &problems);
        if (c.run.audit.enabled) {
            // The name of the program is not a setting; it says which mode writes the trail, just
            // as readAudit() sets it for --audit.
            c.run.audit.program = QStringLiteral("ambrel-logger --record " AMBREL_VERSION);
            if (!c.run.audit.signingKeyFile.isEmpty()) {
                try {
                    // Tries the key at once for the same reason as readAudit(), but adds to the
                    // list instead of returning.
                    readSigningKey(c.run.audit.signingKeyFile);
                } catch (const AppError& e) {
                    problems << QStringLiteral("the signing key: %1").arg(e.message());
                }
            }
        }
    }
    // The file's broker counts only when the file enables it and --mqtt does not replace it.
    if (!isSet("mqtt") && publish.enabled) {
        c.run.publish = publish;
        // --machine may have overruled the ID in the file, so the final one is copied in before
        // problem() checks the whole.
        c.run.publish.machine = c.run.machine;
        if (c.run.machine.isEmpty())
            problems << QStringLiteral("publishing needs the machine's ID (Machine= in [Publish])");
        else if (const QString problem = c.run.publish.problem(); !problem.isEmpty())
            problems << problem;
    }
    if (!problems.isEmpty())
        return QStringLiteral("--settings %1: %2").arg(file, problems.join(QStringLiteral("; ")));
    return {};
}

// Puts the recorder's run together: defaults first, then the settings file, then the options on
// top. It is called after readMode() has set the machine and the product, which the settings
// reader looks at before it fills either.
QString readRecord(const QCommandLineParser& p, CommandLine& c)
{
    LogSettings& log = c.run.log;
    log.enabled = true;
    log.folder = QDir::currentPath();
    // Comes before the settings because the file's reader uses log.every as its fallback. The
    // table's default makes this work without the option.
    if (!wholeNumber(p, "every", 1, 999999, log.every))
        return QStringLiteral("--every takes a number of rows from 1");
    if (p.isSet(QStringLiteral("settings")))
        if (QString problem = readRecordSettings(p, c); !problem.isEmpty())
            return problem;
    // Needed for runs without a settings file as well; with one, the file's port was left aside
    // already, since the option was given.
    if (p.isSet(QStringLiteral("port")))
        c.port = p.value(QStringLiteral("port"));
    if (p.isSet(QStringLiteral("out")))
        log.folder = p.value(QStringLiteral("out"));
    // 0 stands for an absent --for and -1 for a text that durationMs() refused, which is turned
    // into a problem just below.
    c.limitMs = p.isSet(QStringLiteral("for")) ? durationMs(p.value(QStringLiteral("for"))) : 0;
    // Checked only now, when both sources of a port, the file and the option, have had their turn.
    if (c.port.isEmpty())
        return QStringLiteral("--port NAME is needed");
    if (c.limitMs < 0)
        return QStringLiteral("--for takes a duration up to ten years: 90, 90s, 15m, 8h");
    if (p.isSet(QStringLiteral("silent-after"))) {
        // -1 for a malformed text falls under the lower limit, so one test covers it. "5" means
        // 5000 ms.
        c.run.silenceMs = durationMs(p.value(QStringLiteral("silent-after")));
        if (c.run.silenceMs < 1000 || c.run.silenceMs > 24 * 3600 * 1000)
            return QStringLiteral("--silent-after takes a duration from 1s to 24h: 5, 5s, 2m");
    }
    // A full disk is no reason not to start: the rows wait in memory until
    // there is room, as they do when it fills while recording.
    const OutputFolderState folder = checkOutputFolder(log.folder);
    // Kept for the caller, since the run is accepted with a full folder and no problem text tells
    // of it.
    c.folderFull = folder == OutputFolderState::Full;
    if (folder != OutputFolderState::Ok && folder != OutputFolderState::Full)
        return QStringLiteral("the output folder %1 does not exist or cannot be written to").arg(log.folder);
    // The recorder takes no bare arguments. "--record COM3" without --port is refused earlier for
    // the missing port, while "--record --port COM3 extra" ends here.
    if (!p.positionalArguments().isEmpty())
        return QStringLiteral("unexpected: %1").arg(p.positionalArguments().join(u' '));
    // Each leaves what the settings gave unless its own option is there.
    if (QString problem = readAudit(p, c.run.audit); !problem.isEmpty())
        return problem;
    if (QString problem = readShifts(p, c.run.shifts); !problem.isEmpty())
        return problem;
    return readPublishing(p, c);
}

// "2027-01-01T06:00", "2027-01-01 06:00:30" or a day, "2027-01-01", in local time.
std::optional<qint64> localTime(const QString& text)
{
    const QString t = text.trimmed();
    // The blank between day and time is turned into the T of the ISO form, on a copy because
    // replace() works in place: "2027-01-01 06:00:30" becomes "2027-01-01T06:00:30".
    QDateTime at = QDateTime::fromString(QString(t).replace(u' ', u'T'), Qt::ISODate);
    if (!at.isValid()) {
        const QDate day = QDate::fromString(t, Qt::ISODate);
        if (!day.isValid())
            return std::nullopt;
        // startOfDay() gives the first moment the local day has, usually 00:00 but later where a
        // clock change skips midnight.
        at = day.startOfDay();
    }
    return at.toMSecsSinceEpoch();
}

// Reads the files, the time window and the shifts for --report. Both ends of the window are
// optional, and one that was not given stays without a value rather than becoming 0, which would
// be a real time.
QString readReport(const QCommandLineParser& p, CommandLine& c)
{
    c.files = p.positionalArguments();
    if (c.files.isEmpty())
        return QStringLiteral("--report needs one or more CSV log files");
    for (const char* name : {"from", "to"}) {
        const QString n = QString::fromLatin1(name);
        if (!p.isSet(n))
            continue;
        const std::optional<qint64> at = localTime(p.value(n));
        if (!at)
            return QStringLiteral("--%1 takes a local time, as 2027-01-01T06:00, or a day").arg(n);
        (n == u"from" ? c.reportFromMs : c.reportToMs) = at;
    }
    // The end is exclusive, so equal times would leave no rows at all and are refused along with
    // reversed ones.
    if (c.reportFromMs && c.reportToMs && *c.reportToMs <= *c.reportFromMs)
        return QStringLiteral("--to comes after --from");
    c.reportShift = p.value(QStringLiteral("shift"));
    // The true lets a report run without --shifts, each day then being one period.
    return readShifts(p, c.run.shifts, true);
}

// Reads --verify: one folder, an optional key and an optional broker. The key is loaded here, so a
// bad one is refused before any record is checked.
QString readVerify(const QCommandLineParser& p, CommandLine& c)
{
    const QStringList folders = p.positionalArguments();
    if (folders.size() != 1)
        return QStringLiteral("--verify takes one folder");
    c.verifyFolder = folders.front();
    // False for a path that does not exist as well as for one that names a file.
    if (!QFileInfo(c.verifyFolder).isDir())
        return QStringLiteral("--verify: %1 is not a folder").arg(c.verifyFolder);
    if (p.isSet(QStringLiteral("public-key"))) {
        try {
            c.publicKey = readPublicKey(p.value(QStringLiteral("public-key")));
        } catch (const AppError& e) {
            return QStringLiteral("--public-key: %1").arg(e.message());
        }
    }
    if (!p.isSet(QStringLiteral("broker"))) {
        // The login options are defined for this mode but mean nothing without a broker, so they
        // are refused instead of ignored.
        if (const QString name = publishRowGiven(p, InVerify); !name.isEmpty())
            return QStringLiteral("--%1 goes with --broker").arg(name);
        return {};
    }
    // Filled locally and copied to verifyBroker only once everything has passed, so a refused
    // command line leaves no half-read broker behind.
    PublishSettings broker;
    QString problem;
    if (!parseBrokerUrl(p.value(QStringLiteral("broker")), broker, problem))
        return QStringLiteral("--broker: %1").arg(problem);
    // Here the rows come after the URL, so a login option wins over what the URL set for the same
    // field.
    if (QString rows = readPublishRows(p, broker, InVerify); !rows.isEmpty())
        return rows;
    // As for --mqtt, a CA file or a certificate implies TLS, and TLS already asked for stays on.
    broker.tls = broker.tls || !broker.caFile.isEmpty() || !broker.certFile.isEmpty();
    c.verifyBroker = broker;
    return {};
}

// Checks the name of the key file without creating anything; an existing file of any kind is
// refused, so a private key in use cannot be lost to a repeated command.
QString readNewKey(const QCommandLineParser& p, CommandLine& c)
{
    c.newKeyFile = p.value(QStringLiteral("new-signing-key"));
    if (c.newKeyFile.isEmpty())
        return QStringLiteral("--new-signing-key takes the file to make");
    if (QFileInfo::exists(c.newKeyFile))
        return QStringLiteral("--new-signing-key: %1 is there already; a key is never written over")
            .arg(c.newKeyFile);
    if (!p.positionalArguments().isEmpty())
        return QStringLiteral("unexpected: %1").arg(p.positionalArguments().join(u' '));
    return {};
}

// Hands the parsed options to the reader of the mode. Verify, NewKey and Window return early
// because their parsers define neither the machine nor the product options read further down.
// Those two are shared by the other three modes and must be read before the mode's own reader
// runs.
QString readMode(const QCommandLineParser& p, CommandLine& c)
{
    if (c.mode == Mode::Verify)
        return readVerify(p, c);
    if (c.mode == Mode::NewKey)
        return readNewKey(p, c);
    if (c.mode == Mode::Window) {
        if (!p.positionalArguments().isEmpty())
            return QStringLiteral("unexpected: %1").arg(p.positionalArguments().join(u' '));
        c.port = p.value(QStringLiteral("port"));
        return {};
    }
    // Taken as it is, empty when not given. The check depends on isSet(), so leaving the option
    // out is fine while an ID given as an empty text still goes to machineIdProblem().
    c.run.machine = p.value(QStringLiteral("machine"));
    if (p.isSet(QStringLiteral("machine")))
        if (QString problem = machineIdProblem(c.run.machine); !problem.isEmpty())
            return problem;
    if (QString problem = readProduct(p, c.run.product); !problem.isEmpty())
        return problem;
    if (c.mode == Mode::Report)
        return readReport(p, c);
    return c.mode == Mode::Fills ? readFills(p, c) : readRecord(p, c);
}

// Finds the mode before any parser exists, since the mode decides which options the parser knows.
// The first mode option on the line wins: with "--verify logs --record" it is Verify, and the
// parser for that mode then refuses --record as unknown. mid(1) leaves out the program's name.
Mode modeOf(const QStringList& arguments)
{
    for (const QString& a : arguments.mid(1)) {
        if (a == u"--fills" || a == u"-fills")
            return Mode::Fills;
        if (a == u"--record" || a == u"-record")
            return Mode::Record;
        if (a == u"--report" || a == u"-report")
            return Mode::Report;
        if (a == u"--verify" || a == u"-verify")
            return Mode::Verify;
        // The only mode option with a value, so the form with "=" has to be recognised too.
        if (a == u"--new-signing-key" || a == u"-new-signing-key" || a.startsWith(u"--new-signing-key="))
            return Mode::NewKey;
    }
    return Mode::Window;
}

void describe(QCommandLineParser& parser, Mode mode)
{
    // Indexed by the number of the mode, so the texts must stand in the order of Mode's
    // enumerators, and a new mode needs its text at the matching place; otherwise the index picks
    // the wrong one or runs past the end.
    static const char* const about[] = {
        "Data logger and remote panel for the Ambrel filling machine.",
        "Reads saved CSV logs: their fills with statistics, or with --nominal the lots under the average "
        "quantity rules. Exit codes: 0 done, 1 a file that is not a log of this program, 2 bad arguments, "
        "4 a lot fails, 5 done with damaged lines skipped (each named on standard error).",
        "Records the filling machine's status frames to CSV files, without a window. The port is opened "
        "again whenever it fails. SIGINT and SIGTERM save the rows held and end it (exit 0); a second "
        "signal ends it at once. Exit codes: 0 done, 2 bad arguments, 3 the port never opened.",
        "Checks the record files of a folder against the hash chains recorded beside them with --audit, "
        "and the chains themselves. Exit codes: 0 all intact, 1 a problem (each named with its file and "
        "line), 2 bad arguments.",
        "Makes an Ed25519 key pair to sign the chains of --audit with. Keep the private key off the "
        "operator's account; give the public key to --verify.",
        "Reads saved CSV logs: each shift's time in every state, its stops, fills and OEE with its factors, "
        "as lines of shifts.csv, each as soon as the logs have it. Without --shifts a day is one period. "
        "Exit codes: 0 done, 1 a file that is not a log of this program, 2 bad arguments, 5 done with "
        "damaged lines skipped (each named on standard error)."};
    parser.setApplicationDescription(QString::fromLatin1(about[int(mode)]));
    // Makes "-port" mean "--port" instead of the bundled letters p, o, r and t. modeOf() accepts
    // single dashes to match.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions(modeOptions(mode));
    if (mode == Mode::Fills || mode == Mode::Report)
        parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("CSV log files."),
                                     QStringLiteral("FILE..."));
    if (mode == Mode::Verify)
        parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("The folder of the records."));
}

} // namespace

// Turns the table rows of one mode into parser options. An older name is registered as a second
// name of the same option, so isSet() and value() find it under the current one, and the readers
// need not know about it.
QList<QCommandLineOption> modeOptions(Mode mode)
{
    QList<QCommandLineOption> out;
    for (const OptionRow& r : optionTable())
        if (r.modes & bitOf(mode)) {
            out << QCommandLineOption(r.olderName.isEmpty() ? QStringList{r.name}
                                                            : QStringList{r.name, r.olderName},
                                      r.description, r.value, r.byDefault);
        }
    return out;
}

QString helpText(Mode mode)
{
    // A parser of its own, described but never given arguments, so the help for a mode can be had
    // without a command line.
    QCommandLineParser parser;
    describe(parser, mode);
    return parser.helpText();
}

namespace {

// Lists the spellings by hand because a help option swallowed as another option's value never
// reaches the parser's own help handling.
bool isHelp(const QString& a)
{
    return a == u"--help" || a == u"-help" || a == u"-h" || a == u"-?" || a == u"--help-all";
}

// An option that takes a path never takes the next option as one: a file named
// "--help" made by "--new-signing-key --help" is a key written where nobody
// looks. A name meant to begin with a dash is given as ./-name.
QString dashedPathProblem(const QCommandLineParser& p, Mode mode, bool& help)
{
    // Uses the table to find the path options of the mode, so a new one is covered as soon as its
    // value is named FILE or FOLDER. The port is added by name, as its value is called NAME.
    for (const OptionRow& r : optionTable()) {
        if (!(r.modes & bitOf(mode)) || r.value.isEmpty())
            continue;
        const QString& kind = r.value;
        if (kind != u"FILE" && kind != u"FOLDER" && r.name != u"port")
            continue;
        const QString& name = r.name;
        if (!p.isSet(name))
            continue;
        // An option may be given more than once, and value() would show the last one only; each
        // value is checked.
        for (const QString& v : p.values(name)) {
            if (!v.startsWith(u'-'))
                continue;
            if (isHelp(v)) {
                // The user wanted the help, so this is noted rather than refused. The search goes
                // on, and another value with a dash still returns a problem, which
                // parseCommandLine() puts before the help.
                help = true;
                continue;
            }
            // For "--out -x" this reads: --out takes a folder, not "-x", with ./-x as the way to
            // write it. The three texts go into one arg() call, which replaces them in a single
            // pass, so a "%1" inside the user's value is left as it is.
            return QStringLiteral("--%1 takes a %2, not \"%3\" (a name that begins with - is given as ./%3)")
                .arg(name,
                     kind == u"FOLDER" ? QStringLiteral("folder")
                     : kind == u"FILE" ? QStringLiteral("file name")
                                       : QStringLiteral("port name"),
                     v);
        }
    }
    return {};
}

} // namespace

// Tells why a window could not open, or returns an empty text when there is a display or a
// platform was chosen explicitly. The environment is a parameter, so the answer depends on nothing
// but the two arguments. The platform option is searched for by hand because it belongs to Qt and
// not to the option table.
QString noDisplayProblem(const QStringList& arguments, const QProcessEnvironment& environment)
{
    const bool platformGiven = std::any_of(arguments.begin(), arguments.end(), [](const QString& a) {
        return a == u"-platform" || a == u"--platform" || a.startsWith(u"-platform=") ||
               a.startsWith(u"--platform=");
    });
    // A variable that is set but empty counts as missing. One of the three is enough.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!environment.value(QString::fromLatin1(name)).isEmpty())
            return {};
    if (platformGiven)
        return {};
    return QStringLiteral(
        "No display was found (neither DISPLAY nor WAYLAND_DISPLAY is set): the window needs "
        "one. To record without a window: ambrel-logger --record --port PORT (--record --help "
        "lists its options).");
}

// The entry point for a command line. It prints nothing and does not end the program: a failure
// comes back as `problem`, with help and version as flags for the caller to act on.
CommandLine parseCommandLine(const QStringList& arguments)
{
    CommandLine c;
    c.mode = modeOf(arguments);
    QCommandLineParser parser;
    describe(parser, c.mode);
    // parse() is used because it only reports an error, where process() would print it and exit.
    // Qt's own options are taken out for the window alone; in the other modes they are refused as
    // unknown.
    if (!parser.parse(c.mode == Mode::Window ? withoutQtOptions(arguments) : arguments)) {
        c.problem = parser.errorText();
        return c;
    }
    // Runs before the help flag is settled, as it may find a help option that was taken for a
    // path: "--new-signing-key --help" ends up as help and makes no file.
    bool helpAsValue = false;
    if (QString problem = dashedPathProblem(parser, c.mode, helpAsValue); !problem.isEmpty()) {
        c.problem = problem;
        return c;
    }
    c.help = helpAsValue || parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"));
    c.version = parser.isSet(QStringLiteral("version"));
    // With help or version asked for, the rest is not read, so "--record --help" is not refused
    // for its missing port.
    if (!c.help && !c.version)
        c.problem = readMode(parser, c);
    return c;
}

} // namespace ambrel

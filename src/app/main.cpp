#include "AppIcon.h"
#include "base/TerminationSignals.h"
#include "fill/FillReport.h"
#include "fill/LogAnalysis.h"
#include "lot/LotCommand.h"
#include "lot/LotReport.h"
#include "recorder/Recorder.h"
#include "ui/AppWindows.h"
#include "ui/UnitMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLineEdit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace {

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral("Data logger and remote panel for the Ambrel filling machine"));
    parser.addHelpOption();
    parser.addVersionOption();
}

const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Serial port to put in the port field."),
                                    QStringLiteral("NAME"));
const QCommandLineOption fillsOption(QStringLiteral("fills"),
                                     QStringLiteral("Print the fills in the CSV log files given, with their "
                                                    "statistics, as CSV on standard output; no window opens."));
const QCommandLineOption recordOption(QStringLiteral("record"),
                                      QStringLiteral("Record to CSV files without a window; ambrel-logger --record "
                                                     "--help lists its options."));
const QCommandLineOption toleranceOption(QStringLiteral("tolerance"),
                                         QStringLiteral("With --fills: grams a fill may miss its target by "
                                                        "before it counts as under- or overfilled (default 10)."),
                                         QStringLiteral("GRAMS"), QStringLiteral("10"));
const QCommandLineOption nominalOption(
    QStringLiteral("nominal"),
    QStringLiteral(
        "With --fills: the nominal quantity on the label; prints the lots and their verdicts under "
        "the average quantity rules instead of the fills (exit code 4 when a lot fails)."),
    QStringLiteral("QUANTITY"));
const QCommandLineOption productOption(QStringLiteral("product"),
                                       QStringLiteral("With --nominal: the product's name."),
                                       QStringLiteral("NAME"));
const QCommandLineOption mlOption(QStringLiteral("ml"),
                                  QStringLiteral("With --nominal: the quantity is declared in millilitres; "
                                                 "weights are divided by --density."));
const QCommandLineOption densityOption(QStringLiteral("density"),
                                       QStringLiteral("With --ml: grams per millilitre."),
                                       QStringLiteral("G_PER_ML"), QStringLiteral("1"));
const QCommandLineOption
    lotSizeOption(QStringLiteral("lot-size"),
                  QStringLiteral("With --nominal: lots of N packages (at most 10000) instead "
                                 "of one an hour."),
                  QStringLiteral("N"));
const QCommandLineOption
    priceOption(QStringLiteral("price"),
                QStringLiteral("With --nominal: the product's price per kg, for the give-away."),
                QStringLiteral("PER_KG"));
const QCommandLineOption
    reportsOption(QStringLiteral("lot-reports"),
                  QStringLiteral("With --nominal: writes a PDF report of each lot into FOLDER."),
                  QStringLiteral("FOLDER"));
const QCommandLineOption
    allFillsOption(QStringLiteral("all-fills"),
                   QStringLiteral("With --fills: score every fill, not only the auto fills "
                                  "that reached the limit."));

void addOptions(QCommandLineParser& parser)
{
    parser.addOption(portOption);
    parser.addOption(fillsOption);
    parser.addOption(recordOption);
    parser.addOption(toleranceOption);
    parser.addOption(allFillsOption);
    for (const QCommandLineOption& o :
         {nominalOption, productOption, mlOption, densityOption, lotSizeOption, priceOption, reportsOption})
        parser.addOption(o);
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("With --fills: CSV log files."), QStringLiteral("[FILE...]"));
}

// Names the program and parses its options; --help and --version are
// answered here and end the program.
void parseOptions(const QCoreApplication& app, QCommandLineParser& parser)
{
    QCoreApplication::setApplicationName(QStringLiteral("Ambrel-Data-logger"));
    QCoreApplication::setApplicationVersion(QStringLiteral(AMBREL_VERSION));
    describe(parser);
    addOptions(parser);
    parser.process(app);
}

// The lots of saved logs under the average quantity rules.
int printLots(const QCommandLineParser& parser)
{
    ambrel::LotCommand command;
    command.files = parser.positionalArguments();
    bool ok = true;
    auto number = [&](const QCommandLineOption& o, double fallback) {
        if (!parser.isSet(o))
            return fallback;
        bool good = false;
        const double v = parser.value(o).toDouble(&good);
        ok = ok && good && v > 0;
        return v;
    };
    ambrel::Product& p = command.product;
    p.name = parser.isSet(productOption) ? parser.value(productOption) : QStringLiteral("product");
    p.nominal = number(nominalOption, 0);
    p.byVolume = parser.isSet(mlOption);
    p.density = number(densityOption, 1);
    p.pricePerKg = number(priceOption, 0);
    if (parser.isSet(lotSizeOption)) {
        p.rule = ambrel::Product::LotRule::Count;
        p.lotSize = int(number(lotSizeOption, 10000));
        ok = ok && p.lotSize >= 1 && p.lotSize <= 10000;
    }
    command.reportFolder = parser.value(reportsOption);
    if (!ok || command.files.isEmpty()) {
        std::fprintf(stderr, "%s\n",
                     command.files.isEmpty() ? "--fills needs one or more CSV log files"
                                             : "--nominal, --density, --price and --lot-size take "
                                               "numbers above 0 (--lot-size at most 10000)");
        return 2;
    }
    try {
        return ambrel::printLots(command, stdout, stderr);
    } catch (const ambrel::AppError& e) { // a file that is not a log, a report that cannot be written
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
}

// The fill report of saved logs, without a display.
int printFills(int argc, char* argv[])
{
    bool reports = false;
    for (int i = 1; i < argc; ++i)
        reports = reports || std::strncmp(argv[i], "--lot-reports", 13) == 0;
    const std::unique_ptr<QCoreApplication> app = ambrel::headlessApplication(argc, argv, reports);
    QCommandLineParser parser;
    parseOptions(*app, parser);
    if (parser.isSet(nominalOption))
        return printLots(parser);
    bool ok = false;
    const qint64 tolerance = parser.value(toleranceOption).toLongLong(&ok);
    if (!ok || tolerance < 0 || parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "%s\n",
                     ok && tolerance >= 0 ? "--fills needs one or more CSV log files" : "--tolerance takes grams");
        return 2;
    }
    const ambrel::FillScoring scoring{tolerance, parser.isSet(allFillsOption)};
    auto write = [](const QByteArray& text) {
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    };
    try {
        // Each record is written as it is found: logs of any size and number
        // are read in bounded memory.
        // The caption line comes with the first record, so that a file
        // refused at its first line leaves nothing on standard output.
        QStringList warnings;
        ambrel::FillStats stats;
        bool begun = false;
        auto begin = [&] {
            if (!std::exchange(begun, true))
                write(ambrel::fillCsvHeader());
        };
        ambrel::readFillsInLogs(
            parser.positionalArguments(),
            [&](const ambrel::FillRecord& r) {
                begin();
                write(ambrel::fillCsvLine(r, scoring));
                stats.add(r, scoring.tolerance, scoring.scoreAll);
            },
            {}, &warnings);
        begin();
        write(ambrel::fillCsvStatistics(stats, scoring));
        for (const QString& w : warnings)
            std::fprintf(stderr, "warning: %s\n", qPrintable(w));
    } catch (const ambrel::AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// --help and --version, answered without a display: QApplication needs one
// before it parses anything.
int answerWithoutWindow(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parseOptions(app, parser);
    return 0;
}

bool asks(const char* arg, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (std::strcmp(arg, name) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // Without a display: the analysis of saved logs, the recorder, help and version.
    for (int i = 1; i < argc; ++i) {
        if (asks(argv[i], {"--fills", "-fills"}))
            return printFills(argc, argv);
        if (asks(argv[i], {"--record", "-record"}))
            return runRecorder(argc, argv);
    }
    for (int i = 1; i < argc; ++i)
        if (asks(argv[i], {"--help", "-help", "-h", "-?", "--help-all", "--version", "-version", "-v"}))
            return answerWithoutWindow(argc, argv);

    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("io.github.ambrel.DataLogger"));
    QApplication::setWindowIcon(appIcon());
    // The program ends when its main window closes, not when the last window does.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parseOptions(app, parser);

    ambrel::AppWindows windows;
    if (parser.isSet(portOption))
        windows.main->EditPort->setText(parser.value(portOption));
    ambrel::TerminationSignals termination([&](int) { windows.main->shutDown(); });
    windows.main->show();
    return app.exec();
}

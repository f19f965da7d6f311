#include "AppIcon.h"
#include "cli/CommandLine.h"
#include "fill/FillReport.h"
#include "fill/LogAnalysis.h"
#include "integrity/Crypto.h"
#include "integrity/Verify.h"
#include "lot/LotCommand.h"
#include "lot/LotReport.h"
#include "platform/TerminationSignals.h"
#include "publish/MqttPublisher.h"
#include "recorder/Recorder.h"
#include "shiftfiles/ShiftReport.h"
#include "ui/AppWindows.h"
#include "ui/main/UnitMain.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <cstdio>
#include <memory>
#include <utility>

using ambrel::CommandLine;

// --fills done, with damaged lines in the middle of a log skipped.
constexpr int DamagedLines = 5;

namespace {

QString programName(CommandLine::Mode mode)
{
    return mode == CommandLine::Mode::Window || mode == CommandLine::Mode::Fills
               ? QStringLiteral("Ambrel-Data-logger")
               : QStringLiteral("ambrel-logger");
}

// The lots of saved logs under the average quantity rules.
int printLots(const CommandLine& c)
{
    ambrel::LotCommand command;
    command.files = c.files;
    command.product = *c.run.product;
    command.reportFolder = c.reportFolder;
    command.machine = c.run.machine;
    try {
        return ambrel::printLots(command, stdout, stderr);
    } catch (const ambrel::AppError& e) { // a file that is not a log, a report that cannot be written
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
}

// The fill report of saved logs, without a display.
int printFills(int argc, char* argv[], const CommandLine& c)
{
    const std::unique_ptr<QCoreApplication> app =
        ambrel::headlessApplication(argc, argv, !c.reportFolder.isEmpty());
    if (c.run.product)
        return printLots(c);
    const ambrel::FillScoring scoring{c.tolerance, c.allFills};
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
            c.files,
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
        // Done, but not on whole logs: a script can tell.
        if (!warnings.filter(ambrel::DamagedLine).isEmpty())
            return DamagedLines;
    } catch (const ambrel::AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// --report: the shifts of saved logs, streamed.
int printShifts(int argc, char* argv[], const CommandLine& c)
{
    QCoreApplication app(argc, argv);
    ambrel::ShiftReportCommand command;
    command.files = c.files;
    command.settings = c.run.shifts;
    command.product = c.run.product;
    command.fromMs = c.reportFromMs;
    command.toMs = c.reportToMs;
    command.shiftName = c.reportShift;
    try {
        return ambrel::printShiftReport(command, stdout, stderr);
    } catch (const ambrel::AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
}

// --verify: each finding a line, problems first; exit 0 only when all is intact.
int verifyRecords(const CommandLine& c)
{
    // The chain heads the broker keeps retained: copies kept off the line PC.
    std::vector<ambrel::ChainCopy> copies;
    if (c.verifyBroker) {
        const ambrel::PublishSettings& b = *c.verifyBroker;
        const QString filter = (b.prefix.isEmpty() ? QString() : b.prefix + u'/') + QStringLiteral("+/chain");
        QString error;
        const auto retained = ambrel::MqttPublisher::readRetained(b, {filter}, 15000, error);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "--broker: %s\n", qPrintable(error));
            return 2;
        }
        for (const auto& [topic, payload] : retained) {
            const QJsonObject head = QJsonDocument::fromJson(payload).object();
            copies.push_back({head.value(QLatin1String("machine")).toString(),
                              head.value(QLatin1String("chain")).toString(),
                              qint64(head.value(QLatin1String("save")).toDouble(-1)),
                              head.value(QLatin1String("link")).toString().toLatin1(),
                              QStringLiteral("the broker's %1").arg(topic)});
        }
        std::printf("the broker keeps %d chain head(s) under %s\n", int(copies.size()), qPrintable(filter));
    }
    const ambrel::VerifyReport report = ambrel::verifyFolder(c.verifyFolder, c.publicKey, copies);
    for (bool problems : {true, false})
        for (const ambrel::VerifyFinding& f : report.findings)
            if (f.problem == problems)
                std::printf("%s: %s%s\n", qPrintable(f.where), problems ? "" : "note: ", qPrintable(f.text));
    std::printf("%s\n", qPrintable(report.verdict()));
    return report.intact() ? 0 : 1;
}

// --new-signing-key FILE: the private key into the file, the public key printed.
int newSigningKey(const CommandLine& c)
{
    try {
        const ambrel::SigningKey key = ambrel::newSigningKey();
        ambrel::writeSigningKey(c.newKeyFile, key);
        std::printf("ed25519-public %s\n", key.publicKey.toHex().constData());
        return 0;
    } catch (const ambrel::AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
}

// --help and --version, answered without a display.
int answerWithoutWindow(int argc, char* argv[], const CommandLine& c)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(programName(c.mode));
    QCoreApplication::setApplicationVersion(QStringLiteral(AMBREL_VERSION));
    const QString text =
        c.help ? ambrel::helpText(c.mode)
               : QStringLiteral("%1 %2\n").arg(programName(c.mode), QStringLiteral(AMBREL_VERSION));
    std::fputs(qPrintable(text), stdout);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Every mode's arguments are read before anything needs a display: a
    // wrong one is refused by its name with exit code 2.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine c = ambrel::parseCommandLine(arguments);
    if (!c.problem.isEmpty()) {
        std::fprintf(stderr, "ambrel-logger: %s\n(ambrel-logger%s --help lists the options)\n",
                     qPrintable(c.problem),
                     c.mode == CommandLine::Mode::Record   ? " --record"
                     : c.mode == CommandLine::Mode::Fills  ? " --fills"
                     : c.mode == CommandLine::Mode::Verify ? " --verify"
                     : c.mode == CommandLine::Mode::Report ? " --report"
                                                           : "");
        return 2;
    }
    if (c.help || c.version)
        return answerWithoutWindow(argc, argv, c);
    if (c.mode == CommandLine::Mode::Fills)
        return printFills(argc, argv, c);
    if (c.mode == CommandLine::Mode::Record)
        return runRecorder(argc, argv, c);
    if (c.mode == CommandLine::Mode::Report)
        return printShifts(argc, argv, c);
    if (c.mode == CommandLine::Mode::Verify) {
        QCoreApplication app(argc, argv);
        return verifyRecords(c);
    }
    if (c.mode == CommandLine::Mode::NewKey)
        return newSigningKey(c);

    if (const QString problem = ambrel::noDisplayProblem(arguments, QProcessEnvironment::systemEnvironment());
        !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(programName(c.mode));
    QApplication::setApplicationVersion(QStringLiteral(AMBREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.ambrel.DataLogger"));
    QApplication::setWindowIcon(appIcon());
    // The program ends when its main window closes, not when the last window does.
    QApplication::setQuitOnLastWindowClosed(false);

    ambrel::AppWindows windows;
    if (!c.port.isEmpty())
        windows.main->EditPort->setText(c.port);
    ambrel::TerminationSignals termination([&](int) { windows.main->shutDown(); });
    windows.main->show();
    return app.exec();
}

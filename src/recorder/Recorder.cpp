#include "Recorder.h"

#include "platform/System.h"

#include "RecorderConsole.h"
#include "cli/CommandLine.h"
#include "link/ThreadSerial.h"
#include "lot/LotReport.h"
#include "platform/TerminationSignals.h"
#include "publish/PublishOutput.h"
#include "recording/Recording.h"
#include "run/Run.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <cstdio>
#include <memory>

using namespace ambrel;

namespace {

// About 2 ms of lines at full speed, a burst after the machine waited.
constexpr int RecorderLinesPerStep = 256;

// Stops the run once a deadline has passed. A timer counts in int
// milliseconds (24.8 days at most), so it looks at the deadline at most a day apart.
void stopAt(QTimer& timer, qint64 limitMs, const std::function<void()>& stop)
{
    if (limitMs <= 0)
        return;
    const QDeadlineTimer deadline(limitMs);
    timer.setSingleShot(true);
    auto next = [&timer, deadline, stop] {
        if (deadline.hasExpired())
            return stop();
        // A day is 86400000 ms, well inside int. With a limit of 30 hours the timer fires after
        // 24, finds 6 left and starts again for those, then stops the run.
        timer.start(int(std::min<qint64>(deadline.remainingTime(), 24 * 3600 * 1000LL)));
    };
    QObject::connect(&timer, &QTimer::timeout, next);
    next();
}

} // namespace

int runRecorder(int argc, char* argv[], const CommandLine& o)
{
    // With lots, their PDF reports are drawn, which takes an application that can draw.
    const std::unique_ptr<QCoreApplication> application =
        headlessApplication(argc, argv, o.run.product.has_value() || o.run.shifts.enabled);
    QCoreApplication::setApplicationName(QStringLiteral("ambrel-logger"));
    QCoreApplication::setApplicationVersion(QStringLiteral(AMBREL_VERSION));

    LogModel rows;
    Recording recording(rows);
    Run run(recording);
    const bool terminal = standardOutputIsTerminal();
    RecorderConsole console(recording, run, terminal);
    QString error;
    if (!run.start(o.run, error)) {
        std::fprintf(stderr, "ambrel-logger: cannot publish: %s\n", qPrintable(error));
        return 2;
    }
    if (run.broker())
        console.event(run.broker()->startLine());
    if (o.folderFull)
        console.event(QStringLiteral("the output folder %1 is full: rows are held in memory and written once "
                                     "there is room")
                          .arg(o.run.log.folder));
    TThreadSerial link(console, recording);
    link.setReconnect(true);
    link.setMayPressKeys(false); // a recorder only listens
    // What has arrived is taken in one step: a hand-over to this thread per
    // batch of lines, not per line, each line handled as before.
    link.setLinesPerStep(RecorderLinesPerStep);
    console.watch(&link);

    // The adapter may not be there yet: tried once a second until it is.
    bool opened = false;
    QString lastError;
    QTimer opener;
    opener.setInterval(int(TThreadSerial::ReconnectMs));
    auto tryOpen = [&] {
        QString error;
        if (!link.OpenPort(o.port, error)) {
            if (error != lastError)
                console.event(QStringLiteral("cannot open %1: %2").arg(o.port, error));
            lastError = error;
            return;
        }
        opener.stop();
        opened = true;
        link.startPolling();
    };
    QObject::connect(&opener, &QTimer::timeout, tryOpen);

    bool stopping = false;
    auto stop = [&] {
        if (std::exchange(stopping, true))
            return;
        opener.stop();
        console.event(QStringLiteral("stopping: reading what arrived, saving the rows held"));
        link.finish();
        run.end();
        for (const QString& line : run.summary())
            console.event(line);
        if (console.frames() || opened)
            console.event(QStringLiteral("stopped: %1 frames, %2 rows written")
                              .arg(console.frames())
                              .arg(console.rowsWritten()));
        QCoreApplication::exit(opened ? 0 : 3);
    };
    TerminationSignals termination([&](int) { stop(); });
    QTimer limit;
    stopAt(limit, o.limitMs, stop);
    QTimer liveLine;
    if (terminal) {
        QObject::connect(&liveLine, &QTimer::timeout, [&] { console.live(); });
        liveLine.start(250);
    }
    opener.start();
    tryOpen();
    const int code = application->exec();
    if (terminal)
        std::fprintf(stdout, "\n");
    return code;
}

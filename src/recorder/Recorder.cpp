#include "Recorder.h"

#include "RecorderConsole.h"
#include "RecorderOptions.h"
#include "base/TerminationSignals.h"
#include "link/ThreadSerial.h"
#include "publish/MqttPublisher.h"
#include "recording/Recording.h"

#include "lot/LotReport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace ambrel;

namespace {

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
        timer.start(int(std::min<qint64>(deadline.remainingTime(), 24 * 3600 * 1000LL)));
    };
    QObject::connect(&timer, &QTimer::timeout, next);
    next();
}

bool startPublishing(const RecorderOptions& o, Recording& recording, RecorderConsole& console)
{
    if (!o.publish.enabled)
        return true;
    QString error;
    if (!recording.startPublishing(o.publish, o.folder, error)) {
        std::fprintf(stderr, "ambrel-logger: cannot publish: %s\n", qPrintable(error));
        return false;
    }
    console.event(
        QStringLiteral("publishing to %1:%2 as %3, fill queue %4")
            .arg(o.publish.host)
            .arg(o.publish.port)
            .arg(o.publish.sparkplug
                     ? QStringLiteral("Sparkplug B edge node spBv1.0/%1/.../%2 (device %3)")
                           .arg(o.publish.sparkplugGroup, o.publish.machine, o.publish.sparkplugDevice)
                     : o.publish.topic(QStringLiteral("...")))
            .arg(recording.publisher()->queueFileName()));
    return true;
}

} // namespace

namespace {

// The application object, and the options read once it is there. With lots,
// their PDF reports are drawn, which takes an application that can draw.
std::unique_ptr<QCoreApplication> startApplication(int& argc, char** argv, RecorderOptions& o,
                                                   QString& problem)
{
    bool lots = false;
    for (int i = 1; i < argc; ++i)
        lots = lots || std::strncmp(argv[i], "--nominal", 9) == 0;
    std::unique_ptr<QCoreApplication> application = headlessApplication(argc, argv, lots);
    QCoreApplication::setApplicationName(QStringLiteral("ambrel-logger"));
    QCoreApplication::setApplicationVersion(QStringLiteral(AMBREL_VERSION));
    o = parseRecorderOptions(QCoreApplication::arguments(), problem);
    return application;
}

} // namespace

int runRecorder(int argc, char* argv[])
{
    RecorderOptions o;
    QString problem;
    const std::unique_ptr<QCoreApplication> application = startApplication(argc, argv, o, problem);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "ambrel-logger: %s\n(ambrel-logger --help lists the options)\n",
                     qPrintable(problem));
        return 2;
    }

    LogModel rows;
    Recording recording(rows);
    recording.setLogSettings({true, o.every, o.folder});
    if (o.lots)
        recording.setProduct(o.product);
    const bool terminal = ::isatty(STDOUT_FILENO);
    RecorderConsole console(recording, terminal);
    TThreadSerial link(console, recording);
    link.setReconnect(true);
    link.setMayPressKeys(false); // a recorder only listens
    console.watch(&link);
    if (!startPublishing(o, recording, console))
        return 2;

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
        recording.endFills();
        if (recording.publisher()) {
            recording.publisher()->stop(2000);
            console.brokerSummary();
            recording.stopPublishing();
        }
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

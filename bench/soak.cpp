/*
 * Drives the window program and the command-line recorder with frames from a simulator process,
 * each run in its own temporary folder, and prints what they cost. The window runs inside this
 * process, so its CPU is this process's own; the recorder is a child, whose CPU is read from /proc
 * while it still runs. The order of the parts matters: a full-speed run leaves a file of sent
 * frames, takePaceFrom turns it into the shared g_linePace, and the later runs at the line's rate
 * are started with that value. A plain reader and a comparison with publishing on and off follow,
 * and SOAK_ environment variables choose among the parts.
 */
#include "MqttBroker.h"
// The simulator at full speed into the real program with logging (autosave
// every 100 rows) and the graph (100,000 points) on: throughput, rows on disk
// against frames sent, memory over the run, then CPU use at the line's own rate.
#include "BenchSupport.h"
#include "output/Output.h"
#include "publish/PublishOutput.h"
#include "ui/AppWindows.h"
#include "ui/common/Messages.h"
#include "ui/graph/ChartWidget.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/UnitMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <unistd.h>
#include <vector>

using namespace ambrel;

namespace {

// Waits by running an event loop. The windows under test live in this thread, so a plain sleep
// would stop their timers, painting and queued calls for as long as it lasted.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Counts newline bytes in pieces of 64 KiB, so a large file does not add to the memory being
// measured. A last line without its newline is not counted, and a file that cannot be opened gives
// 0. With skipHeader, a file of a header and two rows gives 2, and an empty one stays at 0.
qint64 countLines(const QString& name, bool skipHeader)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    qint64 n = 0;
    char buf[1 << 16];
    qint64 got;
    while ((got = f.read(buf, sizeof buf)) > 0)
        for (qint64 i = 0; i < got; ++i)
            n += buf[i] == '\n';
    return skipHeader && n > 0 ? n - 1 : n;
}

// Adds up the CSV files of a folder, taking one header line off each. It sees just what has
// reached the files, not rows still held in memory, and it reads them all again at each call,
// which is why callers wait between polls.
qint64 rowsOnDisk(const QString& folder)
{
    qint64 n = 0;
    for (const QString& f : QDir(folder).entryList({"*.csv"}))
        n += countLines(folder + "/" + f, true);
    return n;
}

// CPU seconds (user + system) of another process so far.
double processCpuSeconds(qint64 pid)
{
    // A process that has ended and been reaped has no such file, and the result is then 0. Callers
    // therefore read a recorder's CPU before they stop it.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = f.readAll();
    // The program's name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // split begins after the last one. Index 0 is then the state, the third field of the line, and
    // indexes 11 and 12 are user and system time in clock ticks. At 100 ticks a second, 250 and 50
    // make 3.0 s.
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

// The line's own pace, from the frames a run sent: 115200 baud 8N1 carries
// 11,520 bytes a second, and the simulator's frames (with CR LF) are as
// long as it makes them.
double g_linePace = 0;
// The first call that finds a pace settles it for the whole program, and later calls return at
// once, so all runs at the line's rate share one figure. A file that cannot be opened, or is
// empty, leaves it unset for a later call to fill.
void takePaceFrom(const QString& framesFile)
{
    if (g_linePace > 0)
        return;
    // SOAK_PACE=FRAMES_PER_SECOND: a pace of one's own (another build's, to compare).
    if (qEnvironmentVariableIsSet("SOAK_PACE")) {
        g_linePace = qEnvironmentVariable("SOAK_PACE").toDouble();
        return;
    }
    QFile f(framesFile);
    if (!f.open(QIODevice::ReadOnly))
        return;
    qint64 bytes = 0, lines = 0;
    // Trimming takes off whatever line end the file has, and the 2 stands for the CR LF sent on
    // the line. Up to 100,000 lines are averaged: at 64 bytes a frame the pace would be 11520 / 64
    // = 180 frames a second.
    for (QByteArray line; lines < 100000 && !(line = f.readLine()).isEmpty(); ++lines)
        bytes += line.trimmed().size() + 2;
    if (lines > 0) {
        g_linePace = 11520.0 * double(lines) / double(bytes);
        std::printf("the line's pace        %.2f frames/s (%.1f bytes a frame with CR LF)\n", g_linePace,
                    double(bytes) / double(lines));
    }
}

// Median and range of a few runs, for a line of figures.
QString spread(std::vector<double> v, int decimals = 0)
{
    // The vector is a copy, so sorting leaves the caller's runs in their order. It must hold at
    // least one run. With an even number the upper of the two middle values is taken: the third of
    // four.
    std::sort(v.begin(), v.end());
    return QStringLiteral("median %1 (%2 to %3, %4 runs)")
        .arg(v[v.size() / 2], 0, 'f', decimals)
        .arg(v.front(), 0, 'f', decimals)
        .arg(v.back(), 0, 'f', decimals)
        .arg(v.size());
}

// The recorder (ambrel-logger --record) as a child process against the
// simulator; SOAK_BEFORE names an older build of it to measure beside.
struct RecorderRun {
    // Declared first and so destroyed last: the folder with the link, the frames file and the
    // output outlives both process objects that use it.
    QTemporaryDir dir;
    QProcess sim, recorder;
    QString program = QStringLiteral(AMBREL_LOGGER);
    QString path(const QString& n) const { return dir.filePath(n); }
    // The simulator goes first because it makes the link that the recorder is told to open. A true
    // result means that the recorder's process was started, not that it has taken a frame yet.
    bool start(const QStringList& simArgs, const QStringList& recorderArgs = {})
    {
        QDir().mkpath(path("out"));
        sim.start(QStringLiteral(AMBREL_SIM), QStringList{"--link", path("port"), "--self-check", "0",
                                                          "--log-frames", path("frames.txt")} +
                                                  simArgs);
        sim.waitForStarted();
        // Waits up to about 2 s (100 times 20 ms) for the link to appear, then goes on either way.
        for (int i = 0; i < 100 && !QFile::exists(path("port")); ++i)
            spin(20);
        recorder.setStandardOutputFile(QProcess::nullDevice());
        recorder.start(
            program, QStringList{"--record", "--port", path("port"), "--out", path("out"), "--every", "100"} +
                         recorderArgs);
        return recorder.waitForStarted();
    }
    // The recorder is ended first, while the simulator still holds the other end of the link, and
    // gets up to 20 s to finish. Rows on disk are compared with frames sent after this, when
    // neither process is writing any more.
    void stop()
    {
        ::kill(pid_t(recorder.processId()), SIGTERM);
        recorder.waitForFinished(20000);
        sim.terminate();
        sim.waitForFinished();
    }
};

// Counts the frames the recording takes (a row each), as they come: the
// window's thread reads no file to know how far the run is.
struct RowCounter : Output {
    qint64 rows = 0;
    QString name() const override { return QStringLiteral("row counter"); }
    void frame(const DeviceStatus&, qint64) override { ++rows; }
};

// The window program with a simulator of its own. Call start once, poll rows() while spinning,
// then call stop; the windows stay in existence after stop, so the graph can still be asked for
// its points until the object goes.
struct WindowRun {
    QTemporaryDir dir;
    std::unique_ptr<QProcess> sim;
    std::unique_ptr<AppWindows> app;
    RowCounter counter;

    QString path(const QString& n) const { return dir.filePath(n); }

    bool start(const QStringList& simArgs, const QString& extraIni = {})
    {
        // The working directory belongs to the whole process. It moves to this run's folder before
        // AppWindows is made, so that the Settings.ini written below lies in the current directory
        // by then.
        QDir::setCurrent(dir.path());
        QDir().mkpath(path("out"));
        QFile ini(path("Settings.ini"));
        ini.open(QIODevice::WriteOnly);
        // extraIni lands after a key of [FormGraph], so it has to begin with a section header of
        // its own, as the [Publish] text from comparePublishing does.
        ini.write(QStringLiteral("[Settings]\r\nInterfacePort=%1\r\nEnableLogging=-1\r\nEnableGraph=-1\r\n"
                                 "OutputPath=\"%2\"\r\nSaveEveryXMs=100\r\nShowDetails=-1\r\nFontSize=20\r\n"
                                 "[FormGraph]\r\nSpinEditMaxXValues=100000\r\n%3")
                      .arg(path("port"), path("out"), extraIni)
                      .toUtf8());
        // Closed here so that the settings are in the file before AppWindows is constructed.
        ini.close();
        sim = std::make_unique<QProcess>();
        sim->start(QStringLiteral(AMBREL_SIM), QStringList{"--link", path("port"), "--self-check", "0",
                                                           "--log-frames", path("frames.txt")} +
                                                   simArgs);
        sim->waitForStarted();
        for (int i = 0; i < 100 && !QFile::exists(path("port")); ++i)
            spin(20);
        app = std::make_unique<AppWindows>();
        if (!qEnvironmentVariableIsSet("SOAK_HIDE_MAIN"))
            app->main->show();
        if (!qEnvironmentVariableIsSet("SOAK_HIDE_GRAPH"))
            app->graph->show();
        // The switches act after the settings are loaded and before the connection, so logging or
        // the graph is off from the first frame.
        if (qEnvironmentVariableIsSet("SOAK_NO_LOG"))
            app->main->CheckBoxEnableLogging->setChecked(false);
        if (qEnvironmentVariableIsSet("SOAK_NO_GRAPH"))
            app->main->CheckBoxEnableGraph->setChecked(false);
        // Added before the click that connects, so that the count starts with the first frame
        // recorded. A counter that missed some would never reach the number of frames the callers
        // wait for.
        app->main->Records.addOutput(&counter);
        app->main->ButtonConnectDisconnect->click();
        return app->main->LinkThread->Connected;
    }
    qint64 rows() const { return counter.rows; }
    // The same button disconnects. The wait spins rather than blocks, so the window's thread goes
    // on handling events while the link closes, and the simulator is ended after that.
    void stop()
    {
        app->main->ButtonConnectDisconnect->click();
        while (app->main->LinkThread->Connected)
            spin(10);
        sim->terminate();
        sim->waitForFinished();
        // The counter is declared after `app` and so is destroyed before it; taking it out here
        // keeps Records from holding a pointer to it then.
        app->main->Records.removeOutput(&counter);
        app->main->close();
    }
};

// With SOAK_COUNT_EVENTS set: paints and layout passes per widget during the
// line-rate run, to see what redraws while frames come in.
class EventCounter : public QObject {
public:
    std::map<QString, int> counts;
    // Installed on the application, this sees the events of the objects in its thread before they
    // do. The key joins kind, class and object name, so unnamed widgets of one class share a
    // count.
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint || e->type() == QEvent::LayoutRequest) {
            const QString what =
                e->type() == QEvent::Paint ? QStringLiteral("paint  ") : QStringLiteral("layout ");
            ++counts[what + o->metaObject()->className() + " " + o->objectName()];
        }
        // False lets the event go on to its receiver; true would swallow the paints being counted.
        return false;
    }
    void print(double seconds) const
    {
        std::vector<std::pair<int, QString>> v;
        for (const auto& [k, n] : counts)
            v.emplace_back(n, k);
        // The count comes first in each pair, so the reverse sort puts the busiest widgets on top;
        // up to 25 are printed. With nothing counted this prints nothing, so main can call it
        // whether or not the filter was installed.
        std::sort(v.rbegin(), v.rend());
        for (size_t i = 0; i < v.size() && i < 25; ++i)
            std::printf("  %7.1f/s  %s\n", v[i].first / seconds, qPrintable(v[i].second));
    }
};

// Publishing to a real broker (with a subscriber taking every message) beside
// not publishing, at full speed, alternately, for the window and the recorder.
void comparePublishing()
{
    const qint64 n = qEnvironmentVariableIsSet("SOAK_PUBLISH_FRAMES")
                         ? qEnvironmentVariableIntValue("SOAK_PUBLISH_FRAMES")
                         : 200000;
    QTemporaryDir dir;
    MqttBroker broker(dir.filePath("broker"));
    if (!broker.start()) {
        std::printf("publishing: the broker did not start\n");
        return;
    }
    QProcess sub;
    sub.setStandardOutputFile(dir.filePath("received.txt"));
    sub.start(QStringLiteral("mosquitto_sub"),
              {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "plant/#"});
    sub.waitForStarted();
    spin(500);
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port());
    const QString ini =
        QStringLiteral(
            "[Publish]\r\nEnabled=-1\r\nHost=127.0.0.1\r\nPort=%1\r\nPrefix=plant\r\nMachine=W1\r\n")
            .arg(broker.port());
    std::printf("publishing, %lld frames at full speed, each way twice:\n", static_cast<long long>(n));
    for (int round = 0; round < 4; ++round) {
        // Rounds 0 and 2 run without publishing, 1 and 3 with it, so a slow spell of the machine
        // is less likely to fall on one way alone.
        const bool publish = round % 2 == 1;
        // One subscriber writes to one file through all the rounds, so each round takes the
        // difference from its own starting count.
        const qint64 received0 = countLines(dir.filePath("received.txt"), false);
        WindowRun run;
        if (!run.start({"--rate", "max", "--frames", QString::number(n)}, publish ? ini : QString()))
            return;
        const double w0 = bench::wallSeconds(), c0 = bench::cpuSeconds();
        while (run.rows() < n && bench::wallSeconds() - w0 < 600)
            spin(50);
        const double wall = bench::wallSeconds() - w0, cpu = bench::cpuSeconds() - c0;
        QString extra;
        // Without the [Publish] settings there is no broker output, the pointer is null and the
        // line is printed without message counts.
        if (auto* b = run.app->main->Outputs.broker()) {
            auto* p = &b->publisher();
            // Gives the last messages a second to reach the subscriber's file. Wall time and CPU
            // were taken before it, so the wait does not thin out the figures. The received count
            // takes in lines from any topic under plant/, not frames alone.
            spin(1000);
            const auto s = p->snapshot();
            extra = QStringLiteral(", frames published %1, dropped %2, received by the subscriber %3")
                        .arg(s.framesSent)
                        .arg(s.framesDropped)
                        .arg(countLines(dir.filePath("received.txt"), false) - received0);
        }
        run.stop();
        std::printf("  window,   publishing %-3s %7.0f rows/s, %3.0f %% of one core%s\n",
                    publish ? "on" : "off", double(n) / wall, 100 * cpu / wall, qPrintable(extra));
    }
    for (int round = 0; round < 4; ++round) {
        const bool publish = round % 2 == 1;
        RecorderRun rec;
        rec.start({"--rate", "max", "--frames", QString::number(n)},
                  publish ? QStringList{"--mqtt", url, "--machine", "R1"} : QStringList{});
        const double w0 = bench::wallSeconds();
        // The last rows, up to 99, may still be waiting for a block of 100 to fill, so the wait
        // ends at n - 99 and the rate is reckoned from the same number: 199,901 rows for 200,000
        // frames.
        while (rowsOnDisk(rec.path("out")) < n - 99 && bench::wallSeconds() - w0 < 600)
            spin(50);
        const double wall = bench::wallSeconds() - w0;
        // Has to come before rec.stop(), after which the process is gone. The figure runs from the
        // start of the process, so its starting up is included.
        const double cpu = processCpuSeconds(rec.recorder.processId());
        rec.stop();
        std::printf("  recorder, publishing %-3s %7.0f rows/s, %3.0f %% of one core\n",
                    publish ? "on" : "off", double(n - 99) / wall, 100 * cpu / wall);
    }
    sub.terminate();
    sub.waitForFinished();
}

} // namespace

// Takes the number of frames for the full-speed runs (default 1,000,000) and the seconds for each
// run at the line's rate (default 30). With 0 frames the full-speed window run is left out and the
// recorder runs use 100,000.
int main(int argc, char** argv)
{
    // Headless unless told otherwise (QT_QPA_PLATFORM=xcb with a display measures a real screen).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt chooses its platform plugin while this object is constructed, so the variable above has
    // to be set first.
    QApplication app(argc, argv);
    setMessageSink([](const QString& m) { std::fprintf(stderr, "message: %s\n", qPrintable(m)); });
    const qint64 frames = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int paceSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
    if (qEnvironmentVariableIsSet("SOAK_ONLY_PUBLISH")) {
        comparePublishing();
        return 0;
    }

    if (frames > 0 && !qEnvironmentVariableIsSet("SOAK_ONLY_RECORDER")) {
        WindowRun run;
        if (!run.start({"--rate", "max", "--frames", QString::number(frames)}))
            return 1;
        const double w0 = bench::wallSeconds(), c0 = bench::cpuSeconds();
        long long rss10 = 0, rss50 = 0;
        // Starts at -1 so that the first poll counts as a change even when no row has come, which
        // starts the 10 s of the stall check there.
        qint64 lastRows = -1;
        double lastChange = w0;
        for (;;) {
            spin(200);
            const qint64 rows = run.rows();
            // Zero means not yet taken. The count is polled about every 200 ms, so the reading
            // belongs to the first poll at or past the mark: 100,000 rows of 1,000,000 for this
            // one, 500,000 for the next.
            if (!rss10 && rows >= frames / 10)
                rss10 = bench::residentBytes();
            if (!rss50 && rows >= frames / 2)
                rss50 = bench::residentBytes();
            if (rows >= frames)
                break;
            if (rows != lastRows) {
                lastRows = rows;
                lastChange = bench::wallSeconds();
            } else if (bench::wallSeconds() - lastChange > 10) {
                // Ten seconds without a new row end the loop, not the program: the figures below
                // are still printed, and rows on disk against frames sent show how far it came.
                std::printf("stalled at %lld rows\n", static_cast<long long>(rows));
                break;
            }
        }
        const double wall = bench::wallSeconds() - w0, cpu = bench::cpuSeconds() - c0;
        // Taken before stop, while the windows are still connected and hold the run's data.
        const long long rss100 = bench::residentBytes();
        run.stop();
        // After stop the simulator has ended and its frames file is complete. This is also where
        // the line-rate run below normally gets its pace.
        takePaceFrom(run.path("frames.txt"));
        const qint64 sent = countLines(run.path("frames.txt"), false);
        const qint64 onDisk = rowsOnDisk(run.path("out"));
        std::printf("frames sent            %lld\n", static_cast<long long>(sent));
        std::printf("rows in the CSV files  %lld (%s)\n", static_cast<long long>(onDisk),
                    onDisk == sent ? "equal" : "DIFFERENT");
        std::printf("throughput             %.0f frames/s (%.1f s, %.0f %% of one core)\n",
                    double(sent) / wall, wall, 100 * cpu / wall);
        std::printf("graph points held      %lld\n",
                    static_cast<long long>(run.app->graph->Chart->series().count()));
        std::printf("resident at 10 %%       %.1f MB\n", rss10 / 1e6);
        std::printf("resident at 50 %%       %.1f MB\n", rss50 / 1e6);
        std::printf("resident at 100 %%      %.1f MB\n", rss100 / 1e6);
    }
    if (!qEnvironmentVariableIsSet("SOAK_ONLY_RECORDER")) {
        WindowRun run;
        if (!run.start({"--rate", QString::number(g_linePace, 'f', 2)}))
            return 1;
        // Two seconds to settle, left out of all the figures below.
        spin(2000);
        EventCounter counter;
        if (qEnvironmentVariableIsSet("SOAK_COUNT_EVENTS"))
            app.installEventFilter(&counter);
        // In windows of 5 s: this machine's system time jumps now and then
        // with no more work done, so each window is shown and the median told.
        const int windows = std::max(1, paceSeconds / 5);
        std::vector<double> cpuPerWindow;
        const double w0 = bench::wallSeconds(), c0 = bench::cpuSeconds(), u0 = bench::userSeconds();
        const long long s0 = bench::contextSwitches();
        const qint64 r0 = run.rows();
        bench::ReferenceLoad reference;
        // Given the same number and length of windows as the loop below, so that the two rows of
        // figures can be read side by side.
        reference.start(windows, paceSeconds * 1000 / windows);
        std::printf("at line rate, CPU %% of one core per 5 s:");
        for (int k = 0; k < windows; ++k) {
            const double wk = bench::wallSeconds(), ck = bench::cpuSeconds();
            // The whole time is shared out among the windows: 30 s gives 6 of 5 s, 32 s gives 6 of
            // about 5.3 s, and anything under 10 s a single one.
            spin(paceSeconds * 1000 / windows);
            // Divided by the time measured, not the time asked for, since the event loop may come
            // back late.
            cpuPerWindow.push_back(100 * (bench::cpuSeconds() - ck) / (bench::wallSeconds() - wk));
            std::printf(" %.1f", cpuPerWindow.back());
        }
        std::printf("\n");
        std::printf("reference load beside it (146 wake-ups/s, 6 system calls each), per 5 s:");
        for (double v : reference.finish())
            std::printf(" %.2f", v);
        std::printf("\n");
        // Removed before run.stop(), so that the paints of disconnecting and closing are not
        // counted.
        app.removeEventFilter(&counter);
        const double wall = bench::wallSeconds() - w0, cpu = bench::cpuSeconds() - c0;
        const long long switches = bench::contextSwitches() - s0;
        const double user = bench::userSeconds() - u0;
        const qint64 r1 = run.rows();
        run.stop();
        // Sorted once the windows have been printed in the order they ran; of 6 windows the median
        // shown is the fourth.
        std::sort(cpuPerWindow.begin(), cpuPerWindow.end());
        std::printf("at line rate           %.1f frames/s, CPU %.1f %% of one core (user %.1f, system %.1f), "
                    "median of the windows %.1f %%, %.0f context switches/s\n",
                    double(r1 - r0) / wall, 100 * cpu / wall, 100 * user / wall, 100 * (cpu - user) / wall,
                    cpuPerWindow[cpuPerWindow.size() / 2], double(switches) / wall);
        counter.print(wall);
    }
    if (!qEnvironmentVariableIsSet("SOAK_NO_RECORDER")) {
        // The same two measures for the recorder without windows: this build,
        // and with SOAK_BEFORE=PROGRAM an older one beside it, runs taken in
        // turn. Every row once: the rows on disk against the frames sent.
        const qint64 n = frames > 0 ? frames : 100000;
        QStringList programs{QStringLiteral(AMBREL_LOGGER)};
        // Put in front, so the older program runs first in each round and this build straight
        // after it.
        if (qEnvironmentVariableIsSet("SOAK_BEFORE"))
            programs.prepend(qEnvironmentVariable("SOAK_BEFORE"));
        const int rounds =
            qEnvironmentVariableIsSet("SOAK_ROUNDS") ? qEnvironmentVariableIntValue("SOAK_ROUNDS") : 3;
        std::map<QString, std::vector<double>> fullRate, fullCpu, lineCpu;
        std::map<QString, QString> rowsSeen;
        for (int round = 0; round < rounds; ++round)
            for (const QString& program : programs) {
                RecorderRun rec;
                rec.program = program;
                rec.start({"--rate", "max", "--frames", QString::number(n)});
                const double w0 = bench::wallSeconds();
                while (rowsOnDisk(rec.path("out")) < n - 99 && bench::wallSeconds() - w0 < 600)
                    spin(100);
                const double wall = bench::wallSeconds() - w0;
                const double cpu = processCpuSeconds(rec.recorder.processId());
                rec.stop();
                // Sets the pace when the window runs were left out; the line-rate loop below
                // depends on it. After an earlier success the call does nothing.
                takePaceFrom(rec.path("frames.txt"));
                const qint64 sent = countLines(rec.path("frames.txt"), false);
                const qint64 onDisk = rowsOnDisk(rec.path("out"));
                fullRate[program].push_back(double(n - 99) / wall);
                fullCpu[program].push_back(100 * cpu / wall);
                rowsSeen[program] += QStringLiteral(" %1/%2%3")
                                         .arg(onDisk)
                                         .arg(sent)
                                         .arg(onDisk == sent ? QString() : QStringLiteral(" DIFFERENT"));
            }
        for (int round = 0; round < rounds; ++round)
            for (const QString& program : programs) {
                RecorderRun rec;
                rec.program = program;
                rec.start({"--rate", QString::number(g_linePace, 'f', 2)});
                spin(2000);
                // A difference over the measured stretch, so that starting up and the 2 s of
                // settling are left out, unlike the full-speed figure above.
                const double c0 = processCpuSeconds(rec.recorder.processId()), w0 = bench::wallSeconds();
                spin(paceSeconds * 1000);
                const double cpu = processCpuSeconds(rec.recorder.processId()) - c0,
                             wall = bench::wallSeconds() - w0;
                rec.stop();
                lineCpu[program].push_back(100 * cpu / wall);
            }
        // The peer: a reader that does nothing with the lines (cat into /dev/null).
        std::vector<double> catRate, catLineCpu;
        for (int round = 0; round < rounds; ++round) {
            // The full-speed pass and the line-rate pass each get a fresh folder, link and
            // simulator, so neither finds lines left by the other.
            for (const bool full : {true, false}) {
                QTemporaryDir dir;
                QProcess sim, cat;
                sim.start(QStringLiteral(AMBREL_SIM),
                          QStringList{"--link", dir.filePath("port"), "--self-check", "0", "--rate",
                                      full ? QStringLiteral("max") : QString::number(g_linePace, 'f', 2)} +
                              (full ? QStringList{"--frames", QString::number(n)} : QStringList{}));
                sim.waitForStarted();
                for (int i = 0; i < 100 && !QFile::exists(dir.filePath("port")); ++i)
                    spin(20);
                cat.setStandardOutputFile(QProcess::nullDevice());
                const double w0 = bench::wallSeconds();
                // At full speed head, which ends once it has passed the n lines on.
                if (full)
                    cat.start(QStringLiteral("head"), {"-n", QString::number(n), dir.filePath("port")});
                else
                    cat.start(QStringLiteral("cat"), {dir.filePath("port")});
                cat.waitForStarted();
                if (full) {
                    // Ten minutes in place of Qt's default limit of 30 s. Blocking is no trouble
                    // here: no window is running, and the output goes to the null device, so
                    // nothing has to be read meanwhile.
                    cat.waitForFinished(600000);
                    catRate.push_back(double(n) / (bench::wallSeconds() - w0));
                    sim.terminate();
                    sim.waitForFinished();
                } else {
                    spin(2000);
                    const double c0 = processCpuSeconds(cat.processId()), w1 = bench::wallSeconds();
                    spin(paceSeconds * 1000);
                    catLineCpu.push_back(100 * (processCpuSeconds(cat.processId()) - c0) /
                                         (bench::wallSeconds() - w1));
                    sim.terminate();
                    sim.waitForFinished();
                }
                // At full speed head has normally ended already and this does nothing; cat may
                // still be waiting on the link and has to be ended.
                cat.kill();
                cat.waitForFinished();
            }
        }
        std::printf("a reader that does nothing (head, cat), full speed  %s lines/s; line rate CPU %s %% of "
                    "one core\n",
                    qPrintable(spread(catRate)), qPrintable(spread(catLineCpu, 2)));
        for (const QString& program : programs) {
            const QString name = program == QStringLiteral(AMBREL_LOGGER) ? QStringLiteral("this build")
                                                                          : QStringLiteral("before");
            std::printf(
                "recorder (%s), full speed  %s rows/s, %s %% of one core; rows on disk/frames sent:%s\n",
                qPrintable(name), qPrintable(spread(fullRate[program])), qPrintable(spread(fullCpu[program])),
                qPrintable(rowsSeen[program]));
            std::printf("recorder (%s), line rate   CPU %s %% of one core\n", qPrintable(name),
                        qPrintable(spread(lineCpu[program], 2)));
        }
    }
    // Publishing comes last by default. SOAK_ONLY_PUBLISH runs the same comparison near the top of
    // main and returns, so it does not run twice.
    if (!qEnvironmentVariableIsSet("SOAK_NO_PUBLISH"))
        comparePublishing();
    return 0;
}

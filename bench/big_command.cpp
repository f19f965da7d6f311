// A large command from the broker (10 MB and 20 MB NCMD to a Sparkplug B edge
// node) while the recorder logs the simulator's frames: the recorder's memory
// and the longest pause in its rows, before and after each command.
//   big_command

#include "MqttBroker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdio>

namespace {

// Waits by running an event loop, so this thread's socket, timer and process events are still
// handled; a plain sleep would hold them up.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long long statusKb(qint64 pid, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The text after the name is cut to its number: "VmRSS:", a tab and "5120 kB" give 5120. A
    // process that is gone gives 0, which cannot lower the maximum kept in watch().
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field)) + 1).trimmed().split(' ').first().toLongLong();
    return 0;
}

// Counts line ends over all CSV files, so a row still being written counts once its newline is
// there. Header lines count too, but those present from the start cancel out in watch(), which
// uses differences.
qint64 rows(const QString& folder)
{
    qint64 n = 0;
    for (const QString& name : QDir(folder).entryList({"*.csv"})) {
        QFile f(folder + "/" + name);
        if (f.open(QIODevice::ReadOnly))
            n += f.readAll().count('\n');
    }
    return n;
}

struct Window {
    qint64 rows = 0;
    qint64 longestPauseMs = 0;
    long long rssKb = 0;
};

// Rows and memory sampled every 10 ms for `ms`.
Window watch(qint64 pid, const QString& out, int ms)
{
    Window w;
    QElapsedTimer t, sinceRow;
    t.start();
    sinceRow.start();
    qint64 last = rows(out);
    const qint64 first = last;
    while (!t.hasExpired(ms)) {
        spin(10);
        const qint64 now = rows(out);
        if (now != last) {
            // A pause is measured when the count next changes, the first one from the start of the
            // window. The 10 ms wait and the time to read the files set how finely it can be told.
            w.longestPauseMs = std::max(w.longestPauseMs, sinceRow.elapsed());
            sinceRow.restart();
            last = now;
        }
        w.rssKb = std::max(w.rssKb, statusKb(pid, "VmRSS:"));
    }
    w.rows = last - first;
    return w;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the broker and the processes, so it is destroyed after them and the folder
    // outlasts its users.
    QTemporaryDir dir;
    MqttBroker broker(dir.filePath("broker"));
    if (!broker.start())
        return 1;
    MqttSubscriber plant(broker.port(), "spBv1.0/#", "bench-plant");
    for (int i = 0; i < 500 && !plant.connected(); ++i)
        spin(10);
    QDir().mkpath(dir.filePath("out"));
    QProcess sim, recorder;
    sim.start(QStringLiteral(AMBREL_SIM),
              {"--link", dir.filePath("port"), "--self-check", "0", "--rate", "186"});
    sim.waitForStarted();
    for (int i = 0; i < 100 && !QFile::exists(dir.filePath("port")); ++i)
        spin(20);
    recorder.setStandardOutputFile(dir.filePath("events.txt"));
    recorder.start(QStringLiteral(AMBREL_LOGGER),
                   {"--record", "--port", dir.filePath("port"), "--out", dir.filePath("out"), "--every", "1",
                    "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--machine", "B1",
                    "--sparkplug", "Plant"});
    recorder.waitForStarted();
    const qint64 pid = recorder.processId();
    // Up to 5 s for a first message under spBv1.0/, then one more second, so that start-up stays
    // out of the first window.
    for (int i = 0; i < 500 && plant.messages().isEmpty(); ++i)
        spin(10);
    spin(1000);
    const QString out = dir.filePath("out");
    auto line = [&](const char* what, const Window& w) {
        std::printf("%-28s %5lld rows in 3 s, longest pause between rows %4lld ms, RSS up to %6.1f MB\n",
                    what, static_cast<long long>(w.rows), static_cast<long long>(w.longestPauseMs),
                    double(w.rssKb) / 1024.0);
    };
    line("before any command", watch(pid, out, 3000));
    for (const int mb : {10, 20}) {
        // The shift makes MiB: 10 << 20 is 10,485,760 bytes.
        plant.publish("spBv1.0/Plant/NCMD/B1", QByteArray(mb << 20, 'x'));
        const QByteArray label = "after a " + QByteArray::number(mb) + " MB NCMD";
        line(label.constData(), watch(pid, out, 3000));
    }
    // The kernel's own high-water mark also holds peaks that fall between two samples. It has to
    // be read while the recorder still runs.
    std::printf("peak RSS of the recorder     %.1f MB (VmHWM)\n", double(statusKb(pid, "VmHWM:")) / 1024.0);
    QFile events(dir.filePath("events.txt"));
    events.open(QIODevice::ReadOnly);
    std::printf("refused                      %lld commands said among the events\n",
                static_cast<long long>(events.readAll().count("refused unread")));
    ::kill(pid_t(pid), SIGTERM);
    // The simulator is stopped only after this wait, so the recorder keeps its source of frames
    // while it shuts down.
    recorder.waitForFinished(20000);
    sim.terminate();
    sim.waitForFinished();
    return 0;
}

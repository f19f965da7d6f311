// What publishing costs: the JSON of one frame and one fill record beside
// their Sparkplug B payloads, and the publisher, either way, handing frames
// (at the serial line's rate, at 20 times that, and flat out) and fill
// records to a real mosquitto broker with a subscriber.
#include "BenchSupport.h"
#include "MqttBroker.h"
#include "publish/MqttPublisher.h"
#include "publish/PublishMessages.h"
#include "publish/Sparkplug.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <sys/resource.h>

using namespace ambrel;

namespace {

// 115200 baud, 8N1: ten bits a character. A frame of a filling machine at
// work, as it comes on the line.
const QByteArray LineFrame = "#1234,1150,150,1000,20,980,2,1,0,1,0,0,0,1,0,0,0,0,1200,5,2$\r\n";
double lineRate() { return 11520.0 / double(LineFrame.size()); }

// CPU seconds of the calling thread alone.
double threadCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Frames handed over at `rate` a second for `seconds`, each when it is due,
// the weight changing in each as while a container fills. The publisher's
// share of a core: its own threads' CPU, and the time the calls took on
// this one (the driving loop's sleeping and waking is left out).
void atRate(MqttPublisher& p, double rate, double seconds, const char* label)
{
    const auto before = p.snapshot();
    DeviceStatus s;
    s.ContainerNumber = 1234;
    s.Tare = 150;
    s.WeightLimit = 1000;
    s.FillStatus = 2;
    s.AutoFill = true;
    const double c0 = bench::cpuSeconds(), t0 = threadCpuSeconds(), w0 = bench::wallSeconds();
    QElapsedTimer call;
    qint64 callNs = 0;
    long sent = 0;
    for (;; ++sent) {
        const double due = double(sent) / rate;
        if (due >= seconds)
            break;
        if (const double wait = due - (bench::wallSeconds() - w0); wait > 0)
            QThread::usleep((unsigned long)(wait * 1e6));
        s.Weight = 150 + int(sent % 1000);
        call.start();
        p.publishFrame(s, 1765866506000 + sent);
        callNs += call.nsecsElapsed();
    }
    const auto counted = [&] {
        const auto n = p.snapshot();
        return n.framesSent + n.framesDropped - before.framesSent - before.framesDropped;
    };
    while (counted() < sent && bench::wallSeconds() - w0 < seconds + 10)
        QThread::msleep(5);
    const double wall = bench::wallSeconds() - w0;
    const double threads = (bench::cpuSeconds() - c0) - (threadCpuSeconds() - t0);
    const double share = (threads + 1e-9 * double(callNs)) / wall;
    const auto after = p.snapshot();
    std::printf(
        "  %-20s %5.0f frames/s: %ld frames, %lld dropped; %.3f %% of a core (%.1f us CPU per frame)\n",
        label, rate, sent, static_cast<long long>(after.framesDropped - before.framesDropped), 100.0 * share,
        1e6 * share * wall / double(sent));
}

// The weight a scale shows through a filling cycle at the line's rate: a
// container filled in about 3 s, settling, standing a second, jitter of a
// gram or two throughout (a real scale's last digit), taken off and tared.
qint32 cycleWeight(long frame)
{
    const long at = frame % 800, cycle = frame / 800;
    // A hash of the frame, not a pattern a deadband could fall in step with.
    const quint32 h = quint32(frame) * 2654435761u ^ quint32(cycle) * 40503u;
    const qint32 jitter = qint32((h >> 13) % 5) - 2;
    if (at < 100)
        return 150 + jitter; // the empty container on the scale
    if (at < 600)
        return 150 + qint32((at - 100) * 2) + jitter; // filling, 2 g a frame
    return 1150 + 3 + jitter;                         // full, settled, until it is taken off
}

// Report by exception at the line's rate: Sparkplug B DDATA a second and
// the share of a core, by deadband, through the broker to a subscriber that
// counts them; and the largest error the deadband leaves between the
// host's weight and the scale's (a host applying each DDATA as it comes).
void deadbands(int port, const QString& folder)
{
    std::printf("Sparkplug B report by exception, the line's rate, a filling cycle with a 2 g jitter\n");
    for (const int band : {0, 2, 5, 10}) {
        PublishSettings settings;
        settings.enabled = true;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = port;
        settings.machine = QStringLiteral("D%1").arg(band);
        settings.sparkplug = true;
        settings.sparkplugGroup = QStringLiteral("Plant");
        settings.sparkplugDeadband = band;
        MqttSubscriber host(port, QStringLiteral("spBv1.0/Plant/DDATA/%1/#").arg(settings.machine),
                            QStringLiteral("deadband-host-%1").arg(band));
        MqttPublisher p(settings, folder);
        QString error;
        if (!p.start(error)) {
            std::printf("%s\n", qPrintable(error));
            return;
        }
        while (!p.snapshot().connected || !host.connected())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(300);
        const qsizetype messages0 = host.messages().size();
        const double seconds = 20, rate = lineRate();
        DeviceStatus s;
        s.Tare = 150;
        s.WeightLimit = 1000;
        DeviceStatus told = s; // what a host holds, from the same messages
        qint64 worst = 0;
        const double c0 = bench::cpuSeconds(), w0 = bench::wallSeconds();
        long sent = 0;
        for (;; ++sent) {
            const double due = double(sent) / rate;
            if (due >= seconds)
                break;
            if (const double wait = due - (bench::wallSeconds() - w0); wait > 0)
                QThread::usleep((unsigned long)(wait * 1e6));
            s.Weight = cycleWeight(sent);
            s.FillStatus = (sent % 800) >= 100 && (sent % 800) < 600 ? 2 : 0;
            p.publishFrame(s, 1765866506000 + sent);
            sparkplug::changedMetrics(told, s, 0, band);
            worst = std::max(worst, qAbs(qint64(told.Weight) - qint64(s.Weight)));
        }
        while (p.snapshot().framesSent + p.snapshot().framesDropped < sent &&
               bench::wallSeconds() - w0 < seconds + 10)
            QThread::msleep(5);
        QThread::msleep(300);
        const double wall = bench::wallSeconds() - w0, cpu = bench::cpuSeconds() - c0;
        const double perSecond = double(host.messages().size() - messages0) / seconds;
        std::printf(
            "  deadband %2d g      %6.1f DDATA/s (%.0f frames/s), largest error %lld g; %.3f %% of a core\n",
            band, perSecond, rate, static_cast<long long>(worst), 100.0 * cpu / wall);
        p.stop();
    }
}

bool runPublisher(int port, const QString& folder, bool sparkplug, int n)
{
    PublishSettings settings;
    settings.enabled = true;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.prefix = sparkplug ? QString() : QStringLiteral("plant");
    settings.machine = sparkplug ? QStringLiteral("B2") : QStringLiteral("B1");
    settings.sparkplug = sparkplug;
    settings.sparkplugGroup = QStringLiteral("Plant");
    // The pipeline's own speed: a backlog's pace (200 a second by default) is lifted.
    settings.fillsPerSecond = 100000;
    std::printf("%s\n", sparkplug ? "Sparkplug B through mosquitto" : "JSON through mosquitto");
    MqttPublisher p(settings, folder);
    QString error;
    if (!p.start(error)) {
        std::printf("%s\n", qPrintable(error));
        return false;
    }
    while (!p.snapshot().connected || !p.snapshot().framesConnected)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(300);

    atRate(p, lineRate(), 10, "at the line rate");
    atRate(p, 20 * lineRate(), 5, "at 20x the line rate");

    // Full speed: what handing over a frame costs the link's thread.
    DeviceStatus s;
    s.Tare = 150;
    const auto before = p.snapshot();
    const double c0 = bench::cpuSeconds(), w0 = bench::wallSeconds();
    QElapsedTimer caller;
    qint64 callerNs = 0;
    for (int i = 0; i < n; ++i) {
        s.Weight = 150 + i % 1000;
        caller.start();
        p.publishFrame(s, 1765866506000 + i);
        callerNs += caller.nsecsElapsed();
        if (i % 1000 == 999)
            QThread::usleep(20000); // 50,000 frames a second, in bursts of 1,000
    }
    auto done = [&] {
        const auto x = p.snapshot();
        return x.framesSent + x.framesDropped - before.framesSent - before.framesDropped;
    };
    while (done() < n && bench::wallSeconds() - w0 < 60)
        QThread::msleep(10);
    const double wall = bench::wallSeconds() - w0, cpu = bench::cpuSeconds() - c0;
    const auto snap = p.snapshot();
    std::printf(
        "  full speed         %d frames in %.2f s: %.2f us each on the caller's thread; %lld dropped, "
        "%.1f us CPU per frame in all threads\n",
        n, wall, 1e-3 * double(callerNs) / n,
        static_cast<long long>(snap.framesDropped - before.framesDropped), 1e6 * cpu / n);

    const int fills = 2000;
    const double f0 = bench::wallSeconds();
    FillRecord r;
    r.target = 1000;
    QElapsedTimer queueing;
    qint64 queueNs = 0;
    for (int i = 0; i < fills; ++i) {
        r.container = i;
        r.startMs = 1765866506000 + i;
        r.settledNet = 1000 + i % 7;
        queueing.start();
        p.publishFill(r);
        queueNs += queueing.nsecsElapsed();
    }
    while (p.snapshot().fillsDelivered < fills && bench::wallSeconds() - f0 < 60)
        QThread::msleep(1);
    std::printf(
        "  fill records       %d acknowledged in %.2f s (%.0f a second, unpaced); %.3f ms each to queue "
        "on the caller's thread (appended, flushed to the disk)\n",
        fills, bench::wallSeconds() - f0, fills / (bench::wallSeconds() - f0),
        1e-6 * double(queueNs) / fills);
    p.stop();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 200000;

    DeviceStatus s;
    s.ContainerNumber = 1234;
    s.Weight = 1150;
    s.Tare = 150;
    s.WeightLimit = 1000;
    s.FillStatus = 2;
    s.AutoFill = true;
    qint64 bytes = 0;
    double c0 = bench::cpuSeconds();
    for (int i = 0; i < n; ++i) {
        s.Weight = 150 + i % 1000;
        bytes += frameJson("F1", s, 1765866506000 + i, i).size();
    }
    std::printf("frame JSON             %.2f us per frame, %.0f bytes\n",
                1e6 * (bench::cpuSeconds() - c0) / n, double(bytes) / n);

    // The same frames as Sparkplug B DDATA: only the fields that changed (here
    // the weight, as while a container fills), and the full DBIRTH once.
    DeviceStatus before = s;
    qint64 spBytes = 0;
    c0 = bench::cpuSeconds();
    for (int i = 0; i < n; ++i) {
        s.Weight = 150 + i % 1000;
        spBytes += sparkplug::encodePayload(1765866506000 + i,
                                            sparkplug::changedMetrics(before, s, 1765866506000 + i), i & 0xff)
                       .size();
    }
    std::printf("frame Sparkplug DDATA  %.2f us per frame, %.0f bytes\n",
                1e6 * (bench::cpuSeconds() - c0) / n, double(spBytes) / n);
    std::printf(
        "frame Sparkplug DBIRTH %lld bytes (all 23 metrics, by name and alias)\n",
        static_cast<long long>(
            sparkplug::encodePayload(1765866506000, sparkplug::frameMetrics(s, 1765866506000), 0).size()));

    // A fill record as each way sends it.
    FillRecord fill;
    fill.container = 1234;
    fill.startMs = 1765866506000;
    fill.endMs = fill.startMs + 5400;
    fill.target = 1000;
    fill.settledNet = 1003;
    fill.netAtStop = 985;
    const QByteArray fillText = fillJson("F1", fill);
    std::printf("fill JSON              %lld bytes\n", static_cast<long long>(fillText.size()));
    std::printf(
        "fill Sparkplug NDATA   %lld bytes (the FillRecord instance by alias, its 15 members by name)\n",
        static_cast<long long>(
            sparkplug::encodePayload(fill.endMs, sparkplug::recordMetrics(fillText, false), 7).size()));

    QTemporaryDir dir;
    MqttBroker broker(dir.filePath("broker"));
    if (!broker.start()) {
        std::printf("the broker did not start\n");
        return 1;
    }
    QProcess sub;
    sub.setStandardOutputFile(QProcess::nullDevice());
    sub.start(QStringLiteral("mosquitto_sub"),
              {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "#"});
    sub.waitForStarted();
    QThread::msleep(300);
    for (const bool sparkplug : {false, true}) {
        if (!runPublisher(broker.port(), dir.path(), sparkplug, n))
            return 1;
    }
    deadbands(broker.port(), dir.path());
    sub.terminate();
    sub.waitForFinished();
    return 0;
}

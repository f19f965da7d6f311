// What publishing costs: the JSON of one frame beside its Sparkplug B
// payload, and the publisher handing frames and fill records to a real
// mosquitto broker with a subscriber.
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

using namespace ambrel;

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
        before = s;
    }
    std::printf("frame Sparkplug DDATA  %.2f us per frame, %.0f bytes\n",
                1e6 * (bench::cpuSeconds() - c0) / n, double(spBytes) / n);
    std::printf(
        "frame Sparkplug DBIRTH %lld bytes (all 21 fields, by name and alias)\n",
        static_cast<long long>(
            sparkplug::encodePayload(1765866506000, sparkplug::frameMetrics(s, 1765866506000), 0).size()));

    QTemporaryDir dir;
    MqttBroker broker(dir.filePath("broker"));
    if (!broker.start()) {
        std::printf("the broker did not start\n");
        return 1;
    }
    QProcess sub;
    sub.setStandardOutputFile(dir.filePath("received.txt"));
    sub.start(QStringLiteral("mosquitto_sub"),
              {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "plant/#"});
    sub.waitForStarted();
    QThread::msleep(300);
    PublishSettings settings;
    settings.enabled = true;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = broker.port();
    settings.prefix = QStringLiteral("plant");
    settings.machine = QStringLiteral("B1");
    // The pipeline's own speed: a backlog's pace (200 a second by default) is lifted.
    settings.fillsPerSecond = 100000;
    MqttPublisher p(settings, dir.path());
    QString error;
    if (!p.start(error)) {
        std::printf("%s\n", qPrintable(error));
        return 1;
    }
    while (!p.snapshot().connected || !p.snapshot().framesConnected)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(300);

    // The caller's share: what handing over a frame costs the link's thread.
    c0 = bench::cpuSeconds();
    const double w0 = bench::wallSeconds();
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
    while (p.snapshot().framesSent + p.snapshot().framesDropped < n && bench::wallSeconds() - w0 < 60)
        QThread::msleep(10);
    const double wall = bench::wallSeconds() - w0, cpu = bench::cpuSeconds() - c0;
    const auto snap = p.snapshot();
    std::printf("frames handed over     %d in %.2f s: %.2f us each on the caller's thread\n", n, wall,
                1e-3 * double(callerNs) / n);
    std::printf(
        "frames published       %lld, dropped %lld; %.0f frames/s, %.1f us CPU per frame in all threads\n",
        static_cast<long long>(snap.framesSent), static_cast<long long>(snap.framesDropped),
        double(snap.framesSent) / wall, 1e6 * cpu / n);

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
    std::printf("fill record queued     %.3f ms each on the caller's thread (appended, flushed to the disk)\n",
                1e-6 * double(queueNs) / fills);
    while (p.snapshot().fillsDelivered < fills && bench::wallSeconds() - f0 < 60)
        QThread::msleep(1);
    std::printf("fill records           %d queued on disk and acknowledged in %.2f s (%.0f a second, unpaced)\n",
                fills, bench::wallSeconds() - f0, fills / (bench::wallSeconds() - f0));
    p.stop();
    sub.terminate();
    sub.waitForFinished();
    return 0;
}

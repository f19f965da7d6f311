// Pushes frames through a pseudo-terminal into the real link (serial layer,
// link thread, frame step with decoding, screen text and status updates) and
// prints how fast it keeps up, and what the link costs while it waits.
#include "BenchSupport.h"
#include "PtyPeer.h"
#include "ui/common/Messages.h"
#include "ui/main/UnitMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <thread>

using namespace ambrel;

namespace {

// Only the container number differs between frames. It tells main which frame was decoded last,
// and its digits set the length: 75 bytes for frame 1, 79 for frame 20000.
QByteArray frame(int container)
{
    return "#" + QByteArray::number(container) +
           ",1523,150,2000,2,0,0,1,0,0,1,1,2,345,3,1800,8211,8190,49230,49218,1000$\r\n";
}

void spin(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// Share of one core, taken over the time that really passed rather than the time asked for: 0.03 s
// of CPU in 3.0 s gives 1.0. The event loop runs meanwhile, so the window's own timers are
// included.
double cpuPercentOver(double seconds)
{
    const double c0 = bench::cpuSeconds(), w0 = bench::wallSeconds();
    spin(seconds);
    return 100.0 * (bench::cpuSeconds() - c0) / (bench::wallSeconds() - w0);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    setMessageSink([](const QString& m) { std::fprintf(stderr, "message: %s\n", qPrintable(m)); });

    TFormMain main;
    // Log and graph are off and the details on, so that the figure is for decoding and screen
    // text, without the cost of rows or plotting.
    main.CheckBoxEnableLogging->setChecked(false);
    main.CheckBoxEnableGraph->setChecked(false);
    main.CheckBoxShowDetails->setChecked(true);
    main.show();
    PtyPeer peer;
    main.EditPort->setText(peer.slavePath());
    main.ButtonConnectDisconnectClick();
    // Without a link no frame would ever arrive, and the wait for the last one below would not
    // end.
    if (!main.LinkThread->Connected)
        return 1;

    // All frames are joined before the clocks start, so that only their passage through the link
    // is timed.
    QByteArray all;
    for (int i = 1; i <= frames; ++i)
        all += frame(i);
    const double bytesPerFrame = double(frame(frames).size());

    const double c0 = bench::cpuSeconds(), w0 = bench::wallSeconds();
    std::thread writer([&] { peer.write(all); });
    // Frames are numbered from 1 to the count asked for, so the status reaches that count with the
    // last one.
    while (main.LinkThread->Status.ContainerNumber < frames)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Read before the join, so that the time ends with the last frame decoded and not with the
    // writer's thread.
    const double wall = bench::wallSeconds() - w0, cpu = bench::cpuSeconds() - c0;
    writer.join();

    const double rate = frames / wall;
    // Based on the last frame, the longest of the run: with 20000 frames it has 79 bytes, which
    // makes 145.8 frames a second.
    const double lineRate = 11520.0 / bytesPerFrame; // 115200 baud, 10 bits a character
    std::printf("frames                 %d of %.0f bytes\n", frames, bytesPerFrame);
    std::printf("processed              %.0f frames/s\n", rate);
    std::printf("line rate              %.1f frames/s at 115200 baud\n", lineRate);
    std::printf("ratio to line rate     %.1f x\n", rate / lineRate);
    std::printf("CPU per 1000 frames    %.3f s\n", cpu / frames * 1000);

    std::printf("CPU connected, no data %.1f %% of one core\n", cpuPercentOver(3));
    main.ButtonConnectDisconnectClick();
    // The link has to be down before the second idle figure is taken, or closing it would count
    // towards that figure.
    while (main.LinkThread->Connected)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("CPU after disconnect   %.1f %% of one core\n", cpuPercentOver(3));
    main.close();
    return 0;
}

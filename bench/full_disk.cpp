// Cost of a frame while the log cannot be saved (a full disk), with 0, 1,000
// and 30,000 rows already waiting: frames through a pseudo-terminal into the
// real window, autosave every row, the output folder on a small file system
// that is full (or, where none can be mounted, a folder that has gone away).
#include "BenchSupport.h"
#include "PtyPeer.h"
#include "log/CsvWriter.h"
#include "ui/common/Messages.h"
#include "ui/main/UnitMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <thread>

using namespace ambrel;

namespace {

// The container number is the first field and the one that changes from frame to frame: frame(7)
// begins "#7,1523". The waits in main read it back from the link's status to tell how far the
// frames have come, so a run has to number them upwards.
QByteArray frame(int container)
{
    return "#" + QByteArray::number(container) +
           ",1523,150,2000,2,0,0,1,0,0,1,1,2,345,3,1800,8211,8190,49230,49218,1000$\r\n";
}

// Waits with the event loop running, so that the window's timers and updates go on and their cost
// is measured. A plain sleep would hold them up.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Ends only when the file system takes no more, so it is for a small one: 256 KB holds at most 64
// of these blocks. False means that the filler could not be opened; running out of room is the
// success.
bool fillUp(const QString& folder)
{
    QFile filler(folder + "/filler");
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(4096, 'x');
    // The flush is part of the test because QFile buffers: a write alone can report the full 4096
    // bytes before the disk has refused them.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Set before QApplication is made, which is when Qt picks its platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    setMessageSink([](const QString& m) { std::fprintf(stderr, "message: %s\n", qPrintable(m)); });
    const QString disk = dir.filePath("disk");
    QDir().mkdir(disk);
    // Mounting needs root, so it is not tried without it. A mount that fails counts the same as
    // none, and the folder is removed instead.
    const bool mounted = ::geteuid() == 0 &&
                         QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=256k", "tmpfs", disk}) == 0;
    std::printf("output folder: %s\n", qEnvironmentVariableIsSet("FULL_DISK_HEALTHY") ? "a disk with room"
                                       : mounted                                      ? "a full 256 KB tmpfs"
                                                 : "removed after connecting (no mount here)");
    std::printf("%14s %14s %16s %18s\n", "rows waiting", "us CPU/frame", "frames/s (burst)",
                "CPU % at 145/s");

    for (int waiting : {0, 1000, 30000}) {
        TFormMain main;
        main.CheckBoxEnableLogging->setChecked(true);
        main.CheckBoxEnableGraph->setChecked(false);
        main.SpinEditSaveEveryXEntries->setValue(1);
        // FULL_DISK_HEALTHY=1: the same run onto a disk with room, for comparison.
        const bool healthy = qEnvironmentVariableIsSet("FULL_DISK_HEALTHY");
        main.EditOutputPath->setText(healthy ? dir.path() : disk);
        main.show();
        PtyPeer peer;
        main.EditPort->setText(peer.slavePath());
        main.ButtonConnectDisconnectClick();
        // The output folder is still usable while the window connects. It is filled or removed
        // only now, so that the trouble meets a link already running.
        if (healthy)
            ;
        else if (mounted)
            fillUp(disk);
        else
            QDir(disk).removeRecursively();
        TThreadSerial& link = *main.LinkThread;
        for (int i = 0; i < waiting; ++i)
            main.Records.AddLogEntry(link.Status, QDateTime::currentMSecsSinceEpoch());
        if (!healthy)
            main.Records.SaveLogFile(); // fails: from here on saves are retried

        // A burst: as fast as the program takes them.
        constexpr int Burst = 3000;
        QByteArray frames;
        // Built before the clocks are read, so that putting the frames together is not counted as
        // their handling.
        for (int i = 1; i <= Burst; ++i)
            frames += frame(i);
        const double c0 = bench::cpuSeconds(), w0 = bench::wallSeconds();
        // Written from a second thread, so that this one is free to handle the window's events
        // while the frames go in.
        std::thread writer([&] { peer.write(frames); });
        // The last frame carries the number 3000, so the burst is over once the status shows it.
        while (link.Status.ContainerNumber < Burst)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double cpu = bench::cpuSeconds() - c0, wall = bench::wallSeconds() - w0;
        writer.join();

        // The line's own pace, for five seconds.
        std::atomic<bool> stop = false;
        std::thread paced([&] {
            // Numbering goes on after the burst, so each paced frame is still a new container.
            for (int i = Burst + 1; !stop; ++i) {
                peer.write(frame(i));
                // One frame every 6859 us is about 145.8 a second, the 145/s of the table's
                // heading.
                std::this_thread::sleep_for(std::chrono::microseconds(6859));
            }
        });
        // Half a second at the new pace first, so that what the burst left behind stays out of the
        // five seconds measured.
        spin(500);
        const double c1 = bench::cpuSeconds(), w1 = bench::wallSeconds();
        spin(5000);
        const double percent = 100 * (bench::cpuSeconds() - c1) / (bench::wallSeconds() - w1);
        stop = true;
        // Joined before the disconnect, so that nothing writes to the peer while the link closes.
        paced.join();
        // CPU seconds over the 3000 frames, in microseconds: 0.3 s would print as 100.0.
        std::printf("%14d %14.1f %16.0f %18.1f   (%d rows held at the end)\n", waiting, cpu / Burst * 1e6,
                    Burst / wall, percent, main.LogRows.rowCount());

        main.ButtonConnectDisconnectClick();
        while (link.Connected)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The next count starts with no rows left over and with the folder back: emptied of its
        // filler if mounted, made again if it was removed, and without CSV files from this round.
        main.LogRows.clear();
        if (mounted)
            QFile::remove(disk + "/filler");
        else
            QDir().mkdir(disk);
        for (const QString& f : QDir(disk).entryList({"*.csv"}))
            QFile::remove(disk + "/" + f);
    }
    // Unmounted before the temporary folder is deleted at the end of main, as a mount point cannot
    // be removed while it is in use.
    if (mounted)
        QProcess::execute("umount", {disk});
    return 0;
}

// Cost of adding a fill-log row with a list already holding 10, 1,000 and
// 9,999 rows (the view is shown and scrolls to every new row), and of saving
// 9,999 rows to the CSV file.
#include "BenchSupport.h"
#include "log/CsvWriter.h"
#include "ui/common/Messages.h"
#include "ui/main/UnitMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

using namespace ambrel;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    setMessageSink([](const QString&) {});
    TFormMain main;
    main.resize(1264, 580);
    main.show();
    QCoreApplication::processEvents();
    TThreadSerial& link = *main.LinkThread;
    link.Status.WeightLimit = 2000;
    link.Status.AutoFill = true;

    auto addRows = [&](int n) {
        for (int i = 0; i < n; ++i) {
            link.Status.ContainerNumber++;
            link.Status.Weight = 1000 + i % 500;
            main.Records.AddLogEntry(link.Status, QDateTime::currentMSecsSinceEpoch());
        }
    };
    // CPU time, so that the wait for the view's next update does not count,
    // while the update itself (new rows shown, scrolled to, repainted) does.
    auto settle = [] {
        QEventLoop loop;
        QTimer::singleShot(3 * TFormMain::LogScrollIntervalMs, &loop, &QEventLoop::quit);
        loop.exec();
    };
    for (int held : {10, 1000, 9999}) {
        main.LogRows.clear();
        addRows(held);
        settle();
        const int batch = 1000;
        const double c0 = bench::cpuSeconds();
        for (int i = 0; i < batch; ++i) {
            addRows(1);
            QCoreApplication::processEvents(); // as between two frames
        }
        settle();
        const double us = (bench::cpuSeconds() - c0) / batch * 1e6;
        std::printf("add one row with %5d held: %7.2f us CPU (view updates included)\n", held, us);
    }

    main.LogRows.clear();
    addRows(9999);
    const double w0 = bench::wallSeconds();
    saveLogFile(dir.path(), "bench", main.LogRows);
    std::printf("save 9999 rows:             %7.2f ms\n", (bench::wallSeconds() - w0) * 1e3);
    std::printf("resident memory:            %7.1f MB\n", bench::residentBytes() / 1e6);
    main.close();
    return 0;
}

// Analysis of a saved log of 10^6 rows (the fills in it, with statistics):
// rows per second, beside pandas.read_csv and the same grouping in Python on
// the same file (bench/fills_pandas.py, python3-pandas from Debian), in one run.
#include "BenchSupport.h"
#include "fill/FillReport.h"
#include "fill/LogAnalysis.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <random>

using namespace ambrel;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
    QTemporaryDir dir;

    // Fills of 60 to 90 frames at 10 a second, then settling and a pause, as
    // the simulator sends them. Written in parts, as the logger does, so that
    // this process stays small for the children it measures.
    {
        LogModel model;
        LogFileWriter writer;
        qint64 written = 0;
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> length(60, 90), overshoot(0, 25);
        qint64 ms = 1'700'000'000'000, container = 1;
        DeviceStatus s;
        s.Tare = 150;
        s.WeightLimit = 1000;
        while (written + model.rowCount() < rows) {
            if (model.rowCount() >= 50000) {
                written += model.rowCount();
                writer.save(dir.path(), "log", model);
            }
            const int n = length(rng);
            s.AutoFill = true;
            for (int k = 0; k < n && written + model.rowCount() < rows; ++k) {
                s.FillStatus = k == 0 ? 1 : 2;
                s.Weight = 150 + 1000 * k / n;
                s.Duration = k;
                s.ContainerNumber = container;
                model.append(makeLogRow(s, ms += 100, false));
            }
            s.AutoFill = false;
            s.FillStatus = 4;
            s.ContainerNumber = ++container;
            const int extra = overshoot(rng);
            for (int k = 0; k < 20 && written + model.rowCount() < rows; ++k) {
                s.Weight = 1150 + std::min(k, 5) * extra / 5;
                model.append(makeLogRow(s, ms += 100, false));
                s.FillStatus = 0;
            }
            s.Weight = 150;
        }
        writer.save(dir.path(), "log", model);
    }
    const QString file = dir.filePath("log.csv");
    if (const QString keep = qEnvironmentVariable("AMBREL_BENCH_KEEP"); !keep.isEmpty()) {
        QFile::remove(keep);
        QFile::copy(file, keep); // to run other tools on
    }
    std::printf("log file                %lld rows, %.1f MB\n", static_cast<long long>(rows),
                QFileInfo(file).size() / 1e6);

    const double mb = double(QFileInfo(file).size()) / 1e6;
    // The file is in the page cache after its writing: every reader below
    // reads it from memory.
    auto tool = [&](const char* name, const QStringList& args) {
        const double t0 = bench::wallSeconds();
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(QString::fromLatin1(name), args);
        p.waitForFinished(600000);
        const double t = bench::wallSeconds() - t0;
        std::printf("%-23s %.3f s, %.0f MB/s\n", name, t, mb / t);
    };
    tool("cat", {file});
    tool("wc", {"-l", file});

    // The command line streams its records: its memory does not grow with
    // the logs. Measured first: a child's peak starts from its parent's. Ten copies of the file are read in
    // the same room as one.
    {
        QStringList copies;
        for (int i = 0; i < 10; ++i) {
            const QString copy = dir.filePath(QStringLiteral("copy%1.csv").arg(i));
            QFile::copy(file, copy);
            copies << copy;
        }
        for (const QStringList& files : {QStringList{file}, copies}) {
            const double t0 = bench::wallSeconds();
            std::vector<std::string> command{AMBREL_LOGGER, "--fills"};
            for (const QString& f : files)
                command.push_back(f.toStdString());
            const long peakKb = bench::peakMemoryKb(command);
            const double t = bench::wallSeconds() - t0;
            std::printf("--fills, %2lld file(s)      %.3f s, %.0f MB/s, peak memory %.1f MB\n",
                        static_cast<long long>(files.size()), t, mb * double(files.size()) / t,
                        double(peakKb) / 1024.0);
        }
        for (const QString& c : copies)
            QFile::remove(c);
    }

    const double w0 = bench::wallSeconds();
    const std::vector<FillRecord> fills = fillsInLogs({file});
    const double read = bench::wallSeconds() - w0;
    const QByteArray report = fillReportCsv(fills, {});
    const double ours = bench::wallSeconds() - w0;
    std::printf("ours, reading the log   %.3f s, %.0f MB/s, %.0f rows/s, %zu fills\n", read, mb / read,
                double(rows) / read, fills.size());
    std::printf("ours, with the report   %.3f s, %.0f rows/s\n", ours, double(rows) / ours);

    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(AMBREL_BENCH_DIR "/fills_pandas.py"), file});
    if (!py.waitForFinished(600000) || py.exitCode() != 0) {
        std::printf("pandas                  not measured (python3-pandas: scripts/install-deps --bench)\n%s",
                    py.readAllStandardError().constData());
        return 0;
    }
    const QList<QByteArray> out = py.readAllStandardOutput().trimmed().split(' ');
    const double theirs = out.value(2).toDouble();
    std::printf("pandas                  %.3f s, %.0f rows/s, %s fills\n", theirs, double(rows) / theirs,
                out.value(1).constData());
    std::printf("pandas / ours           %.1f x\n", theirs / ours);
    return 0;
}

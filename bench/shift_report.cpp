// --report over a month of one machine's logs: a file a day at 10 rows a
// second (about 26 million rows), a line filling round the clock with a
// stop now and then, in three shifts. Its time, MB/s and peak memory,
// beside wc -l on the same files. The logs are made by a child process, so
// that this one stays small: a child's peak memory starts from its parent's
// (printed as the floor).
#include "BenchSupport.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <filesystem>
#include <random>

using namespace ambrel;

namespace {

// The month's logs into `folder`: prints the rows, then each file's name.
int generate(const QString& folder, int days)
{
    QStringList files;
    qint64 rows = 0;
    {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> length(60, 90), overshoot(0, 25), stopEvery(100, 300);
        const qint64 first = QDateTime(QDate(2026, 11, 1), QTime(0, 0)).toMSecsSinceEpoch();
        qint64 ms = first, container = 1;
        int untilStop = stopEvery(rng);
        DeviceStatus s;
        s.Tare = 150;
        s.WeightLimit = 650;
        for (int d = 0; d < days; ++d) {
            const qint64 dayEnd = first + qint64(d + 1) * 86400000;
            LogModel model;
            LogFileWriter writer;
            const QString stamp = QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd-hh-mm-ss");
            auto row = [&] {
                model.append(makeLogRow(s, ms += 100, false));
                ++rows;
                if (model.rowCount() >= 100000)
                    writer.save(folder, stamp, model);
            };
            while (ms < dayEnd) {
                const int n = length(rng);
                s.AutoFill = true;
                for (int k = 0; k < n; ++k) {
                    s.FillStatus = k == 0 ? 1 : 2;
                    s.Weight = 150 + 500 * k / n;
                    s.Duration = k;
                    s.ContainerNumber = container;
                    row();
                }
                s.AutoFill = false;
                s.FillStatus = 4;
                s.ContainerNumber = ++container;
                const int extra = overshoot(rng);
                for (int k = 0; k < 20; ++k) {
                    s.Weight = 650 + std::min(k, 5) * extra / 5;
                    row();
                }
                s.Weight = 150;
                s.FillStatus = 0;
                if (--untilStop == 0) {
                    // The line stands for 5 to 30 minutes, its frames coming on.
                    const int standing = 3000 + int(rng() % 15000);
                    for (int k = 0; k < standing; ++k)
                        row();
                    untilStop = stopEvery(rng);
                }
            }
            writer.save(folder, stamp, model);
            files << writer.fileName();
        }
    }
    std::printf("%lld\n", static_cast<long long>(rows));
    for (const QString& f : files)
        std::printf("%s\n", qPrintable(f));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 3 && std::string(argv[1]) == "--generate")
        return generate(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    const std::string days = argc > 1 ? argv[1] : "30";
    char folderTemplate[] = "/tmp/shift_report-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    const std::string list = folder + "/files.txt";
    int status = -1;
    bench::peakMemoryKb({argv[0], "--generate", folder, days}, &status, list);
    std::vector<std::string> files;
    long long rows = 0, bytes = 0;
    {
        std::ifstream in(list);
        std::string line;
        in >> rows;
        while (std::getline(in, line))
            if (!line.empty()) {
                files.push_back(line);
                bytes += static_cast<long long>(std::filesystem::file_size(line));
            }
    }
    const double mb = double(bytes) / 1e6;
    std::printf(
        "logs                  %d files, %lld rows, %.0f MB; this process %.1f MB (the floor below)\n",
        int(files.size()), rows, mb, double(bench::residentBytes()) / 1048576.0);

    // The files are in the page cache after their writing, for every reader below.
    std::vector<std::string> wc{"/usr/bin/wc", "-l"},
        report{AMBREL_LOGGER,  "--report",
               "--shifts",     "06:00 Early, 14:00 Late, 22:00 Night",
               "--breaks",     "10:00-10:15, 18:00-18:15, 02:00-02:15",
               "--stop-after", "2m",
               "--nominal",    "500",
               "--price",      "2.5"};
    for (const std::string& f : files) {
        wc.push_back(f);
        report.push_back(f);
    }
    // The two in turn, RUNS rounds (5 unless SHIFT_REPORT_RUNS says), so that
    // a shared machine's slow moments fall on both alike: the median and range.
    const int runs =
        std::getenv("SHIFT_REPORT_RUNS") ? std::max(1, std::atoi(std::getenv("SHIFT_REPORT_RUNS"))) : 5;
    const std::string out = folder + "/shifts.csv";
    std::vector<double> wcTimes, reportTimes;
    long wcPeak = 0, reportPeak = 0;
    int wcStatus = 0, reportStatus = 0;
    for (int r = 0; r < runs; ++r) {
        double t0 = bench::wallSeconds();
        wcPeak = std::max(wcPeak, bench::peakMemoryKb(wc, &wcStatus, {}));
        wcTimes.push_back(bench::wallSeconds() - t0);
        t0 = bench::wallSeconds();
        reportPeak = std::max(reportPeak, bench::peakMemoryKb(report, &reportStatus, out));
        reportTimes.push_back(bench::wallSeconds() - t0);
    }
    auto say = [&](const char* name, const std::vector<double>& times, long peakKb, int exit) {
        const bench::Spread t = bench::spreadOf(times);
        std::printf("%-21s %.2f s [%.2f, %.2f], %.0f MB/s, %.1f M rows/s, peak memory %.1f MB, exit %d\n",
                    name, t.median, t.low, t.high, mb / t.median, double(rows) / t.median / 1e6,
                    double(peakKb) / 1024.0, exit);
    };
    std::printf("%d runs of each, in turn: the median [low, high]\n", runs);
    say("wc -l", wcTimes, wcPeak, wcStatus);
    say("--report", reportTimes, reportPeak, reportStatus);
    std::printf("--report / wc -l      %.1f x (medians)\n",
                bench::spreadOf(reportTimes).median / bench::spreadOf(wcTimes).median);
    std::vector<std::string> lines;
    {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    std::printf("                      %zu shifts reported\n", lines.empty() ? 0 : lines.size() - 1);
    if (lines.size() > 2)
        std::printf("a shift's line:       %s\n", lines[lines.size() / 2].c_str());
    std::filesystem::remove_all(folder);
    return 0;
}

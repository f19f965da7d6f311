// What the chain over the records costs: a CSV log save of one row with and
// without it (signed and not), as CPU time a save and as a share of one core
// at the line rate of 10 frames a second saved one by one; and --verify's
// pace over a folder of records beside sha256sum on the same files.
#include "BenchSupport.h"
#include "integrity/Chain.h"
#include "integrity/Verify.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace ambrel;

namespace {

DeviceStatus statusOf(qint64 i)
{
    DeviceStatus s;
    s.ContainerNumber = int(i / 40);
    s.Weight = int(100 + i % 600);
    s.Tare = 100;
    s.WeightLimit = 605;
    s.FillStatus = int(i % 4);
    return s;
}

// CPU seconds per save of `rowsPerSave` rows, `saves` of them.
double saveCost(const QString& folder, int saves, int rowsPerSave, ChainWriter* chain)
{
    LogFileWriter writer;
    writer.setWitness(chain);
    LogModel model;
    qint64 i = 0;
    const double c0 = bench::cpuSeconds();
    for (int k = 0; k < saves; ++k) {
        for (int r = 0; r < rowsPerSave; ++r, ++i)
            model.append(makeLogRow(statusOf(i), 1765866506000 + i * 100, false));
        writer.save(folder, QStringLiteral("log"), model);
    }
    return (bench::cpuSeconds() - c0) / saves;
}

qint64 folderBytes(const QString& folder)
{
    qint64 n = 0;
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files))
        n += f.size();
    return n;
}

double sha256sumSeconds(const QStringList& files)
{
    QProcess sum;
    sum.setStandardOutputFile(QProcess::nullDevice());
    const double w0 = bench::wallSeconds();
    sum.start(QStringLiteral("sha256sum"), files);
    sum.waitForFinished(-1);
    return bench::wallSeconds() - w0;
}

void writeRecords(const QString& folder, qint64 rows, int perSave)
{
    ChainWriter chain(folder, QStringLiteral("F1"), newSigningKey());
    LogFileWriter writer;
    writer.setWitness(&chain);
    LogModel model;
    for (qint64 i = 0; i < rows; ++i) {
        model.append(makeLogRow(statusOf(i), 1765866506000 + i * 100, false));
        if (model.rowCount() == perSave)
            writer.save(folder, QStringLiteral("log"), model);
    }
    if (model.rowCount() > 0)
        writer.save(folder, QStringLiteral("log"), model);
    chain.end();
}

void verifyPace(qint64 rows, int perSave)
{
    QTemporaryDir dir;
    writeRecords(dir.path(), rows, perSave);
    const qint64 bytes = folderBytes(dir.path());
    QStringList files;
    for (const QFileInfo& f : QDir(dir.path()).entryInfoList(QDir::Files))
        files << f.filePath();
    // Once through each first, so that both read from the page cache.
    verifyFolder(dir.path());
    sha256sumSeconds(files);
    const double w0 = bench::wallSeconds();
    const VerifyReport report = verifyFolder(dir.path());
    const double verifyS = bench::wallSeconds() - w0;
    const double sumS = sha256sumSeconds(files);
    std::printf("\n--verify of %lld rows in saves of %d (%.0f MB, of it the chain %.0f MB): %s\n",
                static_cast<long long>(rows), perSave, double(bytes) / 1e6,
                double(QFileInfo(QDir(dir.path()).entryInfoList({"*.chain"}).value(0)).size()) / 1e6,
                report.intact() ? "intact" : "NOT INTACT");
    std::printf("  --verify   %6.2f s  %6.0f MB/s\n", verifyS, double(bytes) / 1e6 / verifyS);
    std::printf("  sha256sum  %6.2f s  %6.0f MB/s   (--verify takes %.2f x its time)\n", sumS,
                double(bytes) / 1e6 / sumS, verifyS / sumS);
}

// A chain someone wrote to exhaust --verify, and the folder it lies in:
// with `files`, that many files named and none there; else `saves` saves of
// `saveMb` over `fileMb` of newlines, none holding, or with `saves` 0 the
// file saved a MB at a time and one byte in its middle changed.
void hostileFolder(const QString& folder, int files, int fileMb, int saveMb, int saves)
{
    ChainWriter chain(folder, QStringLiteral("F1"), std::nullopt);
    for (int i = 0; i < files; ++i)
        chain.wrote(QDir(folder).filePath(QStringLiteral("file-%1.csv").arg(i)), 0, "x\n",
                    WriteWitness::Kind::Rows);
    if (files > 0)
        return;
    const QString name = QDir(folder).filePath(QStringLiteral("newlines.csv"));
    const QByteArray block(1 << 20, '\n');
    {
        QFile f(name);
        f.open(QIODevice::WriteOnly);
        for (int mb = 0; mb < fileMb; ++mb)
            f.write(block);
    }
    const QByteArray save = QByteArray(qsizetype(saveMb) << 20, '\n').append('x');
    for (int i = 0; i < saves; ++i)
        chain.wrote(name, qint64(i) * save.size(), save, WriteWitness::Kind::Rows);
    if (saves > 0)
        return;
    for (int mb = 0; mb < fileMb; ++mb)
        chain.wrote(name, qint64(mb) << 20, block, WriteWitness::Kind::Rows);
    chain.end();
    QFile f(name);
    f.open(QIODevice::ReadWrite);
    f.seek((qint64(fileMb) << 20) / 2);
    f.write("x");
}

// Run first, while this process is small: a spawned child's peak counts
// the memory its parent had when it was spawned (the floor below).
void hostileChains(const char* self)
{
    std::printf("--verify over hostile chains (the program, a process of its own)\n");
    std::printf("%-56s %8s %12s %5s\n", "", "seconds", "peak memory", "exit");
    struct Case {
        const char* name;
        int files, fileMb, saveMb, saves;
    };
    const Case cases[] = {{"a 10 MB chain naming 60,000 files", 60000, 0, 0, 0},
                          {"20 saves of 50 MB over 100 MB of newlines", 0, 100, 50, 20},
                          {"20 saves of 20 MB over 60 MB of newlines (each named)", 0, 60, 20, 20},
                          {"a changed 200 MB file of newlines, 1 MB saves", 0, 200, 0, 0},
                          {"a changed 60 MB file of newlines, 1 MB saves (named)", 0, 60, 0, 0}};
    for (const Case& c : cases) {
        QTemporaryDir dir;
        // Made by a process of its own, so that this one stays small.
        bench::peakMemoryKb({self, "--hostile", dir.path().toStdString(), std::to_string(c.files),
                             std::to_string(c.fileMb), std::to_string(c.saveMb), std::to_string(c.saves)});
        int status = 0;
        const double w0 = bench::wallSeconds();
        const long kb = bench::peakMemoryKb({AMBREL_LOGGER, "--verify", dir.path().toStdString()}, &status);
        std::printf("%-56s %8.2f %9.1f MB %5d\n", c.name, bench::wallSeconds() - w0, double(kb) / 1024,
                    status);
    }
    std::printf("%-56s %8s %9.1f MB\n", "the floor: ambrel-logger --version", "",
                double(bench::peakMemoryKb({AMBREL_LOGGER, "--version"})) / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // "integrity FOLDER ROWS PER_SAVE" writes such a folder; "integrity
    // FOLDER" only verifies one: for profiling either.
    if (argc == 7 && QByteArrayView(argv[1]) == "--hostile") {
        hostileFolder(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                      atoi(argv[6]));
        return 0;
    }
    if (argc == 4) {
        writeRecords(QString::fromLocal8Bit(argv[1]), atoll(argv[2]), atoi(argv[3]));
        return 0;
    }
    if (argc == 2) {
        const double w0 = bench::wallSeconds();
        const VerifyReport r = verifyFolder(QString::fromLocal8Bit(argv[1]));
        std::printf("%s in %.2f s, %.0f MB/s\n", r.intact() ? "intact" : "NOT INTACT",
                    bench::wallSeconds() - w0, double(r.bytes) / 1e6 / (bench::wallSeconds() - w0));
        return 0;
    }
    hostileChains(argv[0]);
    std::printf("\na CSV log save of one row (20000 saves each), CPU time\n");
    std::printf("%-24s %12s %20s\n", "", "us a save", "core at 10 saves/s");
    double plain = 0;
    for (int way = 0; way < 3; ++way) {
        QTemporaryDir dir;
        std::unique_ptr<ChainWriter> chain;
        if (way > 0)
            chain = std::make_unique<ChainWriter>(dir.path(), QStringLiteral("F1"),
                                                  way == 2 ? std::optional(newSigningKey()) : std::nullopt);
        const double s = saveCost(dir.path(), 20000, 1, chain.get());
        if (way == 0)
            plain = s;
        const char* names[] = {"no chain", "chain", "chain, signed"}; // a second or 64 saves apart
        std::printf("%-24s %12.1f %19.4f%% %s\n", names[way], s * 1e6, s * 10 * 100,
                    way ? qPrintable(QStringLiteral("(+%1 us)").arg((s - plain) * 1e6, 0, 'f', 1)) : "");
    }

    // Folders of saves of 100 rows and of one row (the chain then outweighs the log).
    for (const auto& [rows, perSave] : {std::pair<qint64, int>{5000000, 100}, {500000, 1}})
        verifyPace(rows, perSave);
    return 0;
}

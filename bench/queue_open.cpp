// Opening a large record queue file: the time it takes and the memory it
// needs, which follow the number of records, not their text.
//   queue_open [MEGABYTES]   (default 1024)

#include "BenchSupport.h"
#include "publish/FillQueue.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

// Writes a synthetic queue file of the size asked for, opens it through FillQueue and takes time
// and resident memory on either side of the open. The exit code is 0 only if the queue opened and
// gave back ten waiting records.
int main(int argc, char** argv)
{
    const qint64 megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
    QTemporaryDir dir;
    const QString name = dir.filePath("mqtt-queue-F1.txt");
    qint64 records = 0, bytes = 0;
    {
        // The braces around the writing matter: they close the QFile, and so flush it, before the
        // queue opens the same name, and they free the block before memory is first read.
        QFile f(name);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block;
        // A fill record as the program queues it, about 320 bytes.
        const QByteArray line = "- "
                                "{\"container\":2,\"deviation\":6,\"deviationPercent\":0.6,\"duration\":56,"
                                "\"end\":\"2026-12-16T06:"
                                "33:34.899Z\",\"fillingMs\":3100,\"id\":\"F1/2026-12-16T06:33:34.799Z/"
                                "2\",\"kind\":\"auto\",\"machine\":"
                                "\"F1\",\"netAtStop\":1006,\"notes\":\"\",\"outcome\":\"reached "
                                "limit\",\"settled\":true,\"settledNet\":"
                                "1006,\"start\":\"2026-12-16T06:33:34.799Z\",\"target\":1000}\n";
        // `bytes` grows only when a block is written, so the size is checked in steps of a little
        // over 4 MiB and the file may pass the size asked for by about one block.
        while (bytes < megabytes * 1024 * 1024) {
            block += line;
            ++records;
            // The damaged line is not counted in `records`: 350,000 records come with 3 damaged
            // lines, a figure to hold against the lines set aside printed below.
            if (records % 100000 == 0)
                block += "- {\x01\x02 damaged\n"; // one line in 100,000 is not a record
            if (block.size() > (1 << 22)) {
                f.write(block);
                bytes += block.size();
                block.clear();
            }
        }
        f.write(block);
        bytes += block.size();
    }
    const long long before = bench::residentBytes();
    const double t0 = bench::wallSeconds();
    ambrel::FillQueue queue(name, 100000);
    QString error;
    if (!queue.open(error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const double opened = bench::wallSeconds() - t0;
    // On Linux ru_maxrss is in kilobytes, hence the single division by 1024 below; it is the peak
    // since the process began, so it covers the writing too.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long long after = bench::residentBytes();
    // Read back after the second memory figure, so that the text of these ten records is not
    // counted in it.
    const auto first = queue.waitingFrom(0, 10);
    std::printf("queue file       %.0f MB, %lld records, %d lines set aside\n", double(bytes) / 1048576.0,
                static_cast<long long>(records), queue.droppedAtOpen());
    std::printf("open             %.2f s (read, check each record's JSON, rewrite without the bad lines)\n",
                opened);
    std::printf("resident         %.1f MB before, %.1f MB after, peak %.1f MB (%.1f bytes a record)\n",
                double(before) / 1048576.0, double(after) / 1048576.0, double(u.ru_maxrss) / 1024.0,
                double(after - before) / double(records));
    std::printf("first record     %d bytes read back\n", first.empty() ? 0 : int(first.front().json.size()));
    return first.size() == 10 ? 0 : 1;
}

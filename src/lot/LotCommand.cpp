/*
 * Runs saved logs through a LotBook, prints each closed lot as a CSV line and writes its PDF when
 * a folder is given. The log reader reports file names and fills in turn; the positions of a lot's
 * first and last file give its sources, and finish() brings out the lot still open at the end.
 */
#include "LotCommand.h"

#include "LotBook.h"
#include "LotReport.h"
#include "base/Errors.h"
#include "fill/LogAnalysis.h"

#include <QDir>

namespace ambrel {

int printLots(const LotCommand& command, FILE* out, FILE* err)
{
    LotBook book(command.product);
    if (!book.valid())
        throw AppError(QStringLiteral("a nominal quantity below %1 has no tolerable negative error")
                           .arg(SmallestNominal));
    // Stays true when the logs hold no package, so an empty run returns LotsPass.
    bool allPass = true;
    auto write = [out](const QByteArray& text) {
        std::fwrite(text.constData(), 1, size_t(text.size()), out);
    };
    write(lotCsvHeader());
    auto take = [&](const std::vector<LotVerdict>& lots) {
        for (const LotVerdict& lot : lots) {
            write(lotCsvLine(command.machine, lot));
            allPass = allPass && lot.pass;
            if (!command.reportFolder.isEmpty())
                writeLotPdf(QDir(command.reportFolder).filePath(lotReportName(lot)), command.machine, lot);
        }
    };
    // The files are read in order, so a lot's fills came from the files
    // between the one its first fill was read from and its last fill's.
    QStringList read;
    qsizetype first = -1, previous = -1;
    auto sources = [&read](qsizetype from, qsizetype to) {
        // Both ends count: from 1 to 3 takes three names.
        return from < 0 ? QStringList() : read.mid(from, to - from + 1);
    };
    QStringList warnings;
    readFillsInLogs(
        command.files,
        [&](const FillRecord& r) {
            const qsizetype now = read.size() - 1;
            std::vector<LotVerdict> closed = book.add(r);
            const LotAccumulator* open = book.current();
            for (size_t i = 0; i < closed.size(); ++i) {
                // Closed with this fill (its size reached), or before it.
                const bool withIt = !open && i + 1 == closed.size();
                // A lot opened and closed by the same fill was not open between two calls, so
                // `first` knows nothing of it and the current file is its start.
                const qsizetype from = withIt && closed[i].firstMs == r.startMs ? now : first;
                closed[i].sources = sources(from, withIt ? now : previous);
                first = -1;
            }
            if (open && (first < 0 || open->firstMs() == r.startMs))
                first = now;
            previous = now;
            take(closed);
        },
        {}, &warnings, [&read](const QString& name) { read.append(name); });
    std::vector<LotVerdict> last = book.finish();
    // No fill follows this lot, so it ends in the file of the last fill seen.
    for (LotVerdict& lot : last)
        lot.sources = sources(first, previous);
    take(last);
    for (const QString& w : warnings)
        std::fprintf(err, "warning: %s\n", qPrintable(w));
    return allPass ? LotsPass : LotFails;
}

} // namespace ambrel

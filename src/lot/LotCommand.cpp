#include "LotCommand.h"

#include "LotBook.h"
#include "LotReport.h"
#include "base/Errors.h"
#include "fill/LogAnalysis.h"

#include <QDateTime>
#include <QDir>

namespace ambrel {

int printLots(const LotCommand& command, FILE* out, FILE* err)
{
    LotBook book(command.product);
    if (!book.valid())
        throw AppError(QStringLiteral("a nominal quantity below %1 has no tolerable negative error")
                           .arg(SmallestNominal));
    bool allPass = true;
    int written = 0;
    auto write = [out](const QByteArray& text) {
        std::fwrite(text.constData(), 1, size_t(text.size()), out);
    };
    write(lotCsvHeader());
    auto take = [&](const std::vector<LotVerdict>& lots) {
        for (const LotVerdict& lot : lots) {
            write(lotCsvLine(command.machine, lot));
            allPass = allPass && lot.pass;
            if (!command.reportFolder.isEmpty()) {
                const QString name =
                    QDir(command.reportFolder)
                        .filePath(QStringLiteral("lot-%1-%2.pdf")
                                      .arg(QDateTime::fromMSecsSinceEpoch(lot.firstMs)
                                               .toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss")))
                                      .arg(++written));
                writeLotPdf(name, command.machine, lot);
            }
        }
    };
    QStringList warnings;
    readFillsInLogs(
        command.files, [&](const FillRecord& r) { take(book.add(r)); }, {}, &warnings);
    take(book.finish());
    for (const QString& w : warnings)
        std::fprintf(err, "warning: %s\n", qPrintable(w));
    return allPass ? LotsPass : LotFails;
}

} // namespace ambrel

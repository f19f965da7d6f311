/*
 * Writes each closed lot as a row of a shared CSV file and as a PDF report of its own. Lots enter
 * a queue first and leave it from the front once both parts are done, so a failed write holds back
 * the ones behind it and their order is kept. Two flags on each queued lot remember which part is
 * finished, and a retry does only the rest. Retries come from new lots, idle passes and flushes,
 * and a successor can take over the queue with its flags.
 */
#include "LotFilesOutput.h"

#include "base/Errors.h"
#include "fill/FillReport.h"
#include "lot/LotReport.h"
#include "platform/OutputFiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <cerrno>

namespace ambrel {

LotFilesOutput::LotFilesOutput(QString folder, QString machine)
    : m_folder(std::move(folder)), m_machine(std::move(machine))
{
}

QString LotFilesOutput::lotsFileName(const QString& folder)
{
    return QDir(outputFolderPath(folder)).filePath(QStringLiteral("lots.csv"));
}

QString LotFilesOutput::reportFileName(const QString& folder, const LotVerdict& lot)
{
    return QDir(outputFolderPath(folder)).filePath(lotReportName(lot));
}

void LotFilesOutput::lot(const LotVerdict& lot)
{
    m_waiting.push_back({lot});
    // A lot from the journal may have been written before the restart; without this look at the
    // files its row could appear twice.
    if (lot.fromJournal)
        markWritten(m_waiting.back());
    // Behind lots that wait: the file keeps their order.
    if (m_waiting.size() == 1 || !m_failed.isValid() || m_failed.hasExpired(RetryMs))
        writeWaiting();
}

void LotFilesOutput::markWritten(Waiting& w) const
{
    // Its row names its first and last package to the millisecond.
    const QByteArray period =
        ',' + isoLocalTime(w.lot.firstMs).toUtf8() + ',' + isoLocalTime(w.lot.lastMs).toUtf8() + ',';
    QFile rows(lotsFileName(m_folder));
    // The isFile test comes before the open, since opening a FIFO could block.
    if (QFileInfo(rows).isFile() && rows.open(QIODevice::ReadOnly))
        while (!rows.atEnd())
            if (rows.readLine().contains(period)) {
                w.rowWritten = true;
                break;
            }
    const QFileInfo report(reportFileName(m_folder, w.lot));
    // An empty file does not count as a report, so it is written again.
    w.reportWritten = report.isFile() && !report.isSymLink() && report.size() > 0;
}

void LotFilesOutput::lotJournalTrouble(const QString& why)
{
    // The same reason is told once, however often it is reported. An empty reason with no trouble
    // before it also ends here, so "again" is said only after a failure.
    if (why == m_journalError)
        return;
    m_journalError = why;
    tell(why.isEmpty() ? QStringLiteral("the lot under way is kept on the disk again")
                       : QStringLiteral("the lot under way is not kept on the disk: %1").arg(why));
    changed();
}

void LotFilesOutput::adopt(std::deque<Waiting> waiting)
{
    if (waiting.empty())
        return;
    // The flags move along with the lot: one whose row the predecessor wrote gets only its report
    // here.
    for (Waiting& w : waiting)
        m_waiting.push_back(std::move(w));
    writeWaiting();
}

void LotFilesOutput::idle()
{
    // m_failed is valid only after a failed try, and each failure restarts it, so idle passes try
    // at most once per RetryMs.
    if (!m_waiting.empty() && m_failed.isValid() && m_failed.hasExpired(RetryMs))
        writeWaiting();
}

// Does not wait for RetryMs: whoever flushes wants a try now.
bool LotFilesOutput::flush() { return m_waiting.empty() || writeWaiting(); }

// Makes a single try and does not use the deadline.
void LotFilesOutput::stop(QDeadlineTimer) { flush(); }

bool LotFilesOutput::writeWaiting()
{
    // Kept to compare with a new failure: a disk that stays full fails at every retry, but the
    // operator hears of it once until the message changes.
    const QString before = m_error;
    while (!m_waiting.empty()) {
        Waiting& w = m_waiting.front();
        try {
            if (!w.rowWritten) {
                appendRow(w.lot);
                // Set only after appendRow has returned. If the report then fails, the next try
                // skips the row instead of adding it a second time.
                w.rowWritten = true;
            }
            if (!w.reportWritten) {
                writeReport(w.lot);
                w.reportWritten = true;
            }
        } catch (const IoError& e) {
            m_error = e.message();
            m_failed.start();
            if (m_error != before)
                tell(QStringLiteral("lot files not written, %1 lots waiting: %2")
                         .arg(m_waiting.size())
                         .arg(m_error));
            changed();
            // Stops at the first failure; going on to later lots would put their rows ahead of
            // this one.
            return false;
        }
        m_waiting.pop_front();
        ++m_written;
    }
    if (!m_error.isEmpty()) {
        m_error.clear();
        m_failed.invalidate();
        tell(QStringLiteral("lot files written again"));
        changed();
    }
    return true;
}

void LotFilesOutput::appendRow(const LotVerdict& lot)
{
    const QString name = lotsFileName(m_folder);
    RecordCsv csv = openRecordCsv(name, lotCsvHeader(), [this](const QString& from, const QString& to) {
        if (m_witness)
            m_witness->renaming(from, to);
    });
    if (!csv.keptAs.isEmpty())
        tell(QStringLiteral(
                 "lots.csv had the columns of an earlier version: kept as %1, a new lots.csv begins")
                 .arg(csv.keptAs));
    File& file = csv.file;
    const qint64 size = csv.size;
    // In an empty file the header goes out in the same append as the first row, so a failure
    // cannot be followed by a second header.
    const QByteArray text = (size == 0 ? lotCsvHeader() : QByteArray()) + lotCsvLine(m_machine, lot);
    // A non-zero result is an error code; as an IoError it reaches writeWaiting, which keeps the
    // lot.
    if (const int error = file.appendWhole(text, size))
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, systemError(error)));
    // Told only after the append succeeded, with the offset and the exact bytes added.
    if (m_witness)
        m_witness->wrote(name, size, text, WriteWitness::Kind::Record);
}

void LotFilesOutput::writeReport(const LotVerdict& lot)
{
    // Returning normally counts as done: writeWaiting marks the report written, and the lot leaves
    // the queue with its row alone.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return; // no fonts to draw a report with
    // Drawn in memory, written under a name of its own and renamed: the
    // report is whole or not there.
    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    LotVerdict named = lot;
    // The position is taken at each try, so a report delayed by a failure names the one at the
    // time it is drawn.
    if (m_witness)
        named.chainPosition = m_witness->position();
    writeLotPdf(pdf, m_machine, named);
    const QString name = reportFileName(m_folder, lot);
    replaceFileWhole(name, pdf.data());
    if (m_witness)
        m_witness->replaced(name, pdf.data());
}

QString LotFilesOutput::statusLine() const
{
    // Unwritten lots with an error take precedence over journal trouble, as there is room for one
    // line.
    if (!m_journalError.isEmpty() && (m_waiting.empty() || m_error.isEmpty()))
        return QStringLiteral("Lot files : the lot under way is not kept on the disk: %1")
            .arg(m_journalError);
    if (m_waiting.empty() || m_error.isEmpty())
        return {};
    return QStringLiteral("Lot files : %1 lots not written: %2").arg(m_waiting.size()).arg(m_error);
}

QStringList LotFilesOutput::summary() const
{
    QString line = QStringLiteral("lot files: %1 lots written").arg(m_written);
    if (!m_waiting.empty())
        line += QStringLiteral(", %1 not written: %2").arg(m_waiting.size()).arg(m_error);
    return {line};
}

void LotFilesOutput::handOver(Output& successor)
{
    // The queue is taken only once the successor proves to be of this class; otherwise the lots
    // stay here.
    if (auto* next = dynamic_cast<LotFilesOutput*>(&successor))
        next->adopt(takeWaiting());
}

OutputKind<NoSettings> lotFilesKind()
{
    OutputKind<NoSettings> kind;
    kind.id = QStringLiteral("lot files");
    kind.wanted = [](const RunPlace& p, const NoSettings&) {
        return p.lots && p.logging && !p.folder.isEmpty();
    };
    // An output's folder and machine ID are const, so a change of either takes a new output.
    kind.followsFolder = kind.followsMachine = true;
    kind.make = [](const RunPlace& p, const NoSettings&, const RecordServices& services) {
        auto output = std::make_unique<LotFilesOutput>(p.folder, p.machine);
        // Set before the output is handed out, so that its first write already has a witness.
        output->setWitness(services.witness);
        return std::unique_ptr<Output>(std::move(output));
    };
    return kind;
}

} // namespace ambrel

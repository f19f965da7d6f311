/*
 * Records each finished shift as a line in shifts.csv and, where a GUI application runs, as a PDF
 * report. shift() queues both and calls write(), which appends the lines first and then draws the
 * reports one by one. An item leaves its queue only after it was written, so a failure keeps it
 * for a later try and shows in statusLine() until a write succeeds. An optional witness is told of
 * each append, rename and report.
 */
#include "ShiftFilesOutput.h"

#include "base/Errors.h"
#include "fill/FillReport.h"
#include "lot/LotReport.h"
#include "platform/OutputFiles.h"

#include "ShiftPdf.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

namespace ambrel {

ShiftFilesOutput::ShiftFilesOutput(QString folder, QString machine)
    : m_folder(std::move(folder)), m_machine(std::move(machine))
{
}

QString ShiftFilesOutput::fileName(const QString& folder)
{
    return QDir(outputFolderPath(folder)).filePath(QStringLiteral("shifts.csv"));
}

// The cells of line() must follow this order exactly. The six columns from FILLING S to BREAK S
// are filled by its loop over the line states, so a new state needs a column here.
QByteArray ShiftFilesOutput::header()
{
    return "SHIFT,DAY,SHIFT BEGIN,SHIFT END,SEEN FROM,SEEN TO,PLANNED S,RUN S,STOP S,FILLING S,READY S,MENU "
           "S,STOPPED S,NO FRAMES S,BREAK S,"
           "FILLS AUTO,FILLS MANUAL,FILLS ABORTED,JUDGED,GOOD,PACKAGES,BELOW T1,BELOW T2,ABOVE UPPER,"
           "GIVE-AWAY KG,GIVE-AWAY MONEY,IDEAL CYCLE "
           "S,AVAILABILITY,PERFORMANCE,QUALITY,OEE,"
           "STOPS,NOT GIVEN,STOP COUNT,MTBF S,MTTR S,CURRENCY\r\n";
}

// A figure that is not known leaves an empty cell instead of a zero, so the columns after it keep
// their places and a reader can tell the two apart.
QByteArray ShiftFilesOutput::line(const ShiftTimes& t, const ShiftFigures& f, bool cycleLearned,
                                  const std::optional<Product>& product)
{
    auto factor = [](const std::optional<double>& v) { return v ? QString::number(*v, 'f', 4) : QString(); };
    // To the millisecond the frames were stamped with.
    auto seconds = [](qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3); };
    // All stops share one cell, each as its begin, the seconds lost and the reason, with "; "
    // between them.
    QStringList stops;
    for (const LineStop& s : t.stops)
        stops << QStringLiteral("%1 %2 s %3").arg(isoLocalTime(s.beginMs), seconds(s.lostMs), s.reason);
    QStringList cells{csvTextCell(t.period.name),
                      t.period.day.toString(Qt::ISODate),
                      isoLocalTime(t.period.beginMs),
                      isoLocalTime(t.period.endMs),
                      isoLocalTime(t.fromMs),
                      isoLocalTime(t.toMs),
                      seconds(f.plannedMs),
                      seconds(f.runMs),
                      seconds(f.stopMs)};
    for (int s = 0; s < LineStateCount; ++s)
        cells << seconds(t.ms[size_t(s)]);
    cells << QString::number(t.autoFills) << QString::number(t.manualFills) << QString::number(t.abortedFills)
          << QString::number(t.judged) << QString::number(t.good);
    // Both branches must add six cells. Without a price above zero the money cell stays empty, and
    // so does the currency at the end of the line.
    if (product) {
        const double kg = shiftGiveAwayKg(t, *product);
        cells << QString::number(t.packages) << QString::number(t.belowT1) << QString::number(t.belowT2)
              << QString::number(t.aboveUpper) << QString::number(kg, 'f', 3)
              << (product->pricePerKg > 0 ? QString::number(kg * product->pricePerKg, 'f', 2) : QString());
    } else {
        cells << QString() << QString() << QString() << QString() << QString() << QString();
    }
    // A learned ideal cycle is marked in its cell: 4200 ms is written as "4.200 learned".
    cells << (f.idealCycleMs
                  ? seconds(*f.idealCycleMs) + (cycleLearned ? QStringLiteral(" learned") : QString())
                  : QString())
          << factor(f.availability) << factor(f.performance) << factor(f.quality) << factor(f.oee)
          << csvTextCell(stops.join(QStringLiteral("; ")))
          << csvTextCell(f.missing.join(QStringLiteral("; "))) << QString::number(f.stops)
          << (f.mtbfMs ? seconds(*f.mtbfMs) : QString()) << (f.mttrMs ? seconds(*f.mttrMs) : QString())
          << (product && product->pricePerKg > 0 ? product->currency : QString());
    return cells.join(u',').toUtf8() + "\r\n";
}

// False under a plain QCoreApplication or with no application object at all; shift() then queues
// only the line.
bool ShiftFilesOutput::drawsReports() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()); }

QString ShiftFilesOutput::reportFileName(const QString& folder, const ShiftTimes& shift)
{
    return QDir(outputFolderPath(folder)).filePath(shiftReportName(shift));
}

void ShiftFilesOutput::writeReport(const ShiftUpdate& u)
{
    // Drawn in memory, written under a name of its own and renamed: the
    // report is whole or not there.
    QBuffer pdf;
    // The buffer must be open before the PDF is drawn into it.
    pdf.open(QIODevice::WriteOnly);
    writeShiftPdf(pdf, m_machine, u.shift, u.figures, u.cycleLearned, u.product,
                  m_witness ? m_witness->position() : QString());
    // A later run inside the same shift (after a restart) never overwrites
    // the report an earlier one wrote: its own goes beside it.
    const QString first = reportFileName(m_folder, u.shift);
    // The number always goes onto the first name less its ".pdf", giving "-2.pdf", then "-3.pdf",
    // not a chain of suffixes. Links are tested separately because exists() is false for a link
    // whose target is gone.
    QString name = first;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = first.chopped(4) + QStringLiteral("-%1.pdf").arg(n);
    // The witness hears of the report only after it is in place, with the very bytes that were
    // written.
    replaceFileWhole(name, pdf.data());
    if (m_witness)
        m_witness->replaced(name, pdf.data());
}

// Updates of a shift still running are ignored. The line is formatted at once, while the report
// keeps a copy of the update to draw from later.
void ShiftFilesOutput::shift(const ShiftUpdate& u)
{
    if (!u.final)
        return;
    m_waiting += line(u.shift, u.figures, u.cycleLearned, u.product);
    if (drawsReports())
        m_reportsWaiting.push_back(u);
    write(true);
}

// A last try that does not wait out the retry pause; the deadline is not consulted.
void ShiftFilesOutput::stop(QDeadlineTimer) { write(true); }

// With `now` false a recent failure holds the attempt back until RetryMs has passed; with true it
// is made at once. An IoError ends here and is not passed on to the caller.
void ShiftFilesOutput::write(bool now)
{
    if (m_waiting.isEmpty() && m_reportsWaiting.empty())
        return;
    // What failed is tried again about once a second, not with every pass
    // (a report is drawn afresh each time).
    if (!now && m_failed.isValid() && !m_failed.hasExpired(RetryMs))
        return;
    try {
        if (!m_waiting.isEmpty()) {
            const QString name = fileName(m_folder);
            // A shifts.csv of an earlier version's columns keeps its rows under their own header.
            RecordCsv csv = openRecordCsv(name, header(), [this](const QString& from, const QString& to) {
                if (m_witness)
                    m_witness->renaming(from, to);
            });
            if (!csv.keptAs.isEmpty())
                tell(QStringLiteral("shifts.csv had the columns of an earlier version: kept as %1, a new "
                                    "shifts.csv begins")
                         .arg(csv.keptAs));
            File& file = csv.file;
            const qint64 size = csv.size;
            // An empty file gets its header in the same append as the first lines.
            const QByteArray text = (size == 0 ? header() : QByteArray()) + m_waiting;
            // Throwing here leaves m_waiting untouched, so the same lines go out with the next
            // try.
            if (const int error = file.appendWhole(text, size))
                throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, systemError(error)));
            if (m_witness)
                m_witness->wrote(name, size, text, WriteWitness::Kind::Record);
            // Each queued line ends in one LF, so counting them counts the shifts; the header is
            // not in m_waiting and is not counted.
            m_written += m_waiting.count('\n');
            // Cleared before the reports are tried, so a failed report does not cause its line to
            // be appended twice.
            m_waiting.clear();
        }
        // Each report after its line: the line is the record, the report its picture.
        while (!m_reportsWaiting.empty()) {
            writeReport(m_reportsWaiting.front());
            // Reached only when the report was written. A failed one stays at the front, and those
            // behind it wait their turn.
            m_reportsWaiting.erase(m_reportsWaiting.begin());
        }
        // Only a pass with nothing left over clears the error, which also lets the next failure be
        // told again.
        m_error.clear();
        m_failed.invalidate();
    } catch (const IoError& e) {
        // Restarts the retry pause. The message is told for the first failure of a row only, so
        // m_error must be tested before it is set; later ones just update the status line.
        m_failed.start();
        if (m_error.isEmpty())
            tell(e.message());
        m_error = e.message();
    }
}

QString ShiftFilesOutput::statusLine() const
{
    return m_error.isEmpty() ? QString() : QStringLiteral("Shift files : %1; the shifts wait").arg(m_error);
}

// The count covers the lines this object has appended, not those already in the file or still
// waiting.
QStringList ShiftFilesOutput::summary() const
{
    return {QStringLiteral("shift files: %1 shift(s) in %2").arg(m_written).arg(fileName(m_folder))};
}

// Describes when this output runs and how it is built: it needs the setting, logging and a folder
// together.
OutputKind<ShiftSettings> shiftFilesKind()
{
    OutputKind<ShiftSettings> kind;
    kind.id = QStringLiteral("shift files");
    kind.wanted = [](const RunPlace& p, const ShiftSettings& s) {
        return s.enabled && p.logging && !p.folder.isEmpty();
    };
    // The count is the line's: a new definition changes no file.
    kind.carriesOn = [](const ShiftSettings& before, const ShiftSettings& now) {
        return before.enabled == now.enabled;
    };
    kind.followsFolder = true;
    kind.make = [](const RunPlace& p, const ShiftSettings&, const RecordServices& services) {
        auto output = std::make_unique<ShiftFilesOutput>(p.folder, p.machine);
        // The witness is set before the output is handed over, so its first write is already
        // reported.
        output->setWitness(services.witness);
        return std::unique_ptr<Output>(std::move(output));
    };
    return kind;
}

} // namespace ambrel

#include "ShiftReport.h"

#include "fill/LogAnalysis.h"

#include <utility>

namespace ambrel {

int printShiftReport(const ShiftReportCommand& c, FILE* out, FILE* err)
{
    // Counted as the line counts a run, from what the rows tell.
    ShiftCount count(c.settings, c.product);
    count.finalsOnly();
    auto inRange = [&](qint64 ms) { return (!c.fromMs || ms >= *c.fromMs) && (!c.toMs || ms < *c.toMs); };
    // The caption line comes with the first shift, so that a file refused
    // at its first line leaves nothing on the output.
    bool begun = false;
    auto begin = [&] {
        if (std::exchange(begun, true))
            return;
        const QByteArray header = ShiftFilesOutput::header();
        std::fwrite(header.constData(), 1, size_t(header.size()), out);
    };
    auto print = [&](const std::vector<ShiftUpdate>& updates) {
        for (const ShiftUpdate& u : updates) {
            if (!u.final || (!c.shiftName.isEmpty() && u.shift.period.name != c.shiftName))
                continue;
            ShiftFigures f = u.figures;
            f.missing << FromLogRows;
            const QByteArray line = ShiftFilesOutput::line(u.shift, f, u.cycleLearned, c.product);
            begin();
            std::fwrite(line.constData(), 1, size_t(line.size()), out);
            // Each shift out as soon as it is final, for a reader at a pipe.
            std::fflush(out);
        }
    };
    qint64 lastMs = 0;
    bool seen = false; // a row in range since the last file's end
    LogReading reading;
    reading.fills = [&](const FillRecord& r) {
        if (!inRange(r.startMs))
            return;
        count.fill(r);
    };
    reading.rows = [&](const DeviceStatus& row, qint64 ms) {
        if (!inRange(ms))
            return;
        // What a row tells of the line's state: see FromLogRows.
        DeviceStatus s = row;
        s.StartState = row.AutoFillAborted ? 0 : 1;
        s.MenuItem = row.Weighing ? 2 : 1;
        lastMs = ms;
        seen = true;
        print(count.frame(s, ms));
    };
    // Each log is one connection: between two, the link was down.
    reading.fileEnds = [&] {
        if (seen)
            count.linkDown(lastMs);
        seen = false;
    };
    QStringList warnings;
    reading.warnings = &warnings;
    readLogs(c.files, reading);
    if (lastMs > 0)
        print(count.finish(lastMs));
    begin();
    std::fflush(out);
    for (const QString& w : warnings)
        std::fprintf(err, "warning: %s\n", qPrintable(w));
    return warnings.filter(DamagedLine).isEmpty() ? 0 : 5;
}

} // namespace ambrel

#pragma once

#include "FillStats.h"

#include <QByteArray>
#include <QStringList>
#include <vector>

namespace ambrel {

// The columns of a fill record, in CSV and (some of them) in the window.
enum FillColumn {
    ColContainer,
    ColStart,
    ColEnd,
    ColFilling,
    ColDuration,
    ColKind,
    ColOutcome,
    ColTarget,
    ColNetAtStop,
    ColSettledNet,
    ColDeviation,
    ColDeviationPercent,
    ColScored,
    ColNotes,
    FillColumnCount
};

// What a report counts: the auto fills that reached their limit, or all
// fills whose weights can be a fill's.
struct FillScoring {
    qint64 tolerance = 10; // grams
    bool scoreAll = false;
};

QStringList fillColumnCaptions();
// The cells of one record. Times are local with their offset from UTC
// (ISO 8601, as "2026-10-25T02:30:00.000+02:00"), so that the hour repeated
// when summer time ends is not ambiguous.
QStringList fillCells(const FillRecord& record, const FillScoring& scoring = {});
// One of them, without formatting the others (for a view of many rows).
QString fillCell(const FillRecord& record, int column, const FillScoring& scoring);
// What the record's flags say, in words; empty without flags.
QString fillNotes(const FillRecord& record);
QString isoLocalTime(qint64 utcMs);

// The records as CSV (a caption line, then one line per record), a blank line,
// and the statistics as "STATISTIC,VALUE" lines. CR LF line ends.
QByteArray fillReportCsv(const std::vector<FillRecord>& records, const FillScoring& scoring);
// The same in parts, for records that come one at a time: the caption line,
// a record's line, and the statistics after the last.
QByteArray fillCsvHeader();
QByteArray fillCsvLine(const FillRecord& record, const FillScoring& scoring);
QByteArray fillCsvStatistics(const FillStats& stats, const FillScoring& scoring);
// The statistics as name and value pairs, as the CSV export writes them.
std::vector<std::pair<QString, QString>> fillStatisticsTable(const FillStats& stats,
                                                             const FillScoring& scoring);
// The same figures in sentences, for the window: counts that are 0 among the
// exceptions are left out, and nothing is said of a target without fills.
QStringList fillStatisticsSummary(const FillStats& stats, const FillScoring& scoring);
// "1 package", "3 packages": a count with its noun.
QString counted(qint64 n, const QString& one, const QString& many);

} // namespace ambrel

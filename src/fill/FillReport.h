#pragma once

#include "FillStats.h"

#include <QByteArray>
#include <QStringList>
#include <vector>

namespace ambrel {

// The captions of the columns of a fill record, in CSV and in the window.
QStringList fillColumnCaptions();
// The cells of one record: times as the local "yyyy-mm-dd hh:nn:ss.zzz".
QStringList fillCells(const FillRecord& record);
// One of them, without formatting the others (for a view of many rows).
QString fillCell(const FillRecord& record, int column);

// The records as CSV (a caption line, then one line per record), a blank line,
// and the statistics as "STATISTIC,VALUE" lines. CR LF line ends.
QByteArray fillReportCsv(const std::vector<FillRecord>& records, qint64 toleranceGrams);
// The statistics as name and value pairs, as the window and the CSV show them.
std::vector<std::pair<QString, QString>> fillStatisticsTable(const FillStats& stats, qint64 toleranceGrams);

} // namespace ambrel

#pragma once

#include "ShiftFilesOutput.h"

#include <QStringList>
#include <cstdio>
#include <optional>

namespace ambrel {

// The shifts of saved logs, as lines of shifts.csv: what --report prints.
struct ShiftReportCommand {
    QStringList files;
    ShiftSettings settings; // an empty plan: a day is one period
    std::optional<Product> product;
    std::optional<qint64> fromMs, toMs; // the rows looked at: [from, to)
    QString shiftName;                  // not empty: only the shifts of this name
};

// What a log row cannot say, named in each line of the report.
inline const QString FromLogRows = QStringLiteral(
    "states from log rows: stopped only after an aborted fill, ready otherwise between fills, menu only "
    "in its weighing view (a row holds no start state or menu item)");

// Streams the report to `out` as each shift is final, the damaged lines
// skipped named on `err`. 0 done, 5 done with damaged lines skipped; throws
// AppError for a file that is not a log of this program.
int printShiftReport(const ShiftReportCommand& command, FILE* out, FILE* err);

} // namespace ambrel

#pragma once

#include "FillTracker.h"
#include "base/Errors.h"

#include <QStringList>
#include <vector>

namespace ambrel {

// The fills in CSV logs written by this program (the header line of the log's
// column captions, then rows of ten cells). The rows are fed to a FillTracker
// in file order; each file ends as a link would. A file that is not such a log
// throws AppError naming the file and the line; nothing is guessed.
std::vector<FillRecord> fillsInLogs(const QStringList& fileNames);

// One file's content, for the same analysis without a file (and for tests).
std::vector<FillRecord> fillsInLog(const QByteArray& content, const QString& fileName);

} // namespace ambrel

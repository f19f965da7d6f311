#pragma once

#include "base/Errors.h"
#include "base/OutputFiles.h"

#include <QByteArray>
#include <QString>

namespace ambrel {

class LogModel;

inline constexpr char CsvSeparator = ',';

// Writes the fill log to the connection's CSV file. Rows that a failed save
// could not write stay in the model; their lines are kept here, so that a
// retry formats only the rows that came since.
class LogFileWriter {
public:
    // Appends every row of the model to folder/stamp.csv (creating it with the
    // header line when missing), then empties the model. On failure the file
    // is put back as it was before this call, the rows stay, and IoError is thrown.
    void save(const QString& folder, const QString& stamp, LogModel& model);

private:
    QByteArray m_lines;  // the first m_linesRows rows of the model, formatted
    int m_linesRows = 0;
};

// One save with a writer of its own.
void saveLogFile(const QString& folder, const QString& stamp, LogModel& model);

} // namespace ambrel

#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace ambrel {

class LogModel;

// A file input/output failure, carrying the operating system's reason.
class IoError : public std::runtime_error {
public:
    explicit IoError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

inline constexpr char CsvSeparator = ',';

// The folder as files are written to it. On Linux a trailing backslash stands
// for the separator the folder text may end in, as a slash does.
QString outputFolderPath(const QString& folder);

// folder + separator (unless the folder already ends in one) + stamp + extension.
QString outputFileName(const QString& folder, const QString& stamp, const QString& extension);

// "yyyy-mm-dd-hh-nn-ss" of the local time now.
QString fileStamp();

// Opens an output file for writing without following a symbolic link in its
// last component (names are predictable, the folder may be shared) and only
// when it is a regular file. Returns the descriptor; throws IoError with the
// system's reason. `created` tells whether this call made the file.
int openOutputFile(const QString& name, bool append, bool& created);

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

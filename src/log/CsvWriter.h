#pragma once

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

// folder + separator (unless the folder already ends in one) + stamp + extension.
QString outputFileName(const QString& folder, const QString& stamp, const QString& extension);

// "yyyy-mm-dd-hh-nn-ss" of the local time now.
QString fileStamp();

// Appends every row of the model to folder/stamp.csv (creating it with the
// header line when missing), then empties the model. On failure the file is
// put back as it was before this call, the rows stay, and IoError is thrown.
void saveLogFile(const QString& folder, const QString& stamp, LogModel& model);

} // namespace ambrel

#pragma once

#include <QString>

namespace ambrel {

// Names and opening of the files written to the output folder (CSV logs, BMP snapshots).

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
// system's reason. `created` tells whether this call made the file, `size`
// how long it was when opened.
int openOutputFile(const QString& name, bool append, bool& created, qint64* size = nullptr);

} // namespace ambrel

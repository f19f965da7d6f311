#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "File.h"

namespace ambrel {

// Names and opening of the files written to the output folder (CSV logs, BMP snapshots).

// The folder as files are written to it. On Linux a trailing backslash stands
// for the separator the folder text may end in, as a slash does.
QString outputFolderPath(const QString& folder);

// folder + separator (unless the folder already ends in one) + stamp + extension.
QString outputFileName(const QString& folder, const QString& stamp, const QString& extension);

// "yyyy-mm-dd-hh-nn-ss" of the local time now.
QString fileStamp();

// Opens a file without following a symbolic link in its last component
// (names are predictable, the folder may be shared) and only when it is a
// regular file, creating it when it is not there. `flags` are the access mode
// and O_APPEND or O_TRUNC. Returns the descriptor; throws IoError with the
// system's reason. `created` tells whether this call made the file, `size`
// how long it was when opened.
int openRegularFile(const QString& name, int flags, bool& created, qint64* size = nullptr);

// Up to `most` bytes of a regular file from `offset` on (a negative offset
// counts from its end), never through a link and never waiting on a FIFO:
// what another program may have planted under a name is read like this.
// Empty when the name is not a regular file or cannot be read; `size`, when
// given, gets the file's length.
std::optional<QByteArray> readRegularFile(const QString& name, qint64 offset, qint64 most,
                                          qint64* size = nullptr);

// openRegularFile() for writing, appending or from the start.
int openOutputFile(const QString& name, bool append, bool& created, qint64* size = nullptr);

// Puts content under the name whole or not at all: written to name + ".new"
// (a regular file only), on the disk, then renamed over the old one. Throws
// IoError with the reason; the old file is then as it was.
void replaceFileWhole(const QString& name, const QByteArray& content);

// A CSV record file whose first line is `header`, open to append under its
// lock (one writer at a time, another program on the folder too). One begun
// with other columns (an earlier version) keeps its rows under their own
// header: renamed to "<name>-until-<stamp>.csv" (beforeRename told first: a
// rename is never silent, a kill between the two included) and a new one
// begins. `size` is where the next record goes (0: the header first);
// `keptAs` where the earlier rows went, empty when none were moved. Throws
// IoError as File::open does.
struct RecordCsv {
    File file;
    qint64 size = 0;
    QString keptAs;
};
RecordCsv openRecordCsv(const QString& name, const QByteArray& header,
                        const std::function<void(const QString& from, const QString& to)>& beforeRename);

// Writes all of data, going on after interruptions; returns 0 or the system's error number.
int writeAll(int fd, const QByteArray& data);

// The operating system's text for an error number ("No space left on device").
QString systemError(int error);

} // namespace ambrel

#include "OutputFolder.h"

#include "base/OutputFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cerrno>
#include <unistd.h>

namespace ambrel {

OutputFolderState checkOutputFolder(const QString& folder)
{
    // The folder the files will be written to, trailing separator and all.
    const QString path = outputFolderPath(folder);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isDir())
        return OutputFolderState::Missing;
    QTemporaryFile probe(QDir(path).filePath(QStringLiteral(".ambrel-write-test-XXXXXX")));
    if (!probe.open())
        return OutputFolderState::NotWritable;
    const int fd = int(probe.handle());
    errno = 0;
    // Straight to the file system, so that a full one says so.
    if (::write(fd, "test", 4) != 4 || ::fsync(fd) != 0)
        return errno == ENOSPC || errno == EDQUOT ? OutputFolderState::Full : OutputFolderState::NotWritable;
    return OutputFolderState::Ok; // the probe removes itself
}

} // namespace ambrel

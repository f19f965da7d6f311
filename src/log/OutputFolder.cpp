#include "OutputFolder.h"

#include "platform/OutputFiles.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>

namespace ambrel {

OutputFolderState checkOutputFolder(const QString& folder)
{
    // The folder the files will be written to, trailing separator and all.
    const QString path = outputFolderPath(folder);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isDir())
        return OutputFolderState::Missing;
    // A file made, written and synced: a full file system says so.
    if (const int error = probeWritable(path))
        return error == ENOSPC || error == EDQUOT ? OutputFolderState::Full : OutputFolderState::NotWritable;
    return OutputFolderState::Ok;
}

} // namespace ambrel

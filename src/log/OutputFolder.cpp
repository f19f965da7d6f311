#include "OutputFolder.h"

#include "base/OutputFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace ambrel {

OutputFolderState checkOutputFolder(const QString& folder)
{
    // The folder the files will be written to, trailing separator and all.
    const QString path = outputFolderPath(folder);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isDir())
        return OutputFolderState::Missing;
    QTemporaryFile probe(QDir(path).filePath(QStringLiteral(".ambrel-write-test-XXXXXX")));
    if (!probe.open() || probe.write("test", 4) != 4 || !probe.flush())
        return OutputFolderState::NotWritable;
    return OutputFolderState::Ok;  // the probe removes itself
}

} // namespace ambrel

#include "Snapshot.h"

#include "base/Errors.h"
#include "base/OutputFiles.h"

#include <QFile>
#include <QImageWriter>

#include <unistd.h>

namespace ambrel {

void saveBitmap(const QImage& image, const QString& fileName)
{
    // Opened as the log files are: a link planted under the name is refused,
    // not followed and emptied.
    bool created = false;
    const int fd = openOutputFile(fileName, false, created);
    QFile file;
    // Unbuffered, so that a write that fails keeps the system's reason.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw IoError(QStringLiteral("Cannot create \"%1\": %2").arg(fileName, file.errorString()));
    }
    QImageWriter writer(&file, "BMP");
    QString reason;
    if (!writer.write(image))
        reason = file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
    else if (!file.flush())
        reason = file.errorString();
    file.close();
    if (!reason.isEmpty()) {
        QFile::remove(fileName);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(fileName, reason));
    }
}

} // namespace ambrel

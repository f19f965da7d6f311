#include "Snapshot.h"

#include "base/Errors.h"
#include "platform/OutputFiles.h"

#include <QFile>
#include <QImageWriter>

namespace ambrel {

void writeOutputFile(const QString& fileName, const std::function<QString(QIODevice&)>& fill)
{
    // Opened as the log files are: a link planted under the name is refused,
    // not followed and emptied.
    bool created = false;
    const File out = File::open(fileName, File::Access::Write, File::From::Empty, &created);
    QFile file;
    // Unbuffered, so that a write that fails keeps the system's reason.
    if (!file.open(out.handle(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                   QFileDevice::DontCloseHandle)) {
        throw IoError(QStringLiteral("Cannot create \"%1\": %2").arg(fileName, file.errorString()));
    }
    QString reason = fill(file);
    if (!reason.isEmpty() && file.error() != QFileDevice::NoError)
        reason = file.errorString();
    else if (reason.isEmpty() && !file.flush())
        reason = file.errorString();
    file.close();
    if (!reason.isEmpty()) {
        QFile::remove(fileName);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(fileName, reason));
    }
}

void saveImage(const QImage& image, const QString& fileName, const char* format)
{
    writeOutputFile(fileName, [&](QIODevice& file) {
        QImageWriter writer(&file, format);
        return writer.write(image) ? QString() : writer.errorString();
    });
}

} // namespace ambrel

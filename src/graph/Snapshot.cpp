#include "Snapshot.h"

#include "log/CsvWriter.h"

#include <QFile>
#include <QImageWriter>

namespace ambrel {

void saveBitmap(const QImage& image, const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw IoError(QStringLiteral("Cannot create \"%1\": %2").arg(fileName, file.errorString()));
    QImageWriter writer(&file, "BMP");
    if (!writer.write(image)) {
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
        file.close();
        QFile::remove(fileName);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(fileName, reason));
    }
    if (!file.flush()) {
        const QString reason = file.errorString();
        file.close();
        QFile::remove(fileName);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(fileName, reason));
    }
    file.close();
}

} // namespace ambrel

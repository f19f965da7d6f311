#include "CsvWriter.h"

#include "LogRows.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace ambrel {

QString outputFileName(const QString& folder, const QString& stamp, const QString& extension)
{
    QString name = folder;
    if (!name.endsWith(u'/') && !name.endsWith(u'\\'))
        name += QDir::separator();
    return name + stamp + extension;
}

QString fileStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss"));
}

namespace {

void appendLine(QByteArray& out, const QStringList& cells)
{
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i)
            out += CsvSeparator;
        out += cells[i].toLatin1();
    }
    out += "\r\n";
}

} // namespace

void saveLogFile(const QString& folder, const QString& stamp, LogModel& model)
{
    const QString name = outputFileName(folder, stamp, QStringLiteral(".csv"));
    QFile file(name);
    const bool created = !file.exists();
    qint64 sizeBefore = 0;

    QByteArray out;
    if (created) {
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw IoError(QStringLiteral("Cannot create \"%1\": %2").arg(name, file.errorString()));
        appendLine(out, LogModel::captions());
    } else {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            throw IoError(QStringLiteral("Cannot open \"%1\": %2").arg(name, file.errorString()));
        sizeBefore = file.size();
    }

    const int rows = model.rowCount();
    QStringList cells;
    out.reserve(out.size() + qsizetype(rows) * 96);
    for (int r = 0; r < rows; ++r) {
        cells.clear();
        for (int c = 0; c < LogColumnCount; ++c)
            cells << model.cell(r, c);
        appendLine(out, cells);
    }

    bool ok = file.write(out) == out.size() && file.flush();
    QString reason = file.errorString();
    file.close();
    if (ok && file.error() != QFileDevice::NoError) {
        ok = false;
        reason = file.errorString();
    }
    if (!ok) {
        // Leave the file as it was, so that writing these rows again later
        // leaves each of them in the file exactly once.
        if (created)
            QFile::remove(name);
        else
            QFile::resize(name, sizeBefore);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, reason));
    }
    model.clear();
}

} // namespace ambrel

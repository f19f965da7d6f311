#include "CsvWriter.h"

#include "LogRows.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ambrel {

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

void LogFileWriter::save(const QString& folder, const QString& stamp, LogModel& model)
{
    const QString name = outputFileName(folder, stamp, QStringLiteral(".csv"));

    // Rows already formatted for an earlier, failed save are not formatted again.
    const int rows = model.rowCount();
    if (rows < m_linesRows) {
        m_lines.clear();
        m_linesRows = 0;
    }
    QStringList cells;
    m_lines.reserve(m_lines.size() + qsizetype(rows - m_linesRows) * 96);
    for (int r = m_linesRows; r < rows; ++r) {
        cells.clear();
        for (int c = 0; c < LogColumnCount; ++c)
            cells << model.cell(r, c);
        appendLine(m_lines, cells);
    }
    m_linesRows = rows;

    bool created = false;
    qint64 sizeBefore = 0;
    const int fd = openOutputFile(name, true, created, &sizeBefore);

    // Written straight to the system, not through a buffer of Qt's, so that a
    // disk that runs full names its reason ("No space left on device").
    int error = 0;
    if (created) {
        QByteArray header;
        appendLine(header, LogModel::captions());
        error = writeAll(fd, header);
    }
    if (!error)
        error = writeAll(fd, m_lines);
    if (error) {
        // Leave the file as it was, so that writing these rows again later
        // leaves each of them in the file exactly once.
        if (created)
            ::unlink(QFile::encodeName(name).constData());
        else if (::ftruncate(fd, sizeBefore) != 0)
            qWarning("could not undo a partial save of %s", qPrintable(name));
        ::close(fd);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, systemError(error)));
    }
    if (::close(fd) != 0) {
        error = errno;
        if (created)
            ::unlink(QFile::encodeName(name).constData());
        else if (::truncate(QFile::encodeName(name).constData(), sizeBefore) != 0)
            qWarning("could not undo a partial save of %s", qPrintable(name));
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, systemError(error)));
    }
    model.clear();
    m_lines.clear();
    m_lines.squeeze();
    m_linesRows = 0;
}

void saveLogFile(const QString& folder, const QString& stamp, LogModel& model)
{
    LogFileWriter writer;
    writer.save(folder, stamp, model);
}

} // namespace ambrel

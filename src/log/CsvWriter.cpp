#include "CsvWriter.h"

#include "LogRows.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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

File LogFileWriter::openFor(const QString& folder, const QString& stamp, bool& created, qint64& sizeBefore)
{
    if (folder == m_folder && stamp == m_stamp && !m_name.isEmpty())
        return File::open(m_name, File::Access::Write, File::From::End, &created, &sizeBefore);
    // A new connection: its name is claimed, never shared.
    for (int n = 1;; ++n) {
        const QString suffix = n == 1 ? QString() : QStringLiteral("_%1").arg(n, 2, 10, QChar(u'0'));
        const QString name = outputFileName(folder, stamp + suffix, QStringLiteral(".csv"));
        // A regular file of that name is another connection's; anything else
        // planted there is refused by the open, as for any output file.
        auto taken = [&] {
            const QFileInfo info(name);
            return !info.isSymLink() && info.isFile();
        };
        try {
            File file = File::open(name, File::Access::Write, File::From::End, &created, &sizeBefore);
            if (!created) { // there already
                file.close();
                if (n < 99)
                    continue;
                throw IoError(QStringLiteral("Cannot write \"%1\": the name is taken").arg(name));
            }
            m_folder = folder;
            m_stamp = stamp;
            m_name = name;
            m_suffixed = n > 1;
            return file;
        } catch (const IoError&) {
            if (n < 99 && taken())
                continue; // created by another program meanwhile
            throw;
        }
    }
}

void LogFileWriter::release(const QString& name)
{
    removeFile(name);
    m_name.clear(); // claimed afresh by the next save
}

void LogFileWriter::save(const QString& folder, const QString& stamp, LogModel& model)
{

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
    File file = openFor(folder, stamp, created, sizeBefore);
    const QString name = m_name;

    // Written straight to the system, not through a buffer of Qt's, so that a
    // disk that runs full names its reason ("No space left on device"); on
    // the disk before the rows leave the list. A failure leaves the file as
    // it was, so that writing these rows again later leaves each of them in
    // the file exactly once.
    QByteArray header;
    if (created)
        appendLine(header, LogModel::captions());
    int error = file.appendWhole(created ? header + m_lines : m_lines, sizeBefore);
    if (!error && file.close() != 0) {
        error = file.error();
        if (!created && !QFile::resize(name, sizeBefore))
            qWarning("could not undo a partial save of %s", qPrintable(name));
    }
    if (error) {
        file.close();
        if (created)
            release(name);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, systemError(error)));
    }
    if (m_witness)
        m_witness->wrote(name, created ? 0 : sizeBefore, created ? header + m_lines : m_lines,
                         WriteWitness::Kind::Rows);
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

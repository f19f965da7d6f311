#include "Chain.h"

#include "base/Errors.h"
#include "base/OutputFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <unistd.h>

namespace ambrel {

QByteArray chainLink(QByteArrayView previousLink, QByteArrayView covered)
{
    thread_local Sha256 h;
    h.add(previousLink);
    h.add(covered);
    return h.take();
}

ChainWriter::ChainWriter(const QString& folder, const QString& machine, std::optional<SigningKey> key)
    : m_folder(QDir(outputFolderPath(folder)).absolutePath()), m_key(std::move(key))
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString pid = QString::number(::getpid());
    // A chain of its own, never one another run began (two in one process
    // and millisecond get a number after the pid).
    const QString stem = QDir(m_folder).filePath(
        QStringLiteral("chain-%1-%2")
            .arg(QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss-zzz")),
                 pid));
    bool created = false;
    for (int n = 1; !created; ++n) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fileName = stem + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".chain");
        qint64 size = 0;
        m_fd = openOutputFile(m_fileName, true, created, &size);
        created = created || size == 0;
    }
    QString host = QSysInfo::machineHostName();
    host.replace(u'\t', u' ');
    QString who = machine.isEmpty() ? QStringLiteral("-") : machine;
    who.replace(u'\t', u' ');
    const QByteArray covered = QByteArray(ChainMagic) + '\t' + who.toUtf8() + '\t' + QByteArray::number(now) +
                               '\t' + host.toUtf8() + '\t' + pid.toUtf8() + '\t' +
                               (m_key ? m_key->publicKey.toHex() : QByteArray("-"));
    m_link = chainLink({}, covered);
    m_waiting = covered + '\t' + m_link.toHex() + '\n';
    if (const int error = writeAll(m_fd, m_waiting)) {
        ::close(m_fd);
        ::unlink(QFile::encodeName(m_fileName).constData());
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(m_fileName, systemError(error)));
    }
    m_waiting.clear();
}

ChainWriter::~ChainWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void ChainWriter::wrote(const QString& fileName, qint64 offset, const QByteArray& bytes)
{
    // Only the folder's own files: the chain names them without a path.
    const QFileInfo file(fileName);
    if (m_ended || file.absolutePath() != m_folder || bytes.isEmpty())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QByteArray covered = QByteArray::number(m_seq + 1) + "\tW\t" + QByteArray::number(now) + '\t' +
                               file.fileName().toUtf8() + '\t' + QByteArray::number(offset) + '\t' +
                               QByteArray::number(bytes.size()) + '\t' +
                               QByteArray::number(bytes.count('\n')) + '\t' + sha256(bytes).toHex();
    append(covered, m_lastSignedMs < 0 || now - m_lastSignedMs >= 1000);
}

QString ChainWriter::position() const
{
    return QStringLiteral("%1, save %2, link %3")
        .arg(QFileInfo(m_fileName).fileName())
        .arg(m_seq)
        .arg(QString::fromLatin1(m_link.toHex()));
}

void ChainWriter::end()
{
    if (m_ended)
        return;
    append(QByteArray::number(m_seq + 1) + "\tE\t" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) +
               "\t-\t0\t0\t0\t-",
           true);
    m_ended = true;
    if (m_fd >= 0 && m_waiting.isEmpty())
        ::fdatasync(m_fd);
}

void ChainWriter::append(const QByteArray& covered, bool signNow)
{
    ++m_seq;
    m_link = chainLink(m_link, covered);
    QByteArray signature = "-";
    if (m_key && signNow) {
        signature = sign(*m_key, m_link).toHex();
        m_lastSignedMs = QDateTime::currentMSecsSinceEpoch();
    }
    m_waiting += covered + '\t' + m_link.toHex() + '\t' + signature + '\n';
    const off_t before = ::lseek(m_fd, 0, SEEK_END);
    if (const int error = writeAll(m_fd, m_waiting)) {
        // Nothing of a line cut short stays: the next try writes them whole.
        if (before >= 0 && ::ftruncate(m_fd, before) != 0)
            qWarning("could not take back a cut line of %s", qPrintable(m_fileName));
        m_trouble = QStringLiteral("Cannot write \"%1\": %2; %3 save(s) wait")
                        .arg(m_fileName, systemError(error))
                        .arg(m_waiting.count('\n'));
        return;
    }
    m_waiting.clear();
    m_trouble.clear();
}

} // namespace ambrel

/*
 * Writes a run's hash chain and reads back the ends of earlier ones. The constructor finds the
 * folder's newest chain and names its last link in the new chain's first line, so runs are tied
 * together as lines are. After that, each call that reports a save takes the mutex, checks ours()
 * and builds the text of a line, which append() links, signs when due and writes. The private
 * helpers do not lock, so they must be called with m_mutex held. end() writes the closing line,
 * after which further saves are ignored.
 */
#include "Chain.h"

#include "base/Errors.h"
#include "platform/OutputFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

namespace ambrel {

// previousLink is the raw 32 bytes, not their hex, and is empty for a chain's first line.
QByteArray chainLink(QByteArrayView previousLink, QByteArrayView covered)
{
    // take() leaves the hash started anew, so one object per thread serves every call.
    thread_local Sha256 h;
    h.add(previousLink);
    h.add(covered);
    return h.take();
}

std::optional<ChainEnds> readChainEnds(const QString& path)
{
    // The first line, and enough of the end to hold two whole lines.
    const std::optional<QByteArray> head = readRegularFile(path, 0, MaxChainLine + 1);
    if (!head)
        return std::nullopt;
    const qsizetype firstEnd = head->indexOf('\n');
    // No newline within 4097 bytes: the first line is cut or too long, and the file counts as no
    // chain.
    if (firstEnd < 0)
        return std::nullopt;
    const QList<QByteArray> first = head->first(firstEnd).split('\t');
    const bool v2 = first.value(0) == ChainMagic && first.size() == 8;
    if (!v2 && !(first.value(0) == ChainMagicV1 && first.size() == 7))
        return std::nullopt;
    ChainEnds ends;
    ends.machine = QString::fromUtf8(first[1]);
    ends.startMs = first[2].toLongLong();
    // Stands as the last link, with lastSave 0, unless a later whole line is found below.
    ends.lastLink = first.last();
    const std::optional<QByteArray> tail =
        readRegularFile(path, -(2 * MaxChainLine + 2), 2 * MaxChainLine + 2);
    if (!tail)
        return std::nullopt;
    // A line cut by the end of the file is no line.
    const qsizetype lastEnd = tail->lastIndexOf('\n');
    if (lastEnd < 0)
        return ends;
    // With no earlier newline lastIndexOf() gives -1, and the line starts at 0.
    const qsizetype lastStart = tail->lastIndexOf('\n', lastEnd - 1) + 1;
    const QList<QByteArray> last = tail->sliced(lastStart, lastEnd - lastStart).split('\t');
    // A file holding its first line alone gets here with 8 fields (7 in version 1), not 10, and
    // keeps the values set above.
    if (last.size() == 10 && last[0].toLongLong() > 0) {
        ends.lastSave = last[0].toLongLong();
        ends.lastLink = last[8];
        // A closing line with more bytes after its newline does not count as a clean end.
        ends.ended = last[1] == "E" && lastEnd == tail->size() - 1;
    }
    return ends;
}

ChainWriter::ChainWriter(const QString& folder, const QString& machine, std::optional<SigningKey> key)
    : m_folder(QDir(outputFolderPath(folder)).absolutePath()), m_key(std::move(key))
{
    // The folder's newest chain so far, which this one follows, and those
    // that a kill or a power cut ended.
    const QDir dir(m_folder);
    QByteArray follows = "-";
    qint64 newest = -1;
    for (const QString& name :
         dir.entryList({QStringLiteral("*.chain")}, QDir::Files | QDir::System, QDir::Name)) {
        const std::optional<ChainEnds> ends = readChainEnds(dir.filePath(name));
        if (!ends)
            continue;
        m_earlier.emplace_back(name, *ends);
        // With >=, the later name wins when two chains began in the same millisecond.
        if (ends->startMs >= newest) {
            newest = ends->startMs;
            // For example "chain-x.chain:12:<link>": Verify.cpp looks for save 12 in that chain
            // and compares its link.
            follows = name.toUtf8() + ':' + QByteArray::number(ends->lastSave) + ':' + ends->lastLink;
        }
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString pid = QString::number(QCoreApplication::applicationPid());
    // A chain of its own, never one another run began (two in one process
    // and millisecond get a number after the pid).
    const QString stem = dir.filePath(
        QStringLiteral("chain-%1-%2")
            .arg(QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss-zzz")),
                 pid));
    bool created = false;
    // Goes on until the file is new or empty: with "<stem>.chain" taken, it tries
    // "<stem>-2.chain".
    for (int n = 1; !created; ++n) {
        m_fileName = stem + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".chain");
        qint64 size = 0;
        m_file = File::open(m_fileName, File::Access::Write, File::From::End, &created, &size);
        created = created || size == 0;
    }
    QString host = QSysInfo::machineHostName();
    // A tab inside a name would add a field, and the line would no longer split into the 8 that
    // readChainEnds() asks for.
    host.replace(u'\t', u' ');
    QString who = machine.isEmpty() ? QStringLiteral("-") : machine;
    who.replace(u'\t', u' ');
    const QByteArray covered = QByteArray(ChainMagic) + '\t' + who.toUtf8() + '\t' + QByteArray::number(now) +
                               '\t' + host.toUtf8() + '\t' + pid.toUtf8() + '\t' +
                               (m_key ? m_key->publicKey.toHex() : QByteArray("-")) + '\t' + follows;
    m_link = chainLink({}, covered);
    m_waiting = covered + '\t' + m_link.toHex() + '\n';
    // Without its first line the file is no chain, so it is taken away before the throw.
    if (const int error = m_file.write(m_waiting)) {
        m_file.close();
        removeFile(m_fileName);
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(m_fileName, systemError(error)));
    }
    m_waiting.clear();
}

// Needs no lock, as only the constructor fills m_earlier. A chain that another process was still
// writing had no closing line yet, so it is listed too.
QStringList ChainWriter::uncleanBefore() const
{
    QStringList out;
    for (const auto& [name, ends] : m_earlier)
        if (!ends.ended)
            out << name;
    return out;
}

// Writes no closing line: a writer destroyed without end() leaves a chain that reads as unclean.
ChainWriter::~ChainWriter() = default;

// Reads m_ended, so the caller holds m_mutex. With m_folder "/data", "/data/a.csv" matches and
// "/data/sub/a.csv" does not.
bool ChainWriter::ours(const QString& fileName) const
{
    // Only the folder's own files: the chain names them without a path.
    return !m_ended && QFileInfo(fileName).absolutePath() == m_folder;
}

void ChainWriter::wrote(const QString& fileName, qint64 offset, const QByteArray& bytes, Kind kind)
{
    std::lock_guard lock(m_mutex);
    if (!ours(fileName) || bytes.isEmpty())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With a key, up to 63 saves of rows within a second of a signed one go unsigned, and the 64th
    // is signed. The first save is signed whatever its kind, as Verify.cpp reports a signed chain
    // that starts without one.
    const bool signNow = kind != Kind::Rows || m_lastSignedMs < 0 || now - m_lastSignedMs >= SignEveryMs ||
                         m_unsigned >= MostUnsignedSaves;
    if (kind == Kind::Marked) {
        // Masks a copy, so that the hash still holds after a mark alone changes; length and lines
        // are those of the bytes passed in.
        QByteArray masked = bytes;
        maskMarks(masked);
        save('Q', fileName, offset, bytes.size(), bytes.count('\n'), sha256(masked), signNow);
        return;
    }
    save(kind == Kind::Rows ? 'W' : 'A', fileName, offset, bytes.size(), bytes.count('\n'), sha256(bytes),
         signNow);
}

// Empty bytes get no line, since Verify.cpp takes a save of length 0 for damage.
void ChainWriter::replaced(const QString& fileName, const QByteArray& bytes)
{
    std::lock_guard lock(m_mutex);
    if (ours(fileName) && !bytes.isEmpty())
        save('R', fileName, 0, bytes.size(), bytes.count('\n'), sha256(bytes), true);
}

// The digest must be of the bytes with their marks masked, as Verify.cpp masks them before it
// compares.
void ChainWriter::replacedMarked(const QString& fileName, qint64 length, qint64 lines,
                                 const QByteArray& digest)
{
    std::lock_guard lock(m_mutex);
    if (ours(fileName) && length > 0)
        save('P', fileName, 0, length, lines, digest, true);
}

// To be called before the rename itself: when the new name is not there, Verify.cpp notes that the
// rename did not happen and checks the file under its old name. The dashes fill the line up to the
// 8 fields that stand before the link.
void ChainWriter::renaming(const QString& from, const QString& to)
{
    std::lock_guard lock(m_mutex);
    if (!ours(from) || !ours(to))
        return;
    append(QByteArray::number(m_seq + 1) + "\tM\t" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) +
               '\t' + QFileInfo(from).fileName().toUtf8() + '\t' + QFileInfo(to).fileName().toUtf8() +
               "\t-\t-\t-",
           true);
}

// Verify.cpp no longer asks the file for the saves made before this line.
void ChainWriter::removed(const QString& fileName)
{
    std::lock_guard lock(m_mutex);
    if (ours(fileName))
        append(QByteArray::number(m_seq + 1) + "\tD\t" +
                   QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '\t' +
                   QFileInfo(fileName).fileName().toUtf8() + "\t0\t0\t0\t-",
               true);
}

void ChainWriter::save(char kind, const QString& fileName, qint64 offset, qint64 length, qint64 lines,
                       const QByteArray& digest, bool signNow)
{
    // append() raises m_seq only afterwards, so the line is given the number it is about to get.
    const QByteArray covered = QByteArray::number(m_seq + 1) + '\t' + kind + '\t' +
                               QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '\t' +
                               QFileInfo(fileName).fileName().toUtf8() + '\t' + QByteArray::number(offset) +
                               '\t' + QByteArray::number(length) + '\t' + QByteArray::number(lines) + '\t' +
                               digest.toHex();
    append(covered, signNow);
}

QString ChainWriter::position() const
{
    std::lock_guard lock(m_mutex);
    return QStringLiteral("%1, save %2, link %3")
        .arg(QFileInfo(m_fileName).fileName())
        .arg(m_seq)
        .arg(QString::fromLatin1(m_link.toHex()));
}

void ChainWriter::end()
{
    std::lock_guard lock(m_mutex);
    // A second call adds no second closing line.
    if (m_ended)
        return;
    append(QByteArray::number(m_seq + 1) + "\tE\t" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) +
               "\t-\t0\t0\t0\t-",
           true);
    // From here on ours() is false, so no save can follow the closing line.
    m_ended = true;
    if (m_file.isOpen() && m_waiting.isEmpty())
        m_file.sync();
}

void ChainWriter::append(const QByteArray& covered, bool signNow)
{
    // Number and link move on even if the write below fails, because the next line's link builds
    // on this one whether it is written or waiting.
    ++m_seq;
    m_link = chainLink(m_link, covered);
    QByteArray signature = "-";
    if (m_key && signNow) {
        // Signing the link vouches for the earlier lines too, as it is hashed from theirs.
        signature = sign(*m_key, m_link).toHex();
        m_lastSignedMs = QDateTime::currentMSecsSinceEpoch();
        m_unsigned = 0;
    } else {
        ++m_unsigned;
    }
    m_waiting += covered + '\t' + m_link.toHex() + '\t' + signature + '\n';
    // The chain is the records' witness, not a record: synced at its end,
    // while each record file it covers is synced at every save.
    const qint64 before = m_file.size();
    // Writes all waiting lines at once: if save 5 failed, save 6 writes 5 and 6 in order, or
    // reports 2 waiting if it fails as well.
    if (const int error = m_file.write(m_waiting)) {
        // Nothing of a line cut short stays: the next try writes them whole.
        if (before >= 0 && (m_file.truncate(before) != 0 || m_file.seek(before) != 0))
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

#include "FillQueue.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "base/Errors.h"
#include "platform/OutputFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <cstring>

namespace ambrel {

FillQueue::FillQueue(QString fileName, int limit) : m_fileName(std::move(fileName)), m_limit(limit) {}

FillQueue::~FillQueue() = default;

namespace {

// A line longer than this is no record the program wrote: set aside unread.
constexpr qsizetype MaxLine = 1 << 20;
constexpr qsizetype ReadChunk = 1 << 20;

// Whether a line is a record: its mark, a space and one JSON object.
bool isRecord(const QByteArray& line)
{
    if (line.size() < 4 || line[1] != ' ' || (line[0] != '-' && line[0] != '~') || line[2] != '{')
        return false;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.mid(2), &error);
    return error.error == QJsonParseError::NoError && doc.isObject();
}

} // namespace

QString FillQueue::setAsideFileName() const
{
    QString name = m_fileName;
    if (name.endsWith(QStringLiteral(".txt")))
        name.chop(4);
    return name + QStringLiteral("-set-aside.txt");
}

void FillQueue::setAside(qint64 lineNumber, const QByteArray& line, qint64 fullSize)
{
    ++m_droppedAtOpen;
    if (m_setAsideLines.size() < 20)
        m_setAsideLines << lineNumber;
    QByteArray text = "line " + QByteArray::number(lineNumber) + ": " + line.left(4096);
    if (fullSize > 4096)
        text += " ... (" + QByteArray::number(fullSize) + " bytes)";
    try {
        bool created = false;
        qint64 size = 0;
        File aside = File::open(setAsideFileName(), File::Access::Write, File::From::End, &created, &size);
        aside.appendWhole(text + '\n', size);
    } catch (const IoError&) {
        // Named in the report all the same.
    }
}

void FillQueue::setWitness(WriteWitness* witness)
{
    QMutexLocker lock(&m_lock);
    m_witness = witness;
}

QString FillQueue::openReport() const
{
    QMutexLocker lock(&m_lock);
    if (!m_refusedAtOpen.isEmpty())
        return m_refusedAtOpen;
    if (m_droppedAtOpen == 0)
        return {};
    QStringList lines;
    for (const qint64 n : m_setAsideLines)
        lines << QString::number(n);
    if (m_droppedAtOpen > m_setAsideLines.size())
        lines << QStringLiteral("...");
    return QStringLiteral("%1 lines of the queue file were not records (line %2), not sent; set aside in %3")
        .arg(m_droppedAtOpen)
        .arg(lines.join(QStringLiteral(", ")), setAsideFileName());
}

bool FillQueue::setAsideRefused(const QString& problem, QString& error)
{
    const QString aside = m_fileName + QStringLiteral(".refused-") + fileStamp();
    if (m_witness && QFileInfo::exists(m_fileName))
        m_witness->renaming(m_fileName, aside);
    const bool moved = !QFileInfo::exists(m_fileName) || renameFile(m_fileName, aside) == 0;
    m_refusedAtOpen = QStringLiteral("the record queue \"%1\" does not hold what was written to it (%2): "
                                     "its records are not sent, %3")
                          .arg(m_fileName, problem,
                               !QFileInfo::exists(aside) ? QStringLiteral("and it is not there")
                               : moved                   ? QStringLiteral("set aside as \"%1\"").arg(aside)
                                                         : QStringLiteral("and could not be set aside"));
    if (!moved)
        error = m_refusedAtOpen;
    return moved;
}

// What reading the file found so far, line by line.
struct FillQueue::Reading {
    bool clean = true; // every line a record still waiting
    qint64 lineNumber = 0, lineStart = 0, lineSize = 0;
    QByteArray line;
    // Settling records found so far, by the text their whole record's id
    // has ("id":"...") and their place among the slots: a whole record of
    // the same fill after one (a kill between the two writes) makes it done.
    std::vector<std::pair<QByteArray, size_t>> settlingIds;
};

void FillQueue::wholeAfterSettling(Reading& r)
{
    for (auto it = r.settlingIds.begin(); it != r.settlingIds.end(); ++it)
        if (r.line.contains(it->first)) {
            Slot& settling = m_slots[it->second];
            settling.delivered = true;
            settling.settling = false;
            --m_waiting;
            r.clean = false; // the rewrite leaves it out
            r.settlingIds.erase(it);
            return;
        }
}

void FillQueue::takeLine(Reading& r)
{
    ++r.lineNumber;
    const QByteArray& line = r.line;
    if (r.lineSize <= MaxLine && isRecord(line)) {
        // A settling record found here waits for releaseSettling() or
        // its whole record: the fill may have been taken whole just
        // before the end, and one fill goes out as one record.
        const bool settling = line[0] == '~';
        if (!settling && !r.settlingIds.empty())
            wholeAfterSettling(r);
        if (settling) {
            const QJsonValue id = QJsonDocument::fromJson(line.mid(2)).object().value(QLatin1String("id"));
            if (id.isString()) {
                QByteArray text =
                    QJsonDocument(QJsonObject{{QStringLiteral("id"), id}}).toJson(QJsonDocument::Compact);
                r.settlingIds.emplace_back(text.mid(1, text.size() - 2), m_slots.size());
            }
        }
        m_slots.push_back({m_nextSeq++, r.lineStart, qint32(line.size() - 2), false, settling});
        ++m_waiting;
    } else if (r.lineSize <= MaxLine && line.startsWith("+ ")) {
        if (!r.settlingIds.empty())
            wholeAfterSettling(r);
        r.clean = false;
    } else {
        setAside(r.lineNumber, line, r.lineSize);
        r.clean = false;
    }
    r.line.clear();
    r.lineSize = 0;
}

bool FillQueue::readRecords()
{
    // Read a chunk at a time: only the records' places are kept, their
    // text stays in the file until they are sent.
    Reading r;
    qint64 readAt = 0;
    QByteArray chunk(ReadChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = m_file.readAt(readAt, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        qsizetype at = 0;
        while (at < n) {
            const char* nl =
                static_cast<const char*>(std::memchr(chunk.constData() + at, '\n', size_t(n - at)));
            const qsizetype end = nl ? qsizetype(nl - chunk.constData()) : qsizetype(n);
            if (r.lineSize == 0)
                r.lineStart = readAt + at;
            const qsizetype take =
                std::min<qsizetype>(end - at, std::max<qsizetype>(0, MaxLine + 1 - r.line.size()));
            r.line.append(chunk.constData() + at, take);
            r.lineSize += end - at;
            at = end;
            if (nl) {
                takeLine(r);
                ++at;
            }
        }
        readAt += n;
    }
    if (r.lineSize > 0) { // cut short while it was written
        ++r.lineNumber;
        setAside(r.lineNumber, r.line, r.lineSize);
        r.clean = false;
    }
    m_fileSize = readAt;
    return r.clean;
}

bool FillQueue::open(QString& error)
{
    // What an earlier run left goes to the broker only when it holds what
    // was written to it: an edited queue is set aside, named, and not sent.
    // Checked before the lock is taken: it reads the folder's chains.
    const QString problem = m_check ? m_check(m_fileName) : QString();
    QMutexLocker lock(&m_lock);
    if (!problem.isEmpty() && !setAsideRefused(problem, error))
        return false;
    bool created = false;
    qint64 size = 0;
    try {
        m_file = File::open(m_fileName, File::Access::ReadWrite, File::From::Start, &created, &size);
    } catch (const IoError& e) {
        error = e.message();
        return false;
    }
    if (!m_file.lock(false)) {
        error = QStringLiteral("\"%1\" is in use by another program publishing for the same machine")
                    .arg(m_fileName);
        m_file.close();
        return false;
    }
    if (created)
        syncFolderOf(m_fileName);
    const bool clean = readRecords();
    m_foundWaiting = m_waiting;
    m_firstNewSeq = m_nextSeq;
    // Delivered or broken lines go now, so that the file holds waiting records only.
    if (!clean && !rewrite(error))
        return false;
    return true;
}

bool FillQueue::append(const QByteArray& json, QString& error)
{
    QMutexLocker lock(&m_lock);
    return appendLine('-', json, error);
}

bool FillQueue::appendSettling(const QByteArray& json, quint64& seq, QString& error)
{
    QMutexLocker lock(&m_lock);
    if (!appendLine('~', json, error))
        return false;
    m_slots.back().settling = true;
    seq = m_slots.back().seq;
    return true;
}

bool FillQueue::complete(quint64 settlingSeq, const QByteArray& json, QString& error)
{
    QMutexLocker lock(&m_lock);
    const Slot* found = slotOf(settlingSeq);
    const bool settling = found && found->settling && !found->delivered;
    // The whole record first: a crash between the two leaves both, and the
    // same id twice is what at-least-once allows. It takes the settling
    // one's place, so it needs no room of its own: a fill is one record.
    if (appendLine('-', json, error, settling ? 1 : 0)) {
        if (settling)
            markDone(*slotOf(settlingSeq));
        return true;
    }
    // Not written (a full disk): the settling record goes out as it stands,
    // saying it did not settle, rather than wait for ever at the front.
    if (settling) {
        Slot& slot = *slotOf(settlingSeq);
        slot.settling = false;
        m_file.writeAt(slot.offset, "-");
    }
    return false;
}

bool FillQueue::appendLine(char mark, const QByteArray& json, QString& error, int freed)
{
    if (!m_file.isOpen()) {
        error = QStringLiteral("the queue file is not open");
        return false;
    }
    // The limit counts the records this run queued and still waiting (not
    // the delivered ones behind an older one, nor those found at open,
    // which go out first and never keep a new one out).
    if (m_waiting - m_foundWaiting - freed >= m_limit) {
        ++m_refused;
        error = QStringLiteral("the queue holds %1 records, its limit; the new record is not queued")
                    .arg(m_limit);
        return false;
    }
    const QByteArray line = mark + QByteArray(" ") + json + '\n';
    // At the end as this queue knows it: the file is not opened for appending,
    // since marks are written in place, and a failed write is taken back.
    // Queued means on the disk, not in the page cache: a power cut must not
    // take a record nobody has acknowledged. A partial line is taken back,
    // so that the next one starts on its own.
    int e = m_file.seek(m_fileSize);
    if (!e)
        e = m_file.appendWhole(line, m_fileSize);
    if (e) {
        error = QStringLiteral("Cannot write \"%1\": %2").arg(m_fileName, systemError(e));
        return false;
    }
    m_slots.push_back({m_nextSeq++, m_fileSize, qint32(json.size())});
    if (m_witness)
        m_witness->wrote(m_fileName, m_fileSize, line, WriteWitness::Kind::Marked);
    m_fileSize += line.size();
    ++m_waiting;
    return true;
}

std::vector<FillQueue::Entry> FillQueue::settlingFound() const
{
    QMutexLocker lock(&m_lock);
    std::vector<Entry> out;
    for (const Slot& s : m_slots)
        if (s.seq < m_firstNewSeq && s.settling && !s.delivered)
            out.push_back({s.seq, textOf(s)});
    return out;
}

void FillQueue::releaseSettling()
{
    QMutexLocker lock(&m_lock);
    for (Slot& s : m_slots)
        if (s.seq < m_firstNewSeq && s.settling && !s.delivered) {
            s.settling = false;
            // A lost mark only holds it back once more at the next open.
            m_file.writeAt(s.offset, "-");
        }
}

std::vector<FillQueue::Entry> FillQueue::waitingFrom(quint64 from, int count) const
{
    QMutexLocker lock(&m_lock);
    std::vector<Entry> out;
    if (m_slots.empty())
        return out;
    const quint64 front = m_slots.front().seq;
    for (size_t i = from > front ? size_t(from - front) : 0; i < m_slots.size() && int(out.size()) < count;
         ++i)
        if (!m_slots[i].delivered && !m_slots[i].settling)
            out.push_back({m_slots[i].seq, textOf(m_slots[i])});
    return out;
}

QByteArray FillQueue::textOf(const Slot& slot) const
{
    QByteArray json(slot.length, Qt::Uninitialized);
    json.truncate(qsizetype(std::max<qint64>(0, m_file.readAt(slot.offset + 2, json.data(), slot.length))));
    return json;
}

void FillQueue::delivered(quint64 seq)
{
    QMutexLocker lock(&m_lock);
    if (Slot* slot = slotOf(seq); slot && !slot->delivered)
        markDone(*slot);
}

FillQueue::Slot* FillQueue::slotOf(quint64 seq)
{
    if (m_slots.empty() || seq < m_slots.front().seq || seq - m_slots.front().seq >= m_slots.size())
        return nullptr;
    return &m_slots[size_t(seq - m_slots.front().seq)];
}

void FillQueue::markDone(Slot& slot)
{
    slot.delivered = true;
    --m_waiting;
    if (slot.seq < m_firstNewSeq)
        --m_foundWaiting;
    // A lost mark only means the record is sent once more after a restart.
    m_file.writeAt(slot.offset, "+");
    while (!m_slots.empty() && m_slots.front().delivered)
        m_slots.pop_front();
    if (m_slots.empty()) {
        if (m_file.truncate(0) == 0) {
            m_fileSize = 0;
            // Emptied: it owes nothing any more.
            if (m_witness)
                m_witness->removed(m_fileName);
        }
        return;
    }
    const qint64 dead = m_slots.front().offset;
    if (dead > CompactBytes && dead > m_fileSize / 2) {
        QString error;
        rewrite(error); // on failure the file keeps its delivered lines, marked as such
    }
}

bool FillQueue::rewrite(QString& error)
{
    // The records still held go to a new file that then takes the old one's
    // place, so that a crash halfway leaves one whole file or the other.
    const QString tempName = m_fileName + QStringLiteral(".new");
    removeFile(tempName);
    File fd;
    bool created = false;
    try {
        fd = File::open(tempName, File::Access::ReadWrite, File::From::Empty, &created);
    } catch (const IoError& e) {
        error = e.message();
        return false;
    }
    // Copied a record at a time, written a chunk at a time: the file may be
    // larger than memory should hold.
    QByteArray content;
    std::vector<qint64> offsets;
    qint64 written = 0, lines = 0;
    int e = 0;
    // What the chain is told of the new file: its hash with the marks masked.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    auto hashed = [&] {
        QByteArray masked = content;
        maskMarks(masked);
        hash.addData(masked);
        lines += content.count('\n');
    };
    for (const Slot& s : m_slots) {
        offsets.push_back(written + content.size());
        content += (s.delivered ? "+ " : s.settling ? "~ " : "- ") + textOf(s) + '\n';
        if (content.size() >= ReadChunk) {
            if ((e = fd.write(content)) != 0)
                break;
            hashed();
            written += content.size();
            content.clear();
        }
    }
    if (!e) {
        e = fd.write(content);
        hashed();
    }
    written += content.size();
    if (!e) // whole on the disk before it takes the old one's place
        e = fd.sync();
    if (!e && !fd.lock(false))
        e = fd.error();
    if (!e)
        e = renameFile(tempName, m_fileName);
    if (e) {
        error = QStringLiteral("Cannot write \"%1\": %2").arg(tempName, systemError(e));
        fd.close();
        removeFile(tempName);
        return false;
    }
    syncFolderOf(m_fileName);
    if (m_witness) {
        if (written > 0)
            m_witness->replacedMarked(m_fileName, written, lines, hash.result());
        else
            m_witness->removed(m_fileName);
    }
    m_file = std::move(fd);
    m_fileSize = written;
    size_t i = 0;
    for (Slot& s : m_slots)
        s.offset = offsets[i++];
    return true;
}

int FillQueue::size() const
{
    QMutexLocker lock(&m_lock);
    return m_waiting;
}

quint64 FillQueue::frontSeq() const
{
    QMutexLocker lock(&m_lock);
    return m_slots.empty() ? m_nextSeq : m_slots.front().seq;
}

quint64 FillQueue::endSeq() const
{
    QMutexLocker lock(&m_lock);
    return m_nextSeq;
}

qint64 FillQueue::refused() const
{
    QMutexLocker lock(&m_lock);
    return m_refused;
}

} // namespace ambrel

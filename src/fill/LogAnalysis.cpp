#include "LogAnalysis.h"

#include "log/LogRows.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <array>
#include <cstring>

namespace ambrel {

namespace {

[[noreturn]] void fail(const QString& file, qint64 line, const QString& why)
{
    throw AppError(QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(why));
}

// Whole decimal number with an optional minus sign, the whole cell.
bool number(const char* b, const char* e, qint64& v)
{
    bool negative = false;
    if (b < e && *b == '-') {
        negative = true;
        ++b;
    }
    if (b == e || e - b > 18)
        return false;
    qint64 n = 0;
    for (; b < e; ++b) {
        if (*b < '0' || *b > '9')
            return false;
        n = n * 10 + (*b - '0');
    }
    v = negative ? -n : n;
    return true;
}

// "yyyy?mm?dd hh?nn?ss.zzz", any one-character separators: the local wall
// clock as milliseconds counted like UTC (differences are real, except across
// a change of the clock). Rows of one day share their date, which is worked
// out once.
class WallClock {
public:
    bool parse(const char* b, const char* e, qint64& ms)
    {
        if (e - b != 23)
            return false;
        int h, mi, s, z;
        if (!day(b) || !digits(b, 11, 2, h) || !digits(b, 14, 2, mi) || !digits(b, 17, 2, s) ||
            !digits(b, 20, 3, z) || b[19] != '.' || h > 23 || mi > 59 || s > 59)
            return false;
        ms = m_dayMs + ((h * 60LL + mi) * 60 + s) * 1000 + z;
        return true;
    }

private:
    static bool digits(const char* b, int at, int n, int& v)
    {
        v = 0;
        for (int i = at; i < at + n; ++i) {
            if (b[i] < '0' || b[i] > '9')
                return false;
            v = v * 10 + (b[i] - '0');
        }
        return true;
    }
    bool day(const char* b)
    {
        if (m_known && std::memcmp(b, m_date, sizeof m_date) == 0)
            return true;
        int y, mo, d;
        if (!digits(b, 0, 4, y) || !digits(b, 5, 2, mo) || !digits(b, 8, 2, d))
            return false;
        const QDate date(y, mo, d);
        if (!date.isValid())
            return false;
        std::memcpy(m_date, b, sizeof m_date);
        m_known = true;
        m_dayMs = (date.toJulianDay() - 2440588) * 86400000LL;
        return true;
    }

    char m_date[10] = {};
    bool m_known = false;
    qint64 m_dayMs = 0;
};

qint32 fillStatusCode(QByteArrayView text)
{
    static const std::array<QByteArray, 5> texts = [] {
        std::array<QByteArray, 5> t;
        for (qint32 code = 0; code <= 4; ++code)
            t[size_t(code)] = fillStatusText(code).toLatin1();
        return t;
    }();
    for (qint32 code = 0; code <= 4; ++code)
        if (text == texts[size_t(code)])
            return code;
    return -1; // "N/A": a code the log does not name
}

// The instants of a log's local wall-clock times. Where the clock was set
// back (the hour repeated at the end of summer time) a wall time names two
// instants: the first not before the previous row is taken. Spans come from
// a steady clock that follows the rows' order: where the times step back all
// the same, a row is taken to follow the one before by a frame period.
class LogTimeline {
public:
    struct Instant {
        qint64 utcMs;
        qint64 steadyMs;
    };

    Instant at(qint64 wallMs)
    {
        const qint64 quarter = wallMs / QuarterMs;
        qint64 utc;
        if (m_known && quarter == m_wallQuarter && wallMs >= m_wallMs)
            utc = wallMs - m_offsetMs; // the same quarter hour, forward: the same offset
        else
            utc = resolve(wallMs);
        m_wallQuarter = quarter;
        m_wallMs = wallMs;
        m_offsetMs = wallMs - utc;
        if (!m_known) {
            m_steadyMs = utc;
        } else if (utc >= m_utcMs) {
            m_periodMs = std::min(utc - m_utcMs, FillTracker::GapMs);
            m_steadyMs += utc - m_utcMs;
        } else {
            m_steadyMs += m_periodMs;
        }
        m_known = true;
        m_utcMs = utc;
        return {utc, m_steadyMs};
    }

private:
    static constexpr qint64 QuarterMs = 15 * 60 * 1000;
    static constexpr qint64 DayMs = 24 * 3600 * 1000;

    static qint64 offsetAt(qint64 utcMs)
    {
        return qint64(QDateTime::fromMSecsSinceEpoch(utcMs).offsetFromUtc()) * 1000;
    }
    qint64 resolve(qint64 wallMs) const
    {
        // The offsets a day before and after: a zone changes its offset at
        // most once in that span. A candidate counts if its own offset agrees.
        const qint64 before = offsetAt(wallMs - DayMs), after = offsetAt(wallMs + DayMs);
        const qint64 early = wallMs - std::max(before, after), late = wallMs - std::min(before, after);
        const bool earlyValid = offsetAt(early) == wallMs - early;
        const bool lateValid = offsetAt(late) == wallMs - late;
        if (earlyValid && lateValid)
            return !m_known || early >= m_utcMs ? early : late;
        if (lateValid)
            return late;
        return earlyValid ? early : wallMs - before; // a wall time the clock skipped
    }

    bool m_known = false;
    qint64 m_wallQuarter = 0, m_wallMs = 0, m_offsetMs = 0;
    qint64 m_utcMs = 0, m_steadyMs = 0;
    qint64 m_periodMs = 0;
};

// What goes on across the files of one analysis: a fill may run on from one
// file into the next.
struct Analysis {
    FillTracker tracker;
    LogTimeline timeline;
    const FillSink& sink;
    const LogReading* reading = nullptr; // rows and file ends, when asked for

    void pass(const std::vector<FillRecord>& records)
    {
        for (const FillRecord& r : records)
            sink(r);
    }
};

// Reads one log line by line, whole lines at a time, as they come.
class LogReader {
public:
    LogReader(const QString& fileName, Analysis& analysis) : m_fileName(fileName), m_analysis(analysis)
    {
        for (const QString& c : LogModel::captions())
            m_header += (m_header.isEmpty() ? "" : ",") + c.toLatin1();
    }

    // Every line of [p, end) that ends in LF; returns where the rest begins.
    const char* lines(const char* p, const char* end)
    {
        while (p < end) {
            const char* eol = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
            if (!eol)
                break;
            line(p, eol);
            p = eol + 1;
        }
        return p;
    }

    // The end of the file: a last line without its line end, then the fill
    // under way waits for the next file, as for the next connection. A damaged last line (cut by a power
    // cut, or the zeros a file system leaves after one) and an empty file are
    // skipped, with a warning.
    void finish(const char* p, const char* end, QStringList* warnings)
    {
        if (p < end)
            line(p, end);
        if (warnings)
            *warnings += m_skipped;
        QString warning;
        if (m_lineNo == 0)
            warning = QStringLiteral("%1: empty, skipped").arg(m_fileName);
        else if (m_damagedAt)
            warning = QStringLiteral("%1:%2: the last line is damaged (%3), skipped")
                          .arg(m_fileName)
                          .arg(m_damagedAt)
                          .arg(m_damage);
        if (!warning.isEmpty() && warnings)
            warnings->append(warning);
        m_analysis.pass(m_analysis.tracker.linkEnded());
        if (m_analysis.reading && m_analysis.reading->fileEnds)
            m_analysis.reading->fileEnds();
    }

    qint64 lineNo() const { return m_lineNo; }

private:
    void line(const char* p, const char* lineEnd);
    // The row's fault, or an empty text.
    QString row(const char* p, const char* lineEnd);
    bool quickRow(const char* p, const char* lineEnd);
    void skip(qint64 lineNo, const QString& why)
    {
        m_skipped
            << QStringLiteral("%1:%2: %3, skipped (%4)").arg(m_fileName).arg(lineNo).arg(why, DamagedLine);
        m_analysis.tracker.inputDamaged();
    }
    void take(qint64 ms, qint64 container, qint64 weight, qint64 tare, qint64 limit, qint64 duration,
              QByteArrayView action, QByteArrayView status);

    const QString m_fileName;
    Analysis& m_analysis;
    QByteArray m_header;
    WallClock m_clock;
    DeviceStatus m_status;
    qint64 m_lineNo = 0;
    qint64 m_emptyAt = 0; // the first empty line, while only empty ones followed
    // A row that could not be read: a damaged last line, unless another follows.
    qint64 m_damagedAt = 0;
    QString m_damage;
    QStringList m_skipped; // damaged lines in the middle, named
};

void LogReader::line(const char* p, const char* lineEnd)
{
    ++m_lineNo;
    if (lineEnd > p && lineEnd[-1] == '\r')
        --lineEnd;
    if (m_lineNo == 1) {
        if (QByteArrayView(p, lineEnd - p) != m_header)
            fail(m_fileName, 1,
                 QStringLiteral("not a log of this program: the first line is not \"%1\"")
                     .arg(QString::fromLatin1(m_header)));
        return;
    }
    if (lineEnd == p || std::all_of(p, lineEnd, [](char c) { return c == '\0'; })) {
        if (!m_emptyAt)
            m_emptyAt = m_lineNo; // fine at the end of the file only
        return;
    }
    // A damaged line, or empty ones, with rows after them: skipped, named,
    // and the fill they fall in marked as resting on them.
    if (m_damagedAt)
        skip(m_damagedAt, m_damage);
    if (m_emptyAt)
        skip(m_emptyAt, m_lineNo - 1 > m_emptyAt ? QStringLiteral("empty lines to %1").arg(m_lineNo - 1)
                                                 : QStringLiteral("an empty line"));
    m_damagedAt = m_emptyAt = 0;
    const QString fault = row(p, lineEnd);
    if (!fault.isEmpty()) {
        m_damagedAt = m_lineNo;
        m_damage = fault;
    }
}

bool LogReader::quickRow(const char* p, const char* e)
{
    // One pass over a line as this program writes it: TIME of 23 characters,
    // then each number read up to its comma. Anything else is left to the
    // careful reading, which names the fault.
    qint64 ms;
    if (e - p < 24 || p[23] != ',' || !m_clock.parse(p, p + 23, ms))
        return false;
    const char* q = p + 24;
    auto number = [&q, e](qint64& v) {
        const bool negative = q < e && *q == '-';
        q += negative;
        const char* digits = q;
        qint64 n = 0;
        while (q < e && unsigned(*q - '0') < 10)
            n = n * 10 + (*q++ - '0');
        v = negative ? -n : n;
        return q != digits && q - digits <= 18 && q < e && *q++ == ',';
    };
    auto text = [&q, e](QByteArrayView& v) {
        const char* b = q;
        while (q < e && *q != ',')
            ++q;
        v = QByteArrayView(b, q - b);
        return q < e && *q++ == ',';
    };
    qint64 container, weight, tared, tare, limit, duration;
    QByteArrayView action, status;
    if (!number(container) || !number(weight) || !number(tared) || !number(tare) || !number(limit) ||
        !text(action) || !text(status) || !number(duration) || tared != weight - tare)
        return false;
    for (const char* h = q; h < e; ++h)
        if (*h == ',')
            return false; // HOLD, and nothing after it
    take(ms, container, weight, tare, limit, duration, action, status);
    return true;
}

void LogReader::take(qint64 ms, qint64 container, qint64 weight, qint64 tare, qint64 limit, qint64 duration,
                     QByteArrayView action, QByteArrayView status)
{
    DeviceStatus& s = m_status;
    s.ContainerNumber = container;
    s.Weight = qint32(weight);
    s.Tare = qint32(tare);
    s.WeightLimit = qint32(limit);
    s.Duration = duration;
    s.FillStatus = fillStatusCode(status);
    s.AutoFillAborted = action == QByteArrayView("Auto fill aborted");
    s.ManualFill = action == QByteArrayView("Manual fill");
    s.AutoFill = action == QByteArrayView("Auto fill");
    s.Weighing = action == QByteArrayView("Weighing");
    const LogTimeline::Instant at = m_analysis.timeline.at(ms);
    m_analysis.pass(m_analysis.tracker.feed(s, at.utcMs, at.steadyMs));
    if (m_analysis.reading && m_analysis.reading->rows)
        m_analysis.reading->rows(s, at.utcMs);
}

QString LogReader::row(const char* p, const char* lineEnd)
{
    if (quickRow(p, lineEnd))
        return {};
    const char* cell[11];
    int n = 0;
    cell[n++] = p;
    // A plain loop: cells are a few bytes, shorter than a memchr call pays for.
    for (const char* q = p; q < lineEnd; ++q) {
        if (*q != ',')
            continue;
        if (n == 10)
            return QStringLiteral("more than 10 cells");
        cell[n++] = q + 1;
    }
    if (n != 10)
        return QStringLiteral("%1 cells, not 10").arg(n);
    cell[10] = lineEnd + 1;
    auto cellEnd = [&](int i) { return cell[i + 1] - 1; };
    qint64 ms, container, weight, tared, tare, limit, duration;
    if (!m_clock.parse(cell[0], cellEnd(0), ms))
        return QStringLiteral("TIME is not a time");
    if (!number(cell[1], cellEnd(1), container) || !number(cell[2], cellEnd(2), weight) ||
        !number(cell[3], cellEnd(3), tared) || !number(cell[4], cellEnd(4), tare) ||
        !number(cell[5], cellEnd(5), limit) || !number(cell[8], cellEnd(8), duration))
        return QStringLiteral("a number column holds something else");
    if (tared != weight - tare)
        return QStringLiteral("WEIGHT TARED is not WEIGHT minus TARE");
    take(ms, container, weight, tare, limit, duration, QByteArrayView(cell[6], cellEnd(6) - cell[6]),
         QByteArrayView(cell[7], cellEnd(7) - cell[7]));
    return {};
}

} // namespace

std::vector<FillRecord> fillsInLog(const QByteArray& content, const QString& fileName, QStringList* warnings)
{
    std::vector<FillRecord> out;
    const FillSink sink = [&out](const FillRecord& r) { out.push_back(r); };
    Analysis analysis{{}, {}, sink};
    LogReader reader(fileName, analysis);
    const char* end = content.constData() + content.size();
    reader.finish(reader.lines(content.constData(), end), end, warnings);
    analysis.pass(analysis.tracker.finish());
    return out;
}

namespace {

// The names to read: a file named twice (also under another name, or through
// a link) is read once.
QStringList distinctFiles(const QStringList& fileNames, QStringList* warnings)
{
    QStringList names;
    QSet<QString> seen;
    for (const QString& name : fileNames) {
        const QString canonical = QFileInfo(name).canonicalFilePath();
        if (seen.contains(canonical.isEmpty() ? name : canonical)) {
            if (warnings)
                warnings->append(QStringLiteral("%1: named more than once, read once").arg(name));
            continue;
        }
        seen.insert(canonical.isEmpty() ? name : canonical);
        names.append(name);
    }
    return names;
}

} // namespace

void readFillsInLogs(const QStringList& fileNames, const FillSink& sink, const AnalysisProgress& progress,
                     QStringList* warnings, const FileBegins& fileBegins)
{
    readLogs(fileNames, {sink, {}, fileBegins, {}, progress, warnings});
}

void readLogs(const QStringList& fileNames, const LogReading& reading)
{
    const FillSink& sink = reading.fills;
    const AnalysisProgress& progress = reading.progress;
    QStringList* warnings = reading.warnings;
    const FileBegins& fileBegins = reading.fileBegins;
    const QStringList names = distinctFiles(fileNames, warnings);
    qint64 total = 0, done = 0;
    for (const QString& name : names) {
        const QFileInfo info(name);
        total += info.isFile() ? info.size() : 0;
    }
    Analysis analysis{{}, {}, sink, &reading};
    QByteArray block;
    for (const QString& name : names) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw AppError(QStringLiteral("%1: %2").arg(name, f.errorString()));
        if (fileBegins)
            fileBegins(name);
        // In blocks, so that a file of any size is read in bounded memory and
        // the caller hears of the progress.
        LogReader reader(name, analysis);
        qsizetype held = 0; // bytes of a line begun in the last block
        for (;;) {
            if (block.size() < held + ReadBlockBytes)
                block.resize(held + ReadBlockBytes);
            const qint64 got = f.read(block.data() + held, ReadBlockBytes);
            if (got < 0)
                throw AppError(QStringLiteral("%1: %2").arg(name, f.errorString()));
            if (got == 0)
                break;
            const char* begin = block.constData();
            const char* end = begin + held + got;
            const char* rest = reader.lines(begin, end);
            held = end - rest;
            if (held > MaxLogLineBytes)
                fail(name, reader.lineNo() + 1, QStringLiteral("a line longer than any log line"));
            std::memmove(block.data(), rest, size_t(held));
            done += got;
            if (progress && !progress(done, total))
                throw AnalysisCancelled();
        }
        reader.finish(block.constData(), block.constData() + held, warnings);
    }
    analysis.pass(analysis.tracker.finish());
}

std::vector<FillRecord> fillsInLogs(const QStringList& fileNames, const AnalysisProgress& progress,
                                    QStringList* warnings)
{
    std::vector<FillRecord> out;
    readFillsInLogs(
        fileNames, [&out](const FillRecord& r) { out.push_back(r); }, progress, warnings);
    return out;
}

} // namespace ambrel

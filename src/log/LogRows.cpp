/*
 * Turns device statuses into compact log rows and renders those rows as text cells. makeLogRow
 * keeps raw numbers and a UTC time; formatting waits until cell() is called, which shifts the time
 * through LocalClock and joins it with the separators the model read at construction. LocalClock
 * caches one offset per direction, so rows close in time share a single time zone lookup.
 */
#include "LogRows.h"

#include <QLocale>

namespace ambrel {

namespace {

// Indexed by the result of actionIndex, which rows store, so the two must change together.
const char16_t* const kActions[] = {u"Weighing", u"Auto fill aborted", u"Auto fill", u"Manual fill", u"Idle"};

const char16_t* const kCaptions[LogColumnCount] = {
    u"TIME",         u"CONTAINER NUMBER", u"WEIGHT",      u"WEIGHT TARED", u"TARE",
    u"WEIGHT LIMIT", u"ACTION",           u"FILL STATUS", u"DURATION",     u"HOLD"};

// The first flag set wins: a status with both Weighing and AutoFill gives 0, "Weighing".
quint8 actionIndex(const DeviceStatus& s)
{
    if (s.Weighing)
        return 0;
    if (s.AutoFillAborted)
        return 1;
    if (s.AutoFill)
        return 2;
    if (s.ManualFill)
        return 3;
    return 4;
}

// The first separator character that follows a run of the given pattern letters.
QChar separatorAfter(const QString& format, const QString& letters, QChar fallback)
{
    // "yyyy-MM-dd" with the letters dMy gives '-', found after the last y. Letters, digits, spaces
    // and quotes are passed over, so "HHmm" ends at the fallback.
    for (qsizetype i = 0; i + 1 < format.size(); ++i) {
        if (letters.contains(format[i]) && !letters.contains(format[i + 1])) {
            const QChar c = format[i + 1];
            if (!c.isLetterOrNumber() && !c.isSpace() && c != u'\'')
                return c;
        }
    }
    return fallback;
}

QString pad(qint64 v, int width) { return QStringLiteral("%1").arg(v, width, 10, QChar(u'0')); }

} // namespace

QString actionText(const DeviceStatus& s) { return QString::fromUtf16(kActions[actionIndex(s)]); }

QString fillStatusText(qint32 fillStatus)
{
    switch (fillStatus) {
    case 0: return QStringLiteral("Stopped");
    case 1: return QStringLiteral("Started");
    case 2: return QStringLiteral("Filling");
    case 3: return QStringLiteral("Stopped [manual]");
    case 4: return QStringLiteral("Stopped [auto]");
    default: return QStringLiteral("N/A");
    }
}

RegionalSeparators regionalSeparators()
{
    const QLocale system = QLocale::system();
    RegionalSeparators s;
    s.date = separatorAfter(system.dateFormat(QLocale::ShortFormat), QStringLiteral("dMy"), u'/');
    s.time = separatorAfter(system.timeFormat(QLocale::ShortFormat), QStringLiteral("hHm"), u':');
    return s;
}

QString formatLogTime(const QDateTime& t, RegionalSeparators sep)
{
    const QDate d = t.date();
    const QTime c = t.time();
    return pad(d.year(), 4) + sep.date + pad(d.month(), 2) + sep.date + pad(d.day(), 2) + u' ' +
           pad(c.hour(), 2) + sep.time + pad(c.minute(), 2) + sep.time + pad(c.second(), 2) + u'.' +
           pad(c.msec(), 3);
}

LogRow makeLogRow(const DeviceStatus& s, qint64 timeMs, bool hold)
{
    LogRow r;
    r.timeMs = timeMs;
    r.containerNumber = s.ContainerNumber;
    r.duration = s.Duration;
    r.weight = s.Weight;
    r.tare = s.Tare;
    r.weightLimit = s.WeightLimit;
    r.fillStatus = s.FillStatus;
    r.action = actionIndex(s);
    r.hold = hold;
    return r;
}

namespace {

constexpr qint64 QuarterMs = 15 * 60 * 1000;

// The quarter hour ms falls in; a new one takes its offset from `lookUp` (given its start).
template <class LookUp>
qint64 offsetFor(qint64 ms, auto& cache, LookUp lookUp)
{
    // Rounds down for times before 1970 too: -1 ms gives -900000 / 900000 = -1, where plain
    // division would give 0 and merge two quarters. One offset then serves the whole quarter.
    const qint64 quarter = ms >= 0 ? ms / QuarterMs : (ms - QuarterMs + 1) / QuarterMs;
    if (quarter != cache.index) {
        cache.index = quarter;
        cache.offsetMs = lookUp(quarter * QuarterMs);
    }
    return cache.offsetMs;
}

} // namespace

qint64 LocalClock::offsetMs(qint64 utcMs) const
{
    return offsetFor(utcMs, m_toWall, [](qint64 start) {
        return qint64(QDateTime::fromMSecsSinceEpoch(start).offsetFromUtc()) * 1000;
    });
}

QDateTime LocalClock::wallTime(qint64 utcMs) const
{
    // The result is labelled UTC but carries local clock digits, so date() and time() need no
    // further zone conversion. Its milliseconds since the epoch are not the real instant; utcOf
    // turns them back.
    return QDateTime::fromMSecsSinceEpoch(utcMs + offsetMs(utcMs), Qt::UTC);
}

qint64 LocalClock::utcOf(qint64 wallMs) const
{
    return wallMs - offsetFor(wallMs, m_toUtc, [](qint64 start) {
               const QDateTime wall = QDateTime::fromMSecsSinceEpoch(start, Qt::UTC);
               // The same digits read as UTC minus read as local time give the offset: at UTC+2,
               // 12:00 less 10:00 is two hours.
               return start - QDateTime(wall.date(), wall.time(), Qt::LocalTime).toMSecsSinceEpoch();
           });
}

LogModel::LogModel() : m_separators(regionalSeparators()) {}

// The caller must pass an existing row, as the index is not checked. Column numbers follow
// kCaptions, so a column moved here must move there too.
QString LogModel::cell(int rowIndex, int column) const
{
    const LogRow& r = m_rows[size_t(rowIndex)];
    switch (column) {
    case 0: return formatLogTime(m_clock.wallTime(r.timeMs), m_separators);
    case 1: return QString::number(r.containerNumber);
    case 2: return QString::number(r.weight);
    // Subtracted in 64 bits, so a tare above the weight comes out negative: 100 - 250 gives -150.
    case 3: return QString::number(qint64(r.weight) - qint64(r.tare));
    case 4: return QString::number(r.tare);
    case 5: return QString::number(r.weightLimit);
    case 6: return QString::fromUtf16(kActions[r.action]);
    case 7: return fillStatusText(r.fillStatus);
    case 8: return QString::number(r.duration);
    case 9: return r.hold ? QStringLiteral("true") : QStringLiteral("false");
    default: return {};
    }
}

QStringList LogModel::captions()
{
    QStringList list;
    for (const char16_t* c : kCaptions)
        list << QString::fromUtf16(c);
    return list;
}

LogTableModel::LogTableModel(const LogModel& rows, QObject* parent) : AppendOnlyTable(parent), m_rows(rows) {}

QString LogTableModel::caption(int column) const { return QString::fromUtf16(kCaptions[column]); }

} // namespace ambrel

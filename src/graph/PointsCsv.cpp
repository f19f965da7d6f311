/*
 * Writes a range of the held points as CSV rows, collected in one buffer that is handed to the
 * callback whenever it reaches a megabyte. The rows go by rising point number and the helpers lean
 * on that: each StepCursor only moves forward through its changes, and WallClock keeps the last
 * offset and date text for the next row.
 */
#include "PointsCsv.h"

#include <QDateTime>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace ambrel {

namespace {

// A number as the graph shows it: whole grams as an integer, else with up to
// 15 significant digits. Appended to `out` without a temporary.
void appendNumber(QByteArray& out, double v)
{
    char text[32];
    // The 9e18 bound keeps the cast within qint64, whose limit is about 9.22e18; larger values,
    // infinities and NaN take the general form.
    const auto end = v == std::floor(v) && std::abs(v) < 9e18
                         ? std::to_chars(text, text + sizeof text, qint64(v)).ptr
                         : std::to_chars(text, text + sizeof text, v, std::chars_format::general, 15).ptr;
    out.append(text, end - text);
}

// Walks a step series along rising point numbers.
class StepCursor {
public:
    StepCursor(const StepSeries& s, double x0, double x1) : m_steps(s.inView(x0, x1)) {}
    void append(QByteArray& out, double x)
    {
        // Calls must come with x never falling, since m_next does not go back. Before the first
        // known step m_next stays 0 and the cell is left empty.
        while (m_next < m_steps.size() && m_steps[m_next].x <= x)
            ++m_next;
        if (m_next > 0)
            appendNumber(out, m_steps[m_next - 1].value);
    }

private:
    std::vector<StepSeries::Step> m_steps;
    size_t m_next = 0;
};

// Rounds down for times before 1970 as well, where plain division would round towards zero:
// floorDiv(-1, 900000) is -900000 / 900000 = -1, not 0. b must be positive.
qint64 floorDiv(qint64 a, qint64 b) { return a >= 0 ? a / b : (a - b + 1) / b; }

// Local wall-clock text, "yyyy-MM-dd hh:mm:ss.zzz", for many times in a row:
// the zone's offset is asked once per quarter hour (zones change their
// offsets on quarter hours), the date's text made once per local day.
class WallClock {
public:
    void append(QByteArray& out, qint64 ms)
    {
        const qint64 quarter = floorDiv(ms, 900000);
        if (quarter != m_quarter) {
            m_quarter = quarter;
            m_offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(quarter * 900000).offsetFromUtc()) * 1000;
        }
        const qint64 local = ms + m_offsetMs;
        const qint64 day = floorDiv(local, 86400000);
        if (day != m_day) {
            m_day = day;
            m_dayText = QDate(1970, 1, 1).addDays(day).toString(QStringLiteral("yyyy-MM-dd ")).toLatin1();
        }
        // Lies in 0 to 86399999 because day was rounded down, so two digits hold the hour:
        // 45296789 gives 12:34:56.789.
        const qint64 t = local - day * 86400000;
        const int h = int(t / 3600000), m = int(t / 60000 % 60), sec = int(t / 1000 % 60),
                  milli = int(t % 1000);
        const char text[12] = {char('0' + h / 10),      char('0' + h % 10),          ':',
                               char('0' + m / 10),      char('0' + m % 10),          ':',
                               char('0' + sec / 10),    char('0' + sec % 10),        '.',
                               char('0' + milli / 100), char('0' + milli / 10 % 10), char('0' + milli % 10)};
        out += m_dayText;
        out.append(text, sizeof text);
    }

private:
    // No real quarter or day equals this minimum, so the first call fills both caches.
    qint64 m_quarter = std::numeric_limits<qint64>::min();
    qint64 m_offsetMs = 0;
    qint64 m_day = std::numeric_limits<qint64>::min();
    QByteArray m_dayText;
};

} // namespace

bool writePointsCsv(const WeightSeries& series, qint64 from, qint64 to, const StepSeries& tare,
                    const StepSeries& limit, const std::function<bool(const QByteArray&)>& write)
{
    from = std::clamp<qint64>(from, 0, series.count());
    // Clamped from below by from, so a reversed range becomes an empty one and yields the header
    // alone.
    to = std::clamp<qint64>(to, from, series.count());
    const double x0 = series.firstX() + double(from), x1 = series.firstX() + double(to);
    StepCursor tares(tare, x0, x1), limits(limit, x0, x1);
    constexpr qsizetype Piece = 1 << 20;
    QByteArray out;
    // The spare bytes hold the row that crosses the megabyte mark, so the buffer need not grow.
    out.reserve(Piece + 256);
    out += "X,TIME,NET WEIGHT,TARE,WEIGHT LIMIT\r\n";
    WallClock clock;
    for (qint64 i = from; i < to; ++i) {
        const double x = series.firstX() + double(i);
        const qint64 ms = series.timeMs(i);
        appendNumber(out, x);
        out += ',';
        // A point whose time is zero or negative gets an empty TIME cell.
        if (ms > 0)
            clock.append(out, ms);
        out += ',';
        appendNumber(out, series.y(i));
        out += ',';
        tares.append(out, x);
        out += ',';
        limits.append(out, x);
        out += "\r\n";
        if (out.size() >= Piece) {
            if (!write(out))
                return false;
            out.resize(0);
        }
    }
    return write(out);
}

} // namespace ambrel

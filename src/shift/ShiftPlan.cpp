/*
 * Turns the written shift and break times into a plan, then answers which shift an instant belongs
 * to and which breaks fall inside a span. Times are kept as minutes after local midnight and
 * become UTC milliseconds only through instantOf(), day by day. periodAt() relies on the shifts
 * being sorted with distinct starts, which parse() ensures; a plan filled in another way must keep
 * to that.
 */
#include "ShiftPlan.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTime>
#include <algorithm>

namespace ambrel {

namespace {

constexpr int MinutesADay = 24 * 60;

// "HH:MM" of the local day, or -1.
int minuteOf(const QString& text)
{
    // Hours may have one digit, so "6:05" gives 365, while "24:00" does not match and gives -1.
    static const QRegularExpression form(QStringLiteral("^([01]?[0-9]|2[0-3]):([0-5][0-9])$"));
    const auto m = form.match(text.trimmed());
    return m.hasMatch() ? m.captured(1).toInt() * 60 + m.captured(2).toInt() : -1;
}

// The instant of a local wall-clock minute of a day (the next day's when
// minute passes midnight).
qint64 instantOf(const QDate& day, int minute)
{
    // Minute 1800 is 06:00 on the following day. Building from date and clock time, not by adding
    // milliseconds to midnight, keeps the hour right on days when the clocks change.
    const QDate d = day.addDays(minute / MinutesADay);
    const int m = minute % MinutesADay;
    return QDateTime(d, QTime(m / 60, m % 60), Qt::LocalTime).toMSecsSinceEpoch();
}

} // namespace

// The first bad item ends the parse with nullopt and its reason in `problem`, which may be null.
// Empty texts are valid and give a plan without shifts or breaks.
std::optional<ShiftPlan> ShiftPlan::parse(const QString& shifts, const QString& breaks, QString* problem)
{
    auto refuse = [&](const QString& why) -> std::optional<ShiftPlan> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    ShiftPlan plan;
    for (const QString& part : shifts.split(u',', Qt::SkipEmptyParts)) {
        const QString item = part.trimmed();
        const qsizetype space = item.indexOf(u' ');
        const QString time = space < 0 ? item : item.left(space);
        const int minute = minuteOf(time);
        if (minute < 0)
            return refuse(QStringLiteral("a shift begins at HH:MM, not \"%1\"").arg(item));
        // "06:00 Early" becomes minute 360 named "Early"; without a name the time as written
        // serves as one.
        plan.shifts.push_back({minute, space < 0 ? time : item.mid(space + 1).trimmed()});
    }
    // Sorting puts equal starts side by side, so the check below need only compare neighbours.
    std::sort(plan.shifts.begin(), plan.shifts.end(),
              [](const Shift& a, const Shift& b) { return a.startMinute < b.startMinute; });
    for (size_t i = 1; i < plan.shifts.size(); ++i)
        if (plan.shifts[i].startMinute == plan.shifts[i - 1].startMinute)
            return refuse(QStringLiteral("two shifts begin at %1")
                              .arg(QTime(0, 0)
                                       .addSecs(plan.shifts[i].startMinute * 60)
                                       .toString(QStringLiteral("HH:mm"))));
    for (const QString& part : breaks.split(u',', Qt::SkipEmptyParts)) {
        const QStringList ends = part.trimmed().split(u'-');
        const int from = ends.size() == 2 ? minuteOf(ends[0]) : -1,
                  to = ends.size() == 2 ? minuteOf(ends[1]) : -1;
        // An end before its start is allowed and means a break past midnight; equal ends are
        // refused, as they give no length.
        if (from < 0 || to < 0 || from == to)
            return refuse(QStringLiteral("a break is HH:MM-HH:MM, not \"%1\"").arg(part.trimmed()));
        plan.breaks.emplace_back(from, to);
    }
    return plan;
}

ShiftPlan::Period ShiftPlan::periodAt(qint64 utcMs) const
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs);
    const QDate today = local.date();
    const int minute = local.time().hour() * 60 + local.time().minute();
    Period p;
    // Without shifts the calendar day is the period, midnight to midnight, named by its date.
    if (shifts.empty()) {
        p.day = today;
        p.beginMs = instantOf(today, 0);
        p.endMs = instantOf(today, MinutesADay);
        p.name = today.toString(Qt::ISODate);
        return p;
    }
    // The last shift begun by now: today's, or the last of yesterday's.
    auto next = std::upper_bound(shifts.begin(), shifts.end(), minute,
                                 [](int m, const Shift& s) { return m < s.startMinute; });
    // With shifts at 06:00, 14:00 and 22:00, 02:30 lies before the first start, so it belongs to
    // the 22:00 shift of the day before.
    const bool yesterday = next == shifts.begin();
    const Shift& s = yesterday ? shifts.back() : *(next - 1);
    p.day = yesterday ? today.addDays(-1) : today;
    p.name = s.name;
    p.beginMs = instantOf(p.day, s.startMinute);
    const auto after = std::find_if(shifts.begin(), shifts.end(),
                                    [&](const Shift& o) { return o.startMinute > s.startMinute; });
    // The last shift of a day ends when the first begins on the next: 1440 + 360 = 1800, or 06:00.
    // A single shift therefore lasts until its own next start.
    p.endMs = after == shifts.end() ? instantOf(p.day, MinutesADay + shifts.front().startMinute)
                                    : instantOf(p.day, after->startMinute);
    return p;
}

std::vector<std::pair<qint64, qint64>> ShiftPlan::breaksWithin(qint64 fromMs, qint64 toMs) const
{
    std::vector<std::pair<qint64, qint64>> out;
    if (breaks.empty() || toMs <= fromMs)
        return out;
    // Starting a day early catches a break that began before midnight and reaches into the span.
    const QDate first = QDateTime::fromMSecsSinceEpoch(fromMs).date().addDays(-1);
    const QDate last = QDateTime::fromMSecsSinceEpoch(toMs).date();
    for (QDate day = first; day <= last; day = day.addDays(1))
        for (const auto& [from, to] : breaks) {
            const qint64 a = std::max(fromMs, instantOf(day, from));
            // A break of 23:30-00:15 has its end at 15 + 1440 = 1455, on the next day. Both ends
            // are clipped to the span, and one that only touches it is dropped below.
            const qint64 b = std::min(toMs, instantOf(day, to > from ? to : to + MinutesADay));
            if (a < b)
                out.emplace_back(a, b);
        }
    // Breaks stand in the order they were written, so the intervals need sorting by start.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace ambrel

/*
 * Reads a plan of shifts and breaks from text and finds the shift, or the breaks, that belong to
 * given instants. The plan holds seconds of the local day, turned into instants only for a
 * particular date, so a period across a clock change gets its real length. periodAt relies on the
 * shifts being in order of start, which parse sees to.
 */
#include "ShiftPlan.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTime>
#include <algorithm>

namespace ambrel {

namespace {

constexpr int SecondsADay = 24 * 60 * 60;

// "HH:MM" or "HH:MM:SS" of the local day, in seconds, or -1.
int secondOf(const QString& text)
{
    static const QRegularExpression form(
        QStringLiteral("^([01]?[0-9]|2[0-3]):([0-5][0-9])(?::([0-5][0-9]))?$"));
    // Hours may have one digit, and seconds left out capture an empty text that counts as 0:
    // "6:30" gives 23400. "24:00" does not match.
    const auto m = form.match(text.trimmed());
    return m.hasMatch() ? m.captured(1).toInt() * 3600 + m.captured(2).toInt() * 60 + m.captured(3).toInt()
                        : -1;
}

// The instant of a local wall-clock second of a day (the next day's when
// it passes midnight).
qint64 instantOf(const QDate& day, int second)
{
    // Whole days in `second` move the date and the rest is the time: 108000 is 06:00 on the next
    // day, and exactly 86400 is its midnight.
    const QDate d = day.addDays(second / SecondsADay);
    const int m = second % SecondsADay;
    return QDateTime(d, QTime(m / 3600, m / 60 % 60, m % 60), Qt::LocalTime).toMSecsSinceEpoch();
}

} // namespace

// Seconds are shown only when there are some: 21600 gives "06:00", 21630 gives "06:00:30".
QString ShiftPlan::clockText(int second)
{
    return QTime(0, 0).addSecs(second).toString(second % 60 ? QStringLiteral("HH:mm:ss")
                                                            : QStringLiteral("HH:mm"));
}

// The first item that can't be read ends the parse with nothing, its reason in `problem` when one
// is passed. Empty text is accepted: a plan without shifts makes periodAt use calendar days.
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
        // The first space parts time from name, so "06:00 Early shift" is named "Early shift";
        // without a space the time itself serves as the name.
        const qsizetype space = item.indexOf(u' ');
        const QString time = space < 0 ? item : item.left(space);
        const int second = secondOf(time);
        if (second < 0)
            return refuse(QStringLiteral("a shift begins at HH:MM, not \"%1\"").arg(item));
        plan.shifts.push_back({second, space < 0 ? time : item.mid(space + 1).trimmed()});
    }
    std::sort(plan.shifts.begin(), plan.shifts.end(),
              [](const Shift& a, const Shift& b) { return a.startSecond < b.startSecond; });
    // Once sorted, equal starts are neighbours, so comparing each with the one before finds every
    // duplicate.
    for (size_t i = 1; i < plan.shifts.size(); ++i)
        if (plan.shifts[i].startSecond == plan.shifts[i - 1].startSecond)
            return refuse(
                QStringLiteral("two shifts begin at %1").arg(clockText(plan.shifts[i].startSecond)));
    for (const QString& part : breaks.split(u',', Qt::SkipEmptyParts)) {
        const QStringList ends = part.trimmed().split(u'-');
        const int from = ends.size() == 2 ? secondOf(ends[0]) : -1,
                  to = ends.size() == 2 ? secondOf(ends[1]) : -1;
        // An end before its start is allowed and means the break passes midnight, as in
        // 23:30-00:30; equal ends are refused.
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
    const int second = local.time().msecsSinceStartOfDay() / 1000;
    Period p;
    if (shifts.empty()) {
        p.day = today;
        p.beginMs = instantOf(today, 0);
        p.endMs = instantOf(today, SecondsADay);
        p.name = today.toString(Qt::ISODate);
        return p;
    }
    // The last shift begun by now: today's, or the last of yesterday's.
    auto next = std::upper_bound(shifts.begin(), shifts.end(), second,
                                 [](int m, const Shift& s) { return m < s.startSecond; });
    // No shift has begun yet today, so the last of yesterday's still runs. With starts at 06:00,
    // 14:00 and 22:00, 03:00 falls in yesterday's 22:00 shift, while 06:00 exactly is already in
    // today's first.
    const bool yesterday = next == shifts.begin();
    const Shift& s = yesterday ? shifts.back() : *(next - 1);
    p.day = yesterday ? today.addDays(-1) : today;
    p.name = s.name;
    p.beginMs = instantOf(p.day, s.startSecond);
    const auto after = std::find_if(shifts.begin(), shifts.end(),
                                    [&](const Shift& o) { return o.startSecond > s.startSecond; });
    // The last shift of a day runs to the first start of the day after; a single shift therefore
    // lasts until its own next start.
    p.endMs = after == shifts.end() ? instantOf(p.day, SecondsADay + shifts.front().startSecond)
                                    : instantOf(p.day, after->startSecond);
    return p;
}

std::vector<std::pair<qint64, qint64>> ShiftPlan::breaksWithin(qint64 fromMs, qint64 toMs) const
{
    std::vector<std::pair<qint64, qint64>> out;
    if (breaks.empty() || toMs <= fromMs)
        return out;
    // Starts a day early because a break begun the evening before may reach past midnight into the
    // range.
    const QDate first = QDateTime::fromMSecsSinceEpoch(fromMs).date().addDays(-1);
    const QDate last = QDateTime::fromMSecsSinceEpoch(toMs).date();
    for (QDate day = first; day <= last; day = day.addDays(1))
        for (const auto& [from, to] : breaks) {
            // Each break is cut to the range and dropped if nothing is left: for a range from
            // 00:00, 23:30-00:30 leaves 00:00 to 00:30.
            const qint64 a = std::max(fromMs, instantOf(day, from));
            const qint64 b = std::min(toMs, instantOf(day, to > from ? to : to + SecondsADay));
            if (a < b)
                out.emplace_back(a, b);
        }
    // The plan keeps breaks as they were written, so one day's may come out of order without this.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace ambrel

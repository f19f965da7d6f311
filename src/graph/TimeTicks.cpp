/*
 * Picks a round spacing for a time range, steps through its multiples inside that range and labels
 * each one. timeTicks counts from the origin or from local midnight, and hands the chosen step to
 * elapsedLabel or clockLabel, where it decides how fine the text gets. Record mode yields no
 * ticks.
 */
#include "TimeTicks.h"

#include <algorithm>

namespace ambrel {

namespace {

constexpr qint64 Steps[] = {100,     200,     500,     1000,     2000,     5000,     10000,
                            15000,   30000,   60000,   120000,   300000,   600000,   900000,
                            1800000, 3600000, 7200000, 10800000, 21600000, 43200000, 86400000};

// Rounds down for negative a too, where plain division goes towards zero: -1 by 100 gives -1. b
// must be positive.
qint64 floorDiv(qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

QString two(qint64 v) { return QString::number(v).rightJustified(2, u'0'); }

QString elapsedLabel(qint64 ms, qint64 step)
{
    const bool negative = ms < 0;
    const qint64 a = negative ? -ms : ms;
    const QString sign = negative ? QStringLiteral("-") : QString();
    if (a < 60000) {
        if (step < 1000)
            return sign + QString::number(double(a) / 1000.0, 'f', 1) + QStringLiteral(" s");
        return sign + QString::number(a / 1000) + QStringLiteral(" s");
    }
    const qint64 s = a / 1000;
    if (s < 3600)
        return sign + QString::number(s / 60) + u':' + two(s % 60);
    return sign + QString::number(s / 3600) + u':' + two(s / 60 % 60) + u':' + two(s % 60);
}

QString clockLabel(qint64 wallMs, qint64 step)
{
    const qint64 inDay = wallMs - floorDiv(wallMs, 86400000) * 86400000;
    QString text = two(inDay / 3600000) + u':' + two(inDay / 60000 % 60);
    if (step < 60000)
        text += u':' + two(inDay / 1000 % 60);
    if (step < 1000)
        text += u'.' + QString::number(inDay / 100 % 10);
    return text;
}

} // namespace

std::vector<TimeTick> timeTicks(qint64 t0, qint64 t1, int maxTicks, XAxisMode mode, qint64 originMs,
                                qint64 offsetMs)
{
    std::vector<TimeTick> out;
    if (t1 < t0 || mode == XAxisMode::Records)
        return out;
    maxTicks = std::max(1, maxTicks);
    // Stands when no step fits, so a very long range can exceed maxTicks.
    qint64 step = Steps[std::size(Steps) - 1];
    // A range can hold one tick more than the quotient, hence the strict test: 60000 ms with
    // maxTicks 6 passes over 10000 (quotient 6) and takes 15000 (quotient 4).
    for (qint64 s : Steps)
        if ((t1 - t0) / s < maxTicks) {
            step = s;
            break;
        }
    // Ticks on whole steps of the count: from the origin, or of the local day.
    const qint64 base = mode == XAxisMode::Seconds ? originMs : -offsetMs;
    // The first multiple at or after t0; the -1 keeps a t0 already on one: with step 500, 1000
    // past base stays and 1001 becomes 1500.
    for (qint64 t = base + (floorDiv(t0 - base - 1, step) + 1) * step; t <= t1; t += step)
        out.push_back({t, mode == XAxisMode::Seconds ? elapsedLabel(t - originMs, step)
                                                     : clockLabel(t + offsetMs, step)});
    return out;
}

} // namespace ambrel

#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

namespace ambrel {

// Where the chart's x axis counts from: record numbers (the default), seconds
// since the link was connected, or the clock.
enum class XAxisMode { Records, Seconds, Clock };

struct TimeTick {
    qint64 timeMs;
    QString label;
};

// Ticks over the times [t0, t1] (ms since the epoch), at most about maxTicks,
// a round step apart: 0.1, 0.2, 0.5, 1, 2, 5, 10, 15 or 30 seconds, as many
// minutes, or 1, 2, 3, 6, 12 or 24 hours. Seconds: counted from originMs,
// labelled "12 s", "1:30" or "1:02:30". Clock: on whole local clock times
// (offsetMs from UTC), labelled "14:05:30" or "14:05".
std::vector<TimeTick> timeTicks(qint64 t0, qint64 t1, int maxTicks, XAxisMode mode, qint64 originMs,
                                qint64 offsetMs);

} // namespace ambrel

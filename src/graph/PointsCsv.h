#pragma once

#include "StepSeries.h"
#include "WeightSeries.h"

#include <QByteArray>
#include <functional>

namespace ambrel {

// The held points [from, to) as CSV, the way the graph shows them: point
// number, the frame's local time, net weight, and the tare and weight limit
// in force at that point (empty where unknown). Header first, CR LF line
// ends, handed out in pieces of about a megabyte so that ten million points
// need no more memory than one piece; `write` returns false to stop.
bool writePointsCsv(const WeightSeries& series, qint64 from, qint64 to, const StepSeries& tare,
                    const StepSeries& limit, const std::function<bool(const QByteArray&)>& write);

} // namespace ambrel

#include "FillStats.h"

namespace ambrel {

void FillStats::add(const FillRecord& r, qint64 toleranceGrams)
{
    ++byOutcome[size_t(r.outcome)];
    settled.add(double(r.settledNet));
    deviation.add(double(r.deviation()));
    duration.add(double(r.duration));
    if (r.deviation() < -toleranceGrams)
        ++underfills;
    else if (r.deviation() > toleranceGrams)
        ++overfills;
    if (count() == 1 || r.startMs < firstStartMs)
        firstStartMs = r.startMs;
    lastEndMs = std::max(lastEndMs, r.endMs);
}

double FillStats::fillsPerHour() const
{
    const qint64 spanMs = lastEndMs - firstStartMs;
    return spanMs > 0 ? double(count()) * 3600000.0 / double(spanMs) : 0.0;
}

} // namespace ambrel

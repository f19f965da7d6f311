/*
 * Folds fill records one by one into running figures, keeping none of them. Every record enters
 * the general counts, but only a scored one goes on to its target's figures. Records belong in
 * order of start, since cycles run from the record added before.
 */
#include "FillStats.h"

namespace ambrel {

void FillStats::add(const FillRecord& r, qint64 toleranceGrams, bool scoreAll)
{
    ++byOutcome[size_t(r.outcome)];
    if (fills > 0) {
        const qint64 cycle = r.startMs - m_lastStartMs;
        if (cycle >= 0 && cycle <= PauseMs) // a clock set back, or a pause: no cycle
            cycleS.add(double(cycle) / 1000.0);
    }
    // Moves on even when the cycle was left out, so a pause costs one cycle, not the next too.
    m_lastStartMs = r.startMs;
    ++fills;
    manual += r.kind == FillKind::Manual;
    notAFill += !r.plausible();
    joined += (r.flags & FillJoined) != 0;
    withGap += (r.flags & FillGap) != 0;
    fillingMs += r.fillingMs;
    if (!counts(r, scoreAll))
        return;
    ++scored;
    auto at = std::lower_bound(targets.begin(), targets.end(), r.target,
                               [](const TargetFigures& t, qint32 target) { return t.target < target; });
    // Inserting at the lower bound keeps targets ascending and unique, which the search relies on.
    if (at == targets.end() || at->target != r.target) {
        TargetFigures figures;
        figures.target = r.target;
        at = targets.insert(at, figures);
    }
    at->settled.add(double(r.settledNet));
    at->deviation.add(double(r.deviation()));
    at->fillingS.add(double(r.fillingMs) / 1000.0);
    at->duration.add(double(r.duration));
    if (r.deviation() < -toleranceGrams)
        ++at->underfills;
    else if (r.deviation() > toleranceGrams)
        ++at->overfills;
}

const TargetFigures* FillStats::forTarget(qint32 target) const
{
    for (const TargetFigures& t : targets)
        if (t.target == target)
            return &t;
    return nullptr;
}

double FillStats::fillsPerHour() const
{
    // A mean cycle of 12 s gives 3600 / 12 = 300; equal starts can make the mean 0, hence the
    // second test.
    return cycleS.count() > 0 && cycleS.mean() > 0 ? 3600.0 / cycleS.mean() : 0.0;
}

} // namespace ambrel

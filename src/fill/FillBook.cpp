#include "FillBook.h"

#include "base/RoundStep.h"

#include <cmath>

namespace ambrel {

int Histogram::indexOf(double deviation) const
{
    const double at = (deviation - from) / width;
    int i = int(std::floor(at));
    if (deviation > 0 && at == std::floor(at))
        --i; // on an edge right of zero: the bar nearer zero
    return std::clamp(i, 0, int(counts.size()) - 1);
}

void FillBook::add(const FillRecord& r)
{
    m_records.push_back(r);
    m_stats.add(r, m_scoring.tolerance, m_scoring.scoreAll);
    if (FillStats::counts(r, m_scoring.scoreAll))
        m_latestTarget = r.target;
}

void FillBook::clear()
{
    m_records.clear();
    recount();
}

void FillBook::setRecords(std::vector<FillRecord> records)
{
    m_records = std::move(records);
    recount();
}

void FillBook::setTolerance(qint64 grams)
{
    m_scoring.tolerance = grams;
    recount();
}

void FillBook::setScoreAll(bool all)
{
    m_scoring.scoreAll = all;
    recount();
}

void FillBook::recount()
{
    m_stats = FillStats{};
    m_latestTarget = 0;
    for (const FillRecord& r : m_records) {
        m_stats.add(r, m_scoring.tolerance, m_scoring.scoreAll);
        if (FillStats::counts(r, m_scoring.scoreAll))
            m_latestTarget = r.target;
    }
}

double histogramWidth(double lo, double hi, int bins, qint64 tolerance)
{
    const double wanted = std::max(1.0, (hi - lo) / std::max(1, bins));
    const double round = roundStep(wanted);
    if (tolerance <= 0)
        return round;
    const double tol = double(tolerance);
    // A round width that divides the tolerance, not much finer than wanted.
    for (double w = round; w <= tol && w <= round * 10; w = roundStep(w * 1.5))
        if (std::fmod(tol, w) == 0)
            return w;
    // Else the tolerance in equal parts (or the band in one bar, or two).
    if (wanted <= tol)
        return tol / std::floor(tol / wanted);
    return 2 * tol;
}

Histogram FillBook::histogram(int bins, qint32 target) const
{
    Histogram h;
    const qint64 tol = m_scoring.tolerance;
    double lo = double(-tol), hi = double(tol);
    if (const TargetFigures* f = m_stats.forTarget(target)) {
        lo = std::min(lo, f->deviation.min());
        hi = std::max(hi, f->deviation.max());
    }
    h.width = histogramWidth(lo, hi, bins, tol);
    // Bars start on a multiple of the width counted from the band's lower
    // edge (or from zero without a band).
    const double base = tol > 0 ? double(-tol) : 0.0;
    h.from = base + std::floor((lo - base) / h.width) * h.width;
    const int n = std::max(1, int(std::ceil((hi - h.from) / h.width)) + (hi > 0 ? 0 : 1));
    h.counts.assign(size_t(n), 0);
    for (const FillRecord& r : m_records)
        if (r.target == target && FillStats::counts(r, m_scoring.scoreAll))
            ++h.counts[size_t(h.indexOf(double(r.deviation())))];
    return h;
}

} // namespace ambrel

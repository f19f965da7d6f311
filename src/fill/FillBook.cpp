#include "FillBook.h"

#include "base/RoundStep.h"

#include <cmath>

namespace ambrel {

void FillBook::add(const FillRecord& r)
{
    m_records.push_back(r);
    m_stats.add(r, m_tolerance);
}

void FillBook::clear()
{
    m_records.clear();
    m_stats = FillStats{};
}

void FillBook::setRecords(std::vector<FillRecord> records)
{
    m_records = std::move(records);
    setTolerance(m_tolerance);
}

void FillBook::setTolerance(qint64 grams)
{
    m_tolerance = grams;
    m_stats = FillStats{};
    for (const FillRecord& r : m_records)
        m_stats.add(r, m_tolerance);
}

Histogram FillBook::histogram(int bins) const
{
    Histogram h;
    bins = std::max(1, bins);
    double lo = double(-m_tolerance), hi = double(m_tolerance);
    if (m_stats.count() > 0) {
        lo = std::min(lo, m_stats.deviation.min());
        hi = std::max(hi, m_stats.deviation.max());
    }
    // Wide enough for the span in `bins` bars, and never below a gram.
    const double width = roundStep(std::max(1.0, (hi + 1 - lo) / bins));
    h.width = width;
    h.from = std::floor(lo / width) * width;
    const int n = std::max(1, int(std::floor((hi - h.from) / width)) + 1);
    h.counts.assign(size_t(n), 0);
    for (const FillRecord& r : m_records) {
        const int i = int(std::floor((double(r.deviation()) - h.from) / width));
        ++h.counts[size_t(std::clamp(i, 0, n - 1))];
    }
    return h;
}

} // namespace ambrel

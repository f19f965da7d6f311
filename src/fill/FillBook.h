#pragma once

#include "FillReport.h"

#include <vector>

namespace ambrel {

// The bars of a histogram of deviations. The bars left of zero hold
// [from + i * width, from + (i + 1) * width); from zero on they hold
// (from + i * width, from + (i + 1) * width], and zero itself the bar that
// starts there: so a deviation exactly on the tolerance edge falls in the bar
// inside the band, as it counts. With a tolerance, both band edges are bar
// edges.
struct Histogram {
    double from = 0;
    double width = 1;
    std::vector<qint64> counts;
    int indexOf(double deviation) const;
};

// The fills shown in the report, with their statistics under a scoring.
class FillBook {
public:
    static constexpr qint64 DefaultTolerance = 10; // grams

    void add(const FillRecord& record);
    void clear();
    void setRecords(std::vector<FillRecord> records);
    // Statistics are counted afresh under the new tolerance or scoring.
    void setTolerance(qint64 grams);
    void setScoreAll(bool all);

    qint64 tolerance() const { return m_scoring.tolerance; }
    const FillScoring& scoring() const { return m_scoring; }
    const std::vector<FillRecord>& records() const { return m_records; }
    const FillStats& stats() const { return m_stats; }
    // The target whose fills the histogram shows: the latest scored fill's.
    qint32 latestTarget() const { return m_latestTarget; }

    // The deviations of the scored fills of one target in about `bins` bars,
    // the tolerance band and every deviation covered.
    Histogram histogram(int bins, qint32 target) const;

private:
    void recount();

    std::vector<FillRecord> m_records;
    FillStats m_stats;
    FillScoring m_scoring{DefaultTolerance, false};
    qint32 m_latestTarget = 0;
};

// The width of the bars of a histogram over [lo, hi] in about `bins` bars: a
// round width (1, 2 or 5 times a power of ten, at least a gram) that divides
// the tolerance where one does, else a tolerance's fraction, so that the band
// edges are bar edges.
double histogramWidth(double lo, double hi, int bins, qint64 tolerance);

} // namespace ambrel

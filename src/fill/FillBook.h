#pragma once

#include "FillStats.h"

#include <vector>

namespace ambrel {

// The bars of a histogram of deviations: `counts[i]` fills fall into
// [from + i * width, from + (i + 1) * width).
struct Histogram {
    double from = 0;
    double width = 1;
    std::vector<qint64> counts;
};

// The fills shown in the report, with their statistics under a tolerance.
class FillBook {
public:
    static constexpr qint64 DefaultTolerance = 10;  // grams

    void add(const FillRecord& record);
    void clear();
    void setRecords(std::vector<FillRecord> records);
    // Statistics are counted afresh under the new tolerance.
    void setTolerance(qint64 grams);

    qint64 tolerance() const { return m_tolerance; }
    const std::vector<FillRecord>& records() const { return m_records; }
    const FillStats& stats() const { return m_stats; }

    // Deviations in at most `bins` bars of a round width (whole grams), the
    // tolerance band and every deviation covered.
    Histogram histogram(int bins) const;

private:
    std::vector<FillRecord> m_records;
    FillStats m_stats;
    qint64 m_tolerance = DefaultTolerance;
};

} // namespace ambrel

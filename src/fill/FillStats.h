#pragma once

#include "FillTracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ambrel {

// Mean, spread and extremes of a running series, by Welford's updates: no sum
// of squares, so weights near 2^31 lose no precision to cancellation.
class RunningStats {
public:
    void add(double x)
    {
        ++m_n;
        const double d = x - m_mean;
        m_mean += d / double(m_n);
        m_m2 += d * (x - m_mean);
        m_min = std::min(m_min, x);
        m_max = std::max(m_max, x);
    }
    qint64 count() const { return m_n; }
    double mean() const { return m_n ? m_mean : 0.0; }
    // Sample standard deviation (n - 1); 0 below two values.
    double stddev() const { return m_n > 1 ? std::sqrt(m_m2 / double(m_n - 1)) : 0.0; }
    double min() const { return m_n ? m_min : 0.0; }
    double max() const { return m_n ? m_max : 0.0; }

private:
    qint64 m_n = 0;
    double m_mean = 0, m_m2 = 0;
    double m_min = std::numeric_limits<double>::infinity();
    double m_max = -std::numeric_limits<double>::infinity();
};

// Statistics over the fills so far.
struct FillStats {
    static constexpr int OutcomeCount = 4;

    std::array<qint64, OutcomeCount> byOutcome{};
    RunningStats settled;    // settled net weight, grams
    RunningStats deviation;  // settled net minus target, grams
    RunningStats duration;   // the device's Duration
    qint64 underfills = 0;   // deviation below -tolerance
    qint64 overfills = 0;    // deviation above +tolerance
    qint64 firstStartMs = 0, lastEndMs = 0;

    void add(const FillRecord& r, qint64 toleranceGrams);
    qint64 count() const { return settled.count(); }
    // Fills per hour from the first start to the last end; 0 until that spans time.
    double fillsPerHour() const;
};

} // namespace ambrel

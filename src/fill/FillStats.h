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

// The figures of the scored fills of one target: fills of different targets
// are never pooled.
struct TargetFigures {
    qint32 target = 0;
    RunningStats settled;   // settled net weight, grams
    RunningStats deviation; // settled net minus target, grams
    RunningStats fillingS;  // seconds from start to stop, on the computer's clock
    RunningStats duration;  // the device's Duration, in its own unit
    qint64 underfills = 0;  // deviation below -tolerance
    qint64 overfills = 0;   // deviation above +tolerance
    qint64 count() const { return settled.count(); }
};

// Statistics over the fills so far. The figures cover the scored fills: by
// default the auto fills that reached their limit; with scoreAll every fill
// whose weights can be a fill's. All fills are counted by outcome and kind.
struct FillStats {
    static constexpr int OutcomeCount = 4;
    // A wait between two fills longer than this is a pause, not part of a cycle.
    static constexpr qint64 PauseMs = 60000;

    std::array<qint64, OutcomeCount> byOutcome{};
    qint64 fills = 0, manual = 0, notAFill = 0, joined = 0, withGap = 0;
    qint64 scored = 0;
    std::vector<TargetFigures> targets; // by target, ascending
    qint64 fillingMs = 0;               // all fills, start to stop
    RunningStats cycleS;                // start to the next start, pauses left out

    static bool counts(const FillRecord& r, bool scoreAll)
    {
        return scoreAll ? r.plausible() : r.reachedLimit();
    }
    void add(const FillRecord& r, qint64 toleranceGrams, bool scoreAll = false);
    qint64 count() const { return fills; }
    const TargetFigures* forTarget(qint32 target) const;
    // Fills per hour of the line's running time: one per mean cycle; 0
    // before two fills have followed each other without a pause.
    double fillsPerHour() const;

private:
    qint64 m_lastStartMs = 0;
};

} // namespace ambrel

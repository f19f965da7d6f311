#pragma once

#include "Trace.h"
#include "WeightSeries.h"

#include <vector>

namespace ambrel {

// A value that changes now and then over the graph's point numbers (the
// tare, the weight limit): kept as its changes, so that a channel costs
// memory and drawing time by its changes, not by the points it spans.
class StepSeries {
public:
    struct Step {
        double x; // the point number from which the value holds
        double value;
    };

    // The value at point x, kept only when it differs from the one before;
    // x rises from call to call.
    void add(double x, double value);
    // Forgets the changes before x but the one still in force at x.
    void dropBefore(double x);
    void clear()
    {
        m_steps.clear();
        m_front = 0;
        ++m_generation;
    }
    bool isEmpty() const { return changes() == 0; }
    qsizetype changes() const { return qsizetype(m_steps.size() - m_front); }

    // The steps that shape [x0, x1]: the one in force at x0 (if any) moved
    // to x0, then each change inside.
    std::vector<Step> inView(double x0, double x1) const;
    // The lowest and highest value over [x0, x1].
    Range range(double x0, double x1) const;

    // Over a dense layout of a series' points: each column's values in
    // force, as WeightSeries::columns gives the points'. Steps come in at the
    // newest point only, so a column whose bounds did not move keeps its
    // figures from the call before: scrolling costs the new columns alone.
    // `bounds` are the trace's: each column's first point and the end.
    std::vector<ColumnSpan> columns(const WeightSeries& series, const ColumnLayout& layout,
                                    const std::vector<qint64>& bounds) const;
    // The channel rasterised as the trace's line is, as a step line: flat at
    // each value, upright where it changes, cut at the plot's edges. `spans`
    // are columns() of a dense layout.
    std::vector<ColumnRun> trace(const WeightSeries& series, const ColumnLayout& layout,
                                 const std::vector<ColumnSpan>& spans, const Trace& t) const;
    // The values a layout shows, for fitting the y axis.
    Range rangeShown(const WeightSeries& series, const ColumnLayout& layout,
                     const std::vector<ColumnSpan>& spans) const;

private:
    // Index of the step in force at x, or -1 before the first.
    qsizetype inForceAt(double x) const;
    const Step& step(qsizetype i) const { return m_steps[m_front + size_t(i)]; }
    // Contiguous, for quick searches; the dropped front is given back now and then.
    std::vector<Step> m_steps;
    size_t m_front = 0;
    quint64 m_generation = 0; // a new numbering of the points (clear)
    struct CachedColumn {
        double xa = -1, xb = -1;
        quint64 generation = 0;
        ColumnSpan span;
        bool known = false; // a step in force somewhere in it
    };
    mutable std::vector<CachedColumn> m_cache;
};

} // namespace ambrel

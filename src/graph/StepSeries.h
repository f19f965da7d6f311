#pragma once

#include "Trace.h"
#include "WeightSeries.h"

#include <limits>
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
        m_firstId += qint64(m_steps.size());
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

    // Lays the channel out over a dense layout of a series' points: each
    // column's values in force, as WeightSeries::columns gives the points'.
    // Steps come in at the newest point only, so a column whose bounds did not
    // move keeps its figures, and one that moved on past no change keeps them
    // too: scrolling costs the few columns a change entered or left.
    // `bounds` are the trace's: each column's first point and the end.
    void layColumns(const WeightSeries& series, const ColumnLayout& layout,
                    const std::vector<qint64>& bounds) const;
    // The values a layout shows, for fitting the y axis; a dense one as the
    // last layColumns() laid it out.
    Range rangeShown(const WeightSeries& series, const ColumnLayout& layout) const;
    // The channel rasterised as the trace's line is, as a step line: flat at
    // each value, upright where it changes, cut at the plot's edges. A dense
    // layout is traced from the last layColumns(); while the trace's scale
    // stays, only the columns that moved are traced again.
    const std::vector<ColumnRun>& trace(const WeightSeries& series, const ColumnLayout& layout,
                                        const Trace& t) const;

private:
    // Index of the step in force at x, or -1 before the first.
    qsizetype inForceAt(double x) const;
    // The same, searched forward from `from`, a step in force at or before x (or -1).
    qsizetype inForceFrom(double x, qsizetype from) const;
    const Step& step(qsizetype i) const { return m_steps[m_front + size_t(i)]; }
    // A step's number for good, which dropping steps does not change.
    qint64 stepId(qsizetype i) const { return m_firstId + qint64(m_front) + i; }
    qsizetype stepIndex(qint64 id) const { return qsizetype(id - m_firstId - qint64(m_front)); }
    std::vector<ColumnRun> traceSteps(const WeightSeries& series, const ColumnLayout& layout,
                                      const Trace& t) const;
    // Contiguous, for quick searches; the dropped front is given back now and then.
    std::vector<Step> m_steps;
    size_t m_front = 0;
    qint64 m_firstId = 0;     // the number of m_steps[0]
    quint64 m_generation = 0; // a new numbering of the points (clear)
    struct CachedColumn {
        qint64 firstStep = -1, lastStep = -1; // by stepId, in force at xa and at xb; -1 none
        // Where the steps after those begin (NaN: none yet): a column that
        // moves on short of both keeps its steps, known without a search.
        double firstEnds = std::numeric_limits<double>::quiet_NaN();
        double lastEnds = std::numeric_limits<double>::quiet_NaN();
        ColumnSpan span; // when lastStep >= 0
    };
    // Columns laid out: a changed one's figures from those it had.
    void layColumn(CachedColumn& k, qsizetype i0, qsizetype i1) const;
    void fitRange() const;
    mutable std::vector<CachedColumn> m_cache; // by column of the layout
    // The last bounds laid out, as point numbers: column c held the points
    // from m_bounds[c] to m_bounds[c + 1]. Checked every frame.
    mutable std::vector<qint64> m_bounds;
    mutable quint64 m_cacheGeneration = 0;
    mutable int m_cacheFirst = -1;
    mutable bool m_dense = false;
    mutable Range m_shown;            // over the columns laid out
    mutable std::vector<int> m_moved; // columns laid out anew since the last trace
    mutable bool m_allMoved = true;
    struct TraceKey {
        int width = 0, height = 0, first = 0;
        double y0 = 0, yScale = 0;
        bool operator==(const TraceKey&) const = default;
    };
    mutable TraceKey m_runsKey;
    mutable std::vector<ColumnRun> m_runs;
};

} // namespace ambrel

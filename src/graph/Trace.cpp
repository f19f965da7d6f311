#include "Trace.h"

#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

int clampedPixel(double v, int extent) { return std::clamp(nearestPixel(v), 0, extent - 1); }

void cover(ColumnRun& run, int row)
{
    if (run.empty()) {
        run.top = run.bottom = row;
    } else {
        run.top = std::min(run.top, row);
        run.bottom = std::max(run.bottom, row);
    }
}

} // namespace

// The part of the vertical span between two heights (pixel rows, fractional)
// that lies on the plot: the line is cut at its edges, never drawn along them
// at a weight it does not have.
void coverSpan(ColumnRun& run, double a, double b, int height)
{
    const double lo = std::min(a, b), hi = std::max(a, b);
    if (hi < -0.5 || lo >= height - 0.5)
        return;
    cover(run, clampedPixel(lo, height));
    cover(run, clampedPixel(hi, height));
}

namespace {

// Each column's run from the spans of the points in it, joined to the last
// point of the column before.
void traceColumns(const std::vector<ColumnSpan>& columns, Trace& t)
{
    const ColumnSpan* previous = nullptr;
    for (const ColumnSpan& c : columns) {
        ColumnRun& run = t.runs[size_t(c.column)];
        double top = t.yToPixel(c.range.max), bottom = t.yToPixel(c.range.min);
        if (previous) {
            top = std::min(top, t.yToPixel(previous->last));
            bottom = std::max(bottom, t.yToPixel(previous->last));
        }
        coverSpan(run, top, bottom, t.height);
        previous = &c;
    }
}

// The segments between the points [from, to), each column covering the rows
// between the segment's heights at its edges.
void traceSegments(const WeightSeries& series, qint64 from, qint64 to, Trace& t)
{
    double ax = t.xToPixel(series.firstX() + double(from));
    double ay = t.yToPixel(series.y(from));
    if (to - from == 1) {
        coverSpan(t.runs[size_t(clampedPixel(ax, t.width))], ay, ay, t.height);
        return;
    }
    // Column c spans [c - 0.5, c + 0.5).
    for (qint64 i = from + 1; i < to; ++i) {
        const double bx = t.xToPixel(series.firstX() + double(i));
        const double by = t.yToPixel(series.y(i));
        const int c0 = clampedPixel(ax, t.width);
        const int c1 = clampedPixel(bx, t.width);
        if (bx - ax < 1e-9) { // a plot one column wide
            coverSpan(t.runs[size_t(c0)], ay, by, t.height);
            ax = bx;
            ay = by;
            continue;
        }
        const double slope = (by - ay) / (bx - ax);
        for (int c = c0; c <= c1; ++c) {
            const double from = std::max(ax, c - 0.5);
            const double to = std::min(bx, c + 0.5);
            coverSpan(t.runs[size_t(c)], ay + (from - ax) * slope, ay + (to - ax) * slope, t.height);
        }
        ax = bx;
        ay = by;
    }
}

} // namespace

std::pair<qint64, qint64> pointsInside(const WeightSeries& series, const Trace& trace)
{
    const qint64 last = series.count() - 1;
    const double first = series.firstX();
    const qint64 a = std::clamp<qint64>(qint64(std::ceil(trace.x0 - first)), 0, last);
    return {a, std::clamp<qint64>(qint64(std::floor(trace.x1 - first)), a, last)};
}

TraceWindow wholeSeries(const WeightSeries& series)
{
    TraceWindow w;
    w.to = series.count();
    w.x0 = series.isEmpty() ? 0 : series.firstX();
    w.x1 = series.isEmpty() ? 0 : series.lastX();
    return w;
}

ColumnLayout columnLayout(const WeightSeries& series, int width, const TraceWindow& window)
{
    ColumnLayout l;
    width = std::max(1, width);
    l.from = std::clamp<qint64>(window.from, 0, series.count());
    l.to = std::clamp<qint64>(window.to, l.from, series.count());
    l.x0 = window.x0;
    l.x1 = window.x1;
    if (l.x1 <= l.x0) {
        l.x0 -= 0.5;
        l.x1 += 0.5;
    }
    l.xScale = (width - 1) / (l.x1 - l.x0);
    // With more points than columns the spans of the columns give the y range
    // as well, so the points are visited once (through the block aggregates).
    // They split the points evenly over the columns the points reach.
    int c0 = 0, c1 = width - 1;
    if (l.to > l.from) {
        c0 = std::clamp(nearestPixel(l.xToPixel(series.firstX() + double(l.from))), 0, width - 1);
        c1 = std::clamp(nearestPixel(l.xToPixel(series.firstX() + double(l.to - 1))), c0, width - 1);
    }
    l.first = c0;
    l.count = c1 - c0 + 1;
    l.dense = l.to - l.from > 2 * qint64(l.count);
    return l;
}

Trace traceSeries(const WeightSeries& series, int width, int height, const TraceWindow& window)
{
    Trace t;
    t.width = std::max(1, width);
    t.height = std::max(1, height);
    t.runs.assign(size_t(t.width), ColumnRun{});
    const ColumnLayout layout = columnLayout(series, t.width, window);
    const qint64 from = layout.from, to = layout.to;
    const qint64 n = to - from;
    t.x0 = layout.x0;
    t.x1 = layout.x1;
    t.xScale = layout.xScale;
    const bool dense = layout.dense;
    std::vector<ColumnSpan> columns =
        dense ? series.columns(layout.count, from, to, &t.bounds) : std::vector<ColumnSpan>{};
    for (ColumnSpan& c : columns)
        c.column += layout.first;
    if (n > 0) {
        Range r;
        if (dense) {
            for (const ColumnSpan& c : columns)
                r.add(c.range);
        } else {
            // The points inside the x range; those past an edge only lead the line there.
            for (qint64 i = from; i < to; ++i) {
                const double x = series.firstX() + double(i);
                if (x >= window.x0 - 1e-9 && x <= window.x1 + 1e-9)
                    r.add(series.y(i));
            }
            if (r.empty())
                for (qint64 i = from; i < to; ++i)
                    r.add(series.y(i));
        }
        t.y0 = r.min;
        t.y1 = r.max;
    }
    if (!window.alsoFit.empty()) {
        t.y0 = n > 0 ? std::min(t.y0, window.alsoFit.min) : window.alsoFit.min;
        t.y1 = n > 0 ? std::max(t.y1, window.alsoFit.max) : window.alsoFit.max;
        // Room above and below, so that a line at the top or the bottom of
        // the range is not hidden in the plot's border.
        const double pad = std::max(1.0, (t.y1 - t.y0) * 0.03);
        t.y0 -= pad;
        t.y1 += pad;
    }
    if (window.fixedY) {
        t.y0 = window.y0;
        t.y1 = window.y1;
    }
    if (t.y1 <= t.y0) {
        t.y0 -= 1;
        t.y1 += 1;
    }
    t.yScale = (t.height - 1) / (t.y1 - t.y0);
    if (n == 0)
        return t;

    if (dense)
        traceColumns(columns, t);
    else
        traceSegments(series, from, to, t);
    return t;
}

} // namespace ambrel

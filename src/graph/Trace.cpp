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

// Each column's run from the spans of the points in it, joined to the last
// point of the column before.
void traceColumns(const std::vector<ColumnSpan>& columns, Trace& t)
{
    const ColumnSpan* previous = nullptr;
    for (const ColumnSpan& c : columns) {
        ColumnRun& run = t.runs[size_t(c.column)];
        cover(run, clampedPixel(t.yToPixel(c.range.max), t.height));
        cover(run, clampedPixel(t.yToPixel(c.range.min), t.height));
        if (previous)
            cover(run, clampedPixel(t.yToPixel(previous->last), t.height));
        previous = &c;
    }
}

// The segments between the points, each column covering the rows between the
// segment's heights at its edges.
void traceSegments(const WeightSeries& series, Trace& t)
{
    const qint64 n = series.count();
    double ax = t.xToPixel(series.firstX());
    double ay = t.yToPixel(series.y(0));
    if (n == 1) {
        cover(t.runs[size_t(clampedPixel(ax, t.width))], clampedPixel(ay, t.height));
        return;
    }
    // Column c spans [c - 0.5, c + 0.5).
    for (qint64 i = 1; i < n; ++i) {
        const double bx = t.xToPixel(series.firstX() + double(i));
        const double by = t.yToPixel(series.y(i));
        const int c0 = clampedPixel(ax, t.width);
        const int c1 = clampedPixel(bx, t.width);
        if (bx - ax < 1e-9) { // a plot one column wide
            cover(t.runs[size_t(c0)], clampedPixel(ay, t.height));
            cover(t.runs[size_t(c0)], clampedPixel(by, t.height));
            ax = bx;
            ay = by;
            continue;
        }
        const double slope = (by - ay) / (bx - ax);
        for (int c = c0; c <= c1; ++c) {
            const double from = std::max(ax, c - 0.5);
            const double to = std::min(bx, c + 0.5);
            ColumnRun& run = t.runs[size_t(c)];
            cover(run, clampedPixel(ay + (from - ax) * slope, t.height));
            cover(run, clampedPixel(ay + (to - ax) * slope, t.height));
        }
        ax = bx;
        ay = by;
    }
}

} // namespace

Trace traceSeries(const WeightSeries& series, int width, int height)
{
    Trace t;
    t.width = std::max(1, width);
    t.height = std::max(1, height);
    t.runs.assign(size_t(t.width), ColumnRun{});
    const qint64 n = series.count();

    // With more points than columns the spans of the columns give the y range
    // as well, so the points are visited once (through the block aggregates).
    const bool dense = n > 2 * qint64(t.width);
    const std::vector<ColumnSpan> columns = dense ? series.columns(t.width) : std::vector<ColumnSpan>{};
    if (n > 0) {
        t.x0 = series.firstX();
        t.x1 = series.lastX();
        Range r;
        if (dense)
            for (const ColumnSpan& c : columns)
                r.add(c.range);
        else
            for (qint64 i = 0; i < n; ++i)
                r.add(series.y(i));
        t.y0 = r.min;
        t.y1 = r.max;
    }
    if (t.x1 <= t.x0) {
        t.x0 -= 0.5;
        t.x1 += 0.5;
    }
    if (t.y1 <= t.y0) {
        t.y0 -= 1;
        t.y1 += 1;
    }
    t.xScale = (t.width - 1) / (t.x1 - t.x0);
    t.yScale = (t.height - 1) / (t.y1 - t.y0);
    if (n == 0)
        return t;

    if (dense)
        traceColumns(columns, t);
    else
        traceSegments(series, t);
    return t;
}

} // namespace ambrel

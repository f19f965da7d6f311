#pragma once

#include "WeightSeries.h"

#include <cmath>
#include <utility>
#include <vector>

namespace ambrel {

// The rows one pixel column of the plot covers, counted from the plot's top
// row; top < 0 when the line does not pass through the column.
struct ColumnRun {
    int top = -1;
    int bottom = -1;
    bool empty() const { return top < 0; }
    bool operator==(const ColumnRun&) const = default;
};

// The line of a series rasterised onto a plot of width x height pixels, with
// the axis ranges fitted to the points held. More points than columns: each
// column covers its lowest and highest point and reaches back to the last
// point of the column before, so the line stays joined. Fewer: each segment
// between two points covers the rows it crosses in every column it passes.
struct Trace {
    int width = 1;
    int height = 1;
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1; // axis ranges, widened when flat
    std::vector<ColumnRun> runs;           // one per column

    double xScale = 1, yScale = 1; // pixels per unit
    // A dense trace's column bounds (WeightSeries::columns), for channels
    // laid out the same way; empty otherwise.
    std::vector<qint64> bounds;

    double xToPixel(double x) const { return (x - x0) * xScale; }
    double yToPixel(double y) const { return (height - 1) - (y - y0) * yScale; }
};

// The part of a series a view shows: the plot spans x0 to x1 (point numbers)
// and draws the held points [from, to), which may reach one point past each
// edge so that the line runs on to it. The y range is fitted to the points
// inside x0 to x1 unless fixed.
struct TraceWindow {
    qint64 from = 0, to = 0;
    double x0 = 0, x1 = 0;
    bool fixedY = false;
    double y0 = 0, y1 = 0;
    // Weights the fitted y range takes in too: the reference lines and
    // channels shown beside the points.
    Range alsoFit;
};
// The whole series, as the default view shows it.
TraceWindow wholeSeries(const WeightSeries& series);

Trace traceSeries(const WeightSeries& series, int width, int height, const TraceWindow& window);

// How traceSeries lays the held points [from, to) of a window onto a plot
// `width` pixels wide: dense, `count` columns from column `first` on, split
// by WeightSeries::columnStart; else point by point. Channels drawn beside
// the line are laid out the same way.
struct ColumnLayout {
    qint64 from = 0, to = 0;
    int first = 0, count = 0;
    bool dense = false;
    double x0 = 0, x1 = 1, xScale = 1; // the x axis, as the trace has it
    double xToPixel(double x) const { return (x - x0) * xScale; }
};
ColumnLayout columnLayout(const WeightSeries& series, int width, const TraceWindow& window);

// The held indexes of the first and the last point inside a trace's x range
// (the nearest ones where none is); the series must not be empty.
std::pair<qint64, qint64> pointsInside(const WeightSeries& series, const Trace& trace);
inline Trace traceSeries(const WeightSeries& series, int width, int height)
{
    return traceSeries(series, width, height, wholeSeries(series));
}

// Widens a column's run by the rows between two heights (pixel rows,
// fractional), as far as they lie on a plot `height` rows high.
void coverSpan(ColumnRun& run, double a, double b, int height);

// The pixel a position falls in: pixel i spans [i - 0.5, i + 0.5).
inline int nearestPixel(double position) { return int(std::floor(position + 0.5)); }

} // namespace ambrel

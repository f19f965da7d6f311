#pragma once

#include "Trace.h"
#include "WeightSeries.h"

namespace ambrel {

// What part of the series the chart shows. By default: every point held,
// live, the y axis fitted (the view the graph window always had). Paused, the
// x range stays where it was while points keep arriving and being trimmed.
// Zoomed live, the view keeps its width and its distance from the newest
// point, and so moves on with the points.
class ChartView {
public:
    static constexpr double MinSpan = 4; // points: the narrowest view

    bool paused() const { return m_paused; }
    bool isDefault() const { return !m_paused && !m_zoomX && !m_fixedY; }
    // Holds the x range shown now.
    void pause(const WeightSeries& series);
    // Back to the newest points; a zoomed width is kept.
    void goLive();
    // Every point held, live, y fitted.
    void reset();

    TraceWindow window(const WeightSeries& series) const;

    // Zooms x by factor (below 1: in) around anchorX, which stays where it is.
    void zoomX(double factor, double anchorX, const WeightSeries& series);
    // Zooms y by factor around anchorY, from the y range shown now; y is no
    // longer fitted to the points.
    void zoomY(double factor, double anchorY, double y0, double y1);
    // Moves the view by dx point numbers (positive: towards the newest).
    void panX(double dx, const WeightSeries& series);

private:
    void hold(double x0, double x1, const WeightSeries& series);

    bool m_paused = false;
    bool m_zoomX = false;      // a width of its own
    double m_x0 = 0, m_x1 = 0; // the held x range (paused, or zoomed)
    double m_gap = 0;          // live and zoomed: from the view's right edge to the newest point
    bool m_fixedY = false;
    double m_y0 = 0, m_y1 = 0;
};

} // namespace ambrel

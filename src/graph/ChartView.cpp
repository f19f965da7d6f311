#include "ChartView.h"

#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

// [x0, x1] moved and narrowed as needed to lie inside the held points, keeping its width where it can.
void fitInside(double& x0, double& x1, double first, double last)
{
    const double span = std::min(x1 - x0, last - first);
    if (x0 < first) {
        x0 = first;
        x1 = first + span;
    }
    if (x1 > last) {
        x1 = last;
        x0 = std::max(first, last - span);
    }
}

} // namespace

void ChartView::pause(const WeightSeries& series)
{
    const TraceWindow w = window(series);
    m_x0 = w.x0;
    m_x1 = w.x1;
    m_paused = true;
}

void ChartView::goLive()
{
    m_paused = false;
    m_gap = 0;
}

void ChartView::reset() { *this = ChartView{}; }

TraceWindow ChartView::window(const WeightSeries& series) const
{
    TraceWindow w = wholeSeries(series);
    if (series.isEmpty())
        return w;
    const double first = series.firstX(), last = series.lastX();
    if (m_paused) {
        // The axes stay; points trimmed meanwhile leave their part empty.
        w.x0 = m_x0;
        w.x1 = m_x1;
        if (w.x1 < first) { // trimmed past the view: the oldest points left
            w.x0 = first;
            w.x1 = first + (m_x1 - m_x0);
            fitInside(w.x0, w.x1, first, last);
        }
    } else if (m_zoomX) {
        w.x1 = last - m_gap;
        w.x0 = w.x1 - (m_x1 - m_x0);
        fitInside(w.x0, w.x1, first, last);
    }
    // One point past each edge, so that the line runs on to it.
    w.from = std::clamp<qint64>(qint64(std::floor(w.x0 - first)), 0, series.count());
    w.to = std::clamp<qint64>(qint64(std::ceil(w.x1 - first)) + 1, w.from, series.count());
    w.fixedY = m_fixedY;
    w.y0 = m_y0;
    w.y1 = m_y1;
    return w;
}

void ChartView::hold(double x0, double x1, const WeightSeries& series)
{
    fitInside(x0, x1, series.firstX(), series.lastX());
    m_x0 = x0;
    m_x1 = x1;
    m_gap = series.lastX() - x1;
    // As wide as everything held, and live: the default view's x again.
    m_zoomX = !(x1 - x0 >= series.lastX() - series.firstX() && !m_paused);
}

void ChartView::zoomX(double factor, double anchorX, const WeightSeries& series)
{
    if (series.count() < 2 || !(factor > 0))
        return;
    const TraceWindow w = window(series);
    const double span = w.x1 - w.x0;
    const double held = series.lastX() - series.firstX();
    const double wanted = std::clamp(span * factor, std::min(MinSpan, held), held);
    const double x0 = anchorX - (anchorX - w.x0) * (wanted / span);
    hold(x0, x0 + wanted, series);
}

void ChartView::zoomY(double factor, double anchorY, double y0, double y1)
{
    if (!(factor > 0) || !(y1 > y0))
        return;
    m_y0 = anchorY - (anchorY - y0) * factor;
    m_y1 = anchorY + (y1 - anchorY) * factor;
    m_fixedY = true;
}

void ChartView::panX(double dx, const WeightSeries& series)
{
    if (series.count() < 2)
        return;
    const TraceWindow w = window(series);
    hold(w.x0 + dx, w.x1 + dx, series);
}

} // namespace ambrel

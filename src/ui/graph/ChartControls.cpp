/*
 * Takes in points, settings and mouse input, and turns them into changes of the series, the view
 * or the readout. Nothing is drawn at once: changes to the picture set m_stale and call update(),
 * and the next paint rebuilds the frame. The mouse code converts between pixels and values through
 * m_trace and m_framePlot, which the last rebuild left behind, so it measures against the picture
 * last drawn. Changes of view by pause, wheel, drag or reset end in viewMoved.
 */
#include "ui/graph/ChartWidget.h"

#include "graph/AxisTicks.h"

#include <QDateTime>
#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace ambrel {

// ---- points and the view's settings ---------------------------------------

void ChartWidget::addPoint(double y, qint64 maxPoints, qint64 timeMs)
{
    m_series.add(y, maxPoints, timeMs);
    m_stale = true;
    update(); // paints are coalesced by the event loop
}

void ChartWidget::addPoint(double y, qint64 maxPoints, qint64 timeMs, double tare, double weightLimit)
{
    m_series.add(y, maxPoints, timeMs);
    // Read after add(), so that x is the new point's and first is the oldest point still held. The
    // channels are cut back to the same start.
    const double x = m_series.lastX(), first = m_series.firstX();
    for (StepSeries* s : {&m_channels[0], &m_channels[1]})
        s->dropBefore(first);
    m_channels[int(Channel::Tare)].add(x, tare);
    m_channels[int(Channel::WeightLimit)].add(x, weightLimit);
    m_stale = true;
    update();
}

void ChartWidget::clearPoints()
{
    for (StepSeries& s : m_channels)
        s.clear();
    m_series.clear();
    m_view.reset();
    m_readout = -1;
    m_stale = true;
    update();
    emit viewChanged();
}

// The readout found here still rests on the last frame's trace; updateFrame looks for it again
// once the new trace exists. A negative m_hover.x() means the pointer is not over the chart.
void ChartWidget::viewMoved()
{
    m_stale = true;
    if (m_hover.x() >= 0)
        findReadout(m_hover);
    update();
    emit viewChanged();
}

void ChartWidget::setPaused(bool paused)
{
    // Without this a repeated call would pause anew or emit viewChanged for nothing.
    if (paused == m_view.paused())
        return;
    if (paused)
        m_view.pause(m_series);
    else
        m_view.goLive();
    viewMoved();
}

void ChartWidget::resetView()
{
    m_view.reset();
    viewMoved();
}

void ChartWidget::setMouseTools(bool on)
{
    m_mouseTools = on;
    // Without tracking, Qt reports moves only while a button is held, and the readout could not
    // follow the pointer.
    setMouseTracking(on);
    m_hover = QPoint(-1, -1);
    m_readout = -1;
    update();
}

void ChartWidget::setXAxisMode(XAxisMode mode)
{
    m_axisMode = mode;
    m_drawnLabels.clear();
    m_stale = true;
    update();
}

void ChartWidget::setAxisTitles(bool on)
{
    m_axisTitles = on;
    // Titles are painted together with the labels, and only when those differ from the ones drawn.
    // Forgetting the drawn labels brings the titles up to date too.
    m_drawnLabels.clear();
    m_stale = true;
    update();
}

void ChartWidget::setTimeOrigin(qint64 ms)
{
    m_originMs = ms;
    // In the other modes the origin is only stored; setXAxisMode redraws anyway when Seconds is
    // chosen.
    if (m_axisMode == XAxisMode::Seconds) {
        m_stale = true;
        update();
    }
}

// ---- the mouse: zoom, pan, read a point -----------------------------------

double ChartWidget::xAt(int widgetX) const
{
    // The mouse gives logical pixels, the frame is in device pixels. At a ratio of 2 with the
    // plot's left at 140, x0 50 and xScale 3, widget x 100 becomes (200 - 140) / 3 + 50 = 70.
    const double dpr = devicePixelRatioF();
    return m_trace.x0 + (double(widgetX) * dpr - m_framePlot.left()) / m_trace.xScale;
}

void ChartWidget::findReadout(const QPoint& at)
{
    m_readout = -1;
    if (m_series.isEmpty() || !plotRect().contains(at))
        return;
    const auto [inner0, inner1] = pointsInside(m_series, m_trace);
    // m_readout is an index into the series, not a record number: points lie 1 apart in x, so with
    // firstX 1001 a pointer at 1010.6 gives index 10, record 1011. The clamp keeps it to points
    // inside the window.
    m_readout = std::clamp<qint64>(qint64(std::llround(xAt(at.x()) - m_series.firstX())), inner0, inner1);
}

QString ChartWidget::readoutText() const
{
    // The index may be -1, or lie beyond the points now held.
    if (m_readout < 0 || m_readout >= m_series.count())
        return {};
    QString text = QStringLiteral("record %1, net %2 g")
                       .arg(qint64(m_series.firstX()) + m_readout)
                       .arg(tickLabel(m_series.y(m_readout)));
    // A time of 0 stands for none and is left out.
    if (const qint64 ms = m_series.timeMs(m_readout))
        text += QStringLiteral(", ") +
                QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return text;
}

// The way back from xAt, divided by the pixel ratio because the painter works in logical pixels.
// m_readout must be a valid index; the callers check it.
QPointF ChartWidget::readoutPoint() const
{
    const double dpr = devicePixelRatioF();
    return QPointF((m_framePlot.left() + m_trace.xToPixel(m_series.firstX() + double(m_readout))) / dpr,
                   (m_framePlot.top() + m_trace.yToPixel(m_series.y(m_readout))) / dpr);
}

QRect ChartWidget::readoutRect() const
{
    if (m_readout < 0 || m_readout >= m_series.count())
        return {};
    // Above right of the point; turned left, down or in where the plot ends.
    const QRect plot = plotRect();
    const QPointF at = readoutPoint();
    const QFontMetrics fm(font());
    QRect box(0, 0, fm.horizontalAdvance(readoutText()) + 10, fm.height() + 6);
    box.moveTopLeft(QPoint(int(at.x()) + 10, int(at.y()) - box.height() - 6));
    if (box.right() > plot.right() - 2)
        box.moveRight(int(at.x()) - 10);
    if (box.left() < plot.left() + 2)
        box.moveLeft(plot.left() + 2);
    // Too high, so the box goes under the point: with a box 20 high, the plot's top at 12 and the
    // point at 15, the top would be at -11 and becomes 23.
    if (box.top() < plot.top() + 2)
        box.moveTop(int(at.y()) + 8);
    if (box.bottom() > plot.bottom() - 2)
        box.moveBottom(plot.bottom() - 2);
    return box;
}

void ChartWidget::drawReadout(QPainter& p)
{
    // A cross-hair through the point, and its values in a box.
    const QRect plot = plotRect();
    const QPointF at = readoutPoint();
    p.setPen(QPen(QColor(200, 0, 0), 1, Qt::DashLine));
    // After a zoom in y the point can lie above or below the plot, so its level line is then left
    // out. Its x was clamped into the window.
    if (at.y() >= plot.top() && at.y() <= plot.bottom())
        p.drawLine(QPointF(plot.left(), at.y()), QPointF(plot.right(), at.y()));
    p.drawLine(QPointF(at.x(), plot.top()), QPointF(at.x(), plot.bottom()));
    const QRect box = readoutRect();
    p.setPen(Qt::black);
    p.fillRect(box, QColor(255, 255, 225));
    p.drawRect(box.adjusted(0, 0, -1, -1));
    p.drawText(box, Qt::AlignCenter, readoutText());
}

void ChartWidget::wheelEvent(QWheelEvent* event)
{
    if (!m_mouseTools || m_series.count() < 2) {
        event->ignore();
        return;
    }
    // Qt reports 120 for one notch of a common wheel. Two notches up give 0.8 squared, a window
    // 0.64 times as wide; one notch down gives 1.25.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) {
        event->ignore();
        return;
    }
    const double factor = std::pow(0.8, steps); // up: in
    const QPointF pos = event->position();
    if (event->modifiers() & Qt::ControlModifier) {
        const double dpr = devicePixelRatioF();
        // Pixels count downwards and weights upwards, so the distance is taken from the plot's
        // last row, which stands for y0.
        const double y =
            m_trace.y0 + ((m_framePlot.height() - 1) - (pos.y() * dpr - m_framePlot.top())) / m_trace.yScale;
        m_view.zoomY(factor, y, m_trace.y0, m_trace.y1);
    } else {
        m_view.zoomX(factor, xAt(qRound(pos.x())), m_series);
    }
    event->accept();
    viewMoved();
}

void ChartWidget::mousePressEvent(QMouseEvent* event)
{
    if (!m_mouseTools || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_dragging = true;
    m_dragFrom = event->position();
}

void ChartWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_mouseTools) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // The button state is tested as well, so a release that never reached the widget does not
    // leave the plot stuck to the pointer.
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        // The points follow the pointer.
        const double dx = (event->position().x() - m_dragFrom.x()) * devicePixelRatioF() / m_trace.xScale;
        m_dragFrom = event->position();
        // Negative because the window moves against the pointer: at xScale 3, dragging 30 device
        // pixels right moves it 10 records back. m_dragFrom advances with each move, so dx is only
        // the latest step.
        m_view.panX(-dx, m_series);
        m_hover = event->position().toPoint();
        viewMoved();
        return;
    }
    m_hover = event->position().toPoint();
    findReadout(m_hover);
    update();
}

void ChartWidget::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}

void ChartWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!m_mouseTools) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // Qt sends this in place of the second press, so no drag starts with it.
    resetView();
}

void ChartWidget::leaveEvent(QEvent* event)
{
    m_hover = QPoint(-1, -1);
    m_readout = -1;
    update();
    QWidget::leaveEvent(event);
}

} // namespace ambrel

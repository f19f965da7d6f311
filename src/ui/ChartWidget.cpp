#include "ChartWidget.h"

#include "graph/AxisTicks.h"

#include <QPainter>
#include <QPainterPath>

namespace ambrel {

namespace {
constexpr int LeftMargin = 70;
constexpr int RightMargin = 16;
constexpr int TopMargin = 12;
constexpr int BottomMargin = 28;

QString tickLabel(double v) { return QString::number(v, 'g', 10); }
} // namespace

ChartWidget::ChartWidget(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(120, 80);
}

void ChartWidget::addPoint(double y, qint64 maxPoints)
{
    m_series.append(y);
    if (m_series.count() > maxPoints)
        m_series.dropFirst();
    update();  // paints are coalesced by the event loop
}

void ChartWidget::clearPoints()
{
    m_series.clear();
    update();
}

QRect ChartWidget::plotRect() const
{
    return QRect(LeftMargin, TopMargin, std::max(1, width() - LeftMargin - RightMargin),
                 std::max(1, height() - TopMargin - BottomMargin));
}

void ChartWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QRect plot = plotRect();

    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    if (!m_series.isEmpty()) {
        x0 = m_series.firstX();
        x1 = m_series.lastX();
        const Range r = m_series.range();
        y0 = r.min;
        y1 = r.max;
    }
    if (x1 <= x0) {
        x0 -= 0.5;
        x1 += 0.5;
    }
    if (y1 <= y0) {
        y0 -= 1;
        y1 += 1;
    }
    const double sx = (plot.width() - 1) / (x1 - x0);
    const double sy = (plot.height() - 1) / (y1 - y0);
    auto px = [&](double x) { return plot.left() + (x - x0) * sx; };
    auto py = [&](double y) { return plot.bottom() - (y - y0) * sy; };

    // Grid and tick labels.
    const QFontMetrics fm = p.fontMetrics();
    p.setPen(QColor(225, 225, 225));
    const auto yTicks = niceTicks(y0, y1, std::max(2, plot.height() / 40));
    const auto xTicks = niceTicks(x0, x1, std::max(2, plot.width() / 90));
    for (double t : yTicks)
        p.drawLine(QPointF(plot.left(), py(t)), QPointF(plot.right(), py(t)));
    for (double t : xTicks)
        p.drawLine(QPointF(px(t), plot.top()), QPointF(px(t), plot.bottom()));
    p.setPen(Qt::black);
    p.drawRect(plot.adjusted(0, 0, -1, -1));
    for (double t : yTicks) {
        const QString s = tickLabel(t);
        p.drawText(QPointF(plot.left() - 6 - fm.horizontalAdvance(s), py(t) + fm.ascent() / 2.0), s);
    }
    for (double t : xTicks) {
        const QString s = tickLabel(t);
        p.drawText(QPointF(px(t) - fm.horizontalAdvance(s) / 2.0, plot.bottom() + 4 + fm.ascent()), s);
    }

    if (m_series.isEmpty())
        return;
    p.setClipRect(plot);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(0, 0, 255), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qint64 n = m_series.count();
    QPolygonF line;
    if (n <= 2 * qint64(plot.width())) {
        line.reserve(n);
        for (qint64 i = 0; i < n; ++i)
            line << QPointF(px(x0 + double(i)), py(m_series.y(i)));
    } else {
        // One vertical stroke per pixel column from its lowest to its highest
        // point, joined to the neighbours through the first and last points.
        const auto columns = m_series.columns(plot.width());
        line.reserve(qsizetype(columns.size()) * 4);
        for (const ColumnSpan& c : columns) {
            const double x = plot.left() + c.column;
            line << QPointF(x, py(c.first)) << QPointF(x, py(c.range.min))
                 << QPointF(x, py(c.range.max)) << QPointF(x, py(c.last));
        }
    }
    if (line.size() == 1)
        p.drawPoint(line.front());
    else
        p.drawPolyline(line);
}

} // namespace ambrel

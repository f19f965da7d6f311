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

const QStaticText& ChartWidget::label(double value)
{
    // Laid-out labels are kept, as the same few values come back on every paint.
    if (m_labels.size() > 512)
        m_labels.clear();
    auto it = m_labels.find(value);
    if (it == m_labels.end()) {
        QStaticText text(tickLabel(value));
        text.setTextFormat(Qt::PlainText);
        text.prepare(QTransform(), font());
        it = m_labels.insert(value, text);
    }
    return *it;
}

void ChartWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QRect plot = plotRect();

    // More points than pixel columns: each column is drawn from its span, and
    // the spans together give the value range for the axis as well.
    const qint64 n = m_series.count();
    const bool dense = n > 2 * qint64(plot.width());
    const std::vector<ColumnSpan> columns = dense ? m_series.columns(plot.width()) : std::vector<ColumnSpan>{};
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    if (n > 0) {
        x0 = m_series.firstX();
        x1 = m_series.lastX();
        Range r;
        if (dense)
            for (const ColumnSpan& c : columns)
                r.add(c.range);
        else
            for (qint64 i = 0; i < n; ++i)
                r.add(m_series.y(i));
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
        const QStaticText& s = label(t);
        p.drawStaticText(QPointF(plot.left() - 6 - s.size().width(), py(t) - s.size().height() / 2), s);
    }
    for (double t : xTicks) {
        const QStaticText& s = label(t);
        p.drawStaticText(QPointF(px(t) - s.size().width() / 2, plot.bottom() + 4), s);
    }

    if (m_series.isEmpty())
        return;
    p.setClipRect(plot);
    p.setRenderHint(QPainter::Antialiasing, false);
    // The line is two pixels wide.
    const QColor blue(0, 0, 255);
    QPen thin(blue, 0);
    p.setPen(thin);
    // Thin (cosmetic) strokes and solid rectangles take the painter's fast
    // paths; a wide pen would go through its stroker. So the 2-pixel line is
    // drawn three times, one pixel right and one pixel down of the first.
    const QPointF offsets[] = {{0, 0}, {1, 0}, {0, 1}};
    if (!dense) {
        QPolygonF line;
        line.reserve(n);
        for (qint64 i = 0; i < n; ++i)
            line << QPointF(px(x0 + double(i)), py(m_series.y(i)));
        if (n == 1) {
            p.fillRect(QRectF(line.front().x(), line.front().y(), 2, 2), blue);
            return;
        }
        for (const QPointF& d : offsets)
            p.drawPolyline(line.translated(d));
        return;
    }
    // Each column draws a bar from its lowest to its highest point, and a joint
    // leads from its last point to the next one's first.
    QList<QLineF> joints;
    joints.reserve(qsizetype(columns.size()));
    const ColumnSpan* previous = nullptr;
    for (const ColumnSpan& c : columns) {
        const double x = plot.left() + c.column;
        const double top = std::floor(py(c.range.max));
        const double bottom = std::floor(py(c.range.min));
        p.fillRect(QRectF(x, top, 2, bottom - top + 2), blue);
        if (previous)
            joints << QLineF(x - 1, py(previous->last), x, py(c.first));
        previous = &c;
    }
    for (const QPointF& d : offsets) {
        p.translate(d);
        p.drawLines(joints);
        p.translate(-d);
    }
}

} // namespace ambrel

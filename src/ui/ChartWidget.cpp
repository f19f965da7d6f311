#include "ChartWidget.h"

#include "graph/AxisTicks.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {
// Least margins; they grow when the labels need more.
constexpr int LeftMargin = 70;
constexpr int RightMargin = 16;
constexpr int LabelGap = 6; // between a y label and the axis
// Top and bottom stay fixed; fitMargins widens only the left and right margins.
constexpr int TopMargin = 12;
constexpr int BottomMargin = 28;

const QRgb Background = qRgb(255, 255, 255);
const QRgb GridColour = qRgb(225, 225, 225);
const QRgb BorderColour = qRgb(0, 0, 0);
const QRgb LineColour = qRgb(0, 0, 255);

// The bound keeps the cast to qint64 in range. Without the whole-number branch, ten digits of 'g'
// would show 12345678901 in exponent form. A fraction such as 12.5 takes the last line.
QString tickLabel(double v)
{
    // Ticks are whole numbers; they are shown whole, however many digits.
    if (v == std::floor(v) && std::abs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v, 'g', 10);
}

// Direct pixel access to the plot area of the frame.
class PlotPixels {
public:
    // The origin is the plot's top left pixel and the stride counts pixels, not bytes, which needs
    // a format of 32 bits per pixel. Rows and columns are not checked, so the plot must lie inside
    // the frame, and the frame must not be replaced while this object is used.
    PlotPixels(QImage& frame, const QRect& plot)
        : m_origin(reinterpret_cast<QRgb*>(frame.bits() + plot.top() * frame.bytesPerLine()) + plot.left()),
          m_stride(frame.bytesPerLine() / qsizetype(sizeof(QRgb))), m_plot(plot)
    {
    }
    int width() const { return m_plot.width(); }
    int height() const { return m_plot.height(); }
    QRgb* row(int y) { return m_origin + y * m_stride; }
    void fillRow(int y, QRgb c)
    {
        QRgb* r = row(y);
        std::fill(r, r + width(), c);
    }
    void fillColumn(int x, QRgb c)
    {
        QRgb* p = m_origin + x;
        for (int y = 0; y < height(); ++y, p += m_stride)
            *p = c;
    }
    // The run of a column drawn `thickness` pixels wide and tall.
    void fillRun(int x, const ColumnRun& run, int thickness, QRgb c)
    {
        // Only the right and bottom ends are clipped, so a run must start inside the plot. Its
        // bottom row is included: rows 10 to 12 at thickness 2 fill rows 10 to 13, in columns x
        // and x + 1.
        const int right = std::min(width(), x + thickness);
        const int bottom = std::min(height() - 1, run.bottom + thickness - 1);
        for (int y = run.top; y <= bottom; ++y) {
            QRgb* r = row(y);
            std::fill(r + x, r + right, c);
        }
    }

private:
    QRgb* m_origin;
    qsizetype m_stride;
    QRect m_plot;
};

// Pixel positions (from the plot's top left) of the ticks that fall inside.
std::vector<int> tickPixels(const std::vector<double>& ticks, int extent, auto toPixel)
{
    std::vector<int> out;
    for (double t : ticks) {
        const int p = nearestPixel(toPixel(t));
        if (p >= 0 && p < extent)
            out.push_back(p);
    }
    return out;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

} // namespace

ChartWidget::ChartWidget(QWidget* parent) : QWidget(parent)
{
    // Qt does not clear the background before a paint, so paintEvent has to cover the whole
    // exposed area; the frame image does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(120, 80);
}

void ChartWidget::addPoint(double y, qint64 maxPoints)
{
    m_series.add(y, maxPoints);
    m_stale = true;
    update(); // paints are coalesced by the event loop
}

void ChartWidget::clearPoints()
{
    m_series.clear();
    m_stale = true;
    update();
}

QRect ChartWidget::plotRect() const
{
    // A widget 400 wide with margins of 70 and 16 leaves 314 for the plot. The lower limit of 1
    // keeps the size positive when the margins take up the whole widget.
    return QRect(m_leftMargin, TopMargin, std::max(1, width() - m_leftMargin - m_rightMargin),
                 std::max(1, height() - TopMargin - BottomMargin));
}

void ChartWidget::fitMargins()
{
    // Ticks are whole numbers inside the axis ranges, and the widest whole
    // number of a range is at one of its ends: margins sized for the ends
    // hold every label, and follow from the points held alone.
    const qint64 n = m_series.count();
    double y0 = 0, y1 = 0, x0 = 1, x1 = 1;
    if (n > 0) {
        const Range r = m_series.range();
        y0 = r.min;
        y1 = r.max;
        x0 = m_series.firstX();
        x1 = m_series.lastX();
    }
    const QFontMetricsF fm(font());
    auto widest = [&fm](double a, double b) {
        return std::max(fm.horizontalAdvance(tickLabel(std::ceil(a))), fm.horizontalAdvance(tickLabel(std::floor(b)))) + 1;
    };
    // A flat line gets one unit either side.
    const double yw = y1 > y0 ? widest(y0, y1) : widest(y0 - 1, y1 + 1);
    const double xw = widest(x0, x1);
    m_leftMargin = std::max({LeftMargin, int(std::ceil(yw)) + LabelGap + 4, int(std::ceil(xw / 2)) + 2});
    m_rightMargin = std::max(RightMargin, int(std::ceil(xw / 2)) + 2);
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

void ChartWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        m_labels.clear();
        m_drawnLabels.clear();
        m_stale = true;
    }
    QWidget::changeEvent(event);
}

void ChartWidget::updateFrame()
{
    const qreal dpr = devicePixelRatioF();
    fitMargins();
    const QRect logical = plotRect();
    const QSize frameSize = (QSizeF(size()) * dpr).toSize().expandedTo(QSize(1, 1));
    const QRect plot = QRect(QPoint(qRound(logical.left() * dpr), qRound(logical.top() * dpr)),
                             (QSizeF(logical.size()) * dpr).toSize())
                           .intersected(QRect(QPoint(), frameSize));
    if (m_frame.size() != frameSize || m_frame.devicePixelRatio() != dpr || m_framePlot != plot) {
        m_frame = QImage(frameSize, QImage::Format_RGB32);
        m_frame.setDevicePixelRatio(dpr);
        m_frame.fill(Background);
        m_framePlot = plot;
        m_drawnRuns.assign(size_t(std::max(0, plot.width())), ColumnRun{});
        m_gridRows.clear();
        m_gridColumns.clear();
        m_drawnLabels.clear();
    }
    m_stale = false;
    if (plot.isEmpty())
        return;

    const Trace trace = traceSeries(m_series, plot.width(), plot.height());
    // Weights are whole grams and x counts points: no step below 1.
    const auto yTicks = niceTicks(trace.y0, trace.y1, std::max(2, logical.height() / 40), 1.0);
    const auto xTicks = niceTicks(trace.x0, trace.x1, std::max(2, logical.width() / 90), 1.0);
    const std::vector<int> rows =
        tickPixels(yTicks, plot.height(), [&](double v) { return trace.yToPixel(v); });
    const std::vector<int> columns =
        tickPixels(xTicks, plot.width(), [&](double v) { return trace.xToPixel(v); });
    const int thickness = std::max(1, qRound(2 * dpr));

    // Wipe the line and the grid lines that moved, then draw grid, border and
    // line again: the grid and border are cheap, and the wiped line may have
    // crossed them.
    PlotPixels px(m_frame, plot);
    for (int c = 0; c < px.width(); ++c)
        if (!m_drawnRuns[size_t(c)].empty())
            px.fillRun(c, m_drawnRuns[size_t(c)], thickness, Background);
    for (int r : m_gridRows)
        if (!contains(rows, r))
            px.fillRow(r, Background);
    for (int c : m_gridColumns)
        if (!contains(columns, c))
            px.fillColumn(c, Background);
    for (int r : rows)
        px.fillRow(r, GridColour);
    for (int c : columns)
        px.fillColumn(c, GridColour);
    px.fillRow(0, BorderColour);
    px.fillRow(px.height() - 1, BorderColour);
    px.fillColumn(0, BorderColour);
    px.fillColumn(px.width() - 1, BorderColour);
    for (int c = 0; c < px.width(); ++c)
        if (!trace.runs[size_t(c)].empty())
            px.fillRun(c, trace.runs[size_t(c)], thickness, LineColour);
    m_drawnRuns = trace.runs;
    m_gridRows = rows;
    m_gridColumns = columns;

    // Labels sit in the margins, which are repainted only when a label
    // changes or moves by a pixel.
    std::vector<Label> labels;
    for (double t : yTicks) {
        const double at = trace.yToPixel(t);
        if (at >= -0.5 && at < plot.height() - 0.5)
            labels.push_back({t, QPoint(logical.left(), qRound(logical.top() + at / dpr)), false});
    }
    for (double t : xTicks) {
        const double at = trace.xToPixel(t);
        if (at >= -0.5 && at < plot.width() - 0.5)
            labels.push_back({t, QPoint(qRound(logical.left() + at / dpr), logical.bottom()), true});
    }
    if (labels != m_drawnLabels) {
        drawLabels(labels, logical);
        m_drawnLabels = std::move(labels);
    }
}

void ChartWidget::drawLabels(const std::vector<Label>& labels, const QRect& plot)
{
    QPainter p(&m_frame);
    const QRegion margins = QRegion(rect()) - QRegion(plot);
    p.setClipRegion(margins);
    for (const QRect& r : margins)
        p.fillRect(r, QColor::fromRgb(Background));
    p.setFont(font());
    p.setPen(Qt::black);
    for (const Label& l : labels)
        p.drawStaticText(labelRect(l).topLeft(), label(l.value));
}

QRectF ChartWidget::labelRect(const Label& l)
{
    const QSizeF size = label(l.value).size();
    if (l.onXAxis)
        return QRectF(QPointF(l.at.x() - size.width() / 2, l.at.y() + 4), size);
    return QRectF(QPointF(l.at.x() - LabelGap - size.width(), l.at.y() - size.height() / 2), size);
}

std::vector<ChartWidget::AxisLabel> ChartWidget::axisLabels()
{
    std::vector<AxisLabel> out;
    for (const Label& l : m_drawnLabels)
        out.push_back({tickLabel(l.value), labelRect(l), l.onXAxis});
    return out;
}

void ChartWidget::paintEvent(QPaintEvent* event)
{
    const qreal dpr = devicePixelRatioF();
    if (m_stale || m_frame.size() != (QSizeF(size()) * dpr).toSize().expandedTo(QSize(1, 1)) ||
        m_frame.devicePixelRatio() != dpr)
        updateFrame();
    QPainter p(this);
    const QRect r = event->rect();
    if (dpr == 1.0)
        p.drawImage(r.topLeft(), m_frame, r);
    else
        p.drawImage(QRectF(r), m_frame, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr));
}

} // namespace ambrel

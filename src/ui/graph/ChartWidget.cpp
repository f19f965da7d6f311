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

namespace {
// Least margins; they grow when the labels need more.
constexpr int LeftMargin = 70;
constexpr int RightMargin = 16;
constexpr int LabelGap = 6; // between a y label and the axis
constexpr int TopMargin = 12;
constexpr int BottomMargin = 28;

const QRgb Background = qRgb(255, 255, 255);
const QRgb GridColour = qRgb(225, 225, 225);
const QRgb BorderColour = qRgb(0, 0, 0);
const QRgb LineColour = qRgb(0, 0, 255);
const QRgb ChannelRgb[2] = {qRgb(200, 110, 0), qRgb(0, 140, 0)}; // tare, weight limit

// Direct pixel access to the plot area of the frame.
class PlotPixels {
public:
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
    // A dashed row: `on` pixels set, `off` left, from the left edge.
    void dashRow(int y, QRgb c, int on, int off)
    {
        QRgb* r = row(y);
        for (int x = 0; x < width(); x += on + off)
            std::fill(r + x, r + std::min(width(), x + on), c);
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
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(120, 80);
    // A click or Tab gives it the keyboard, so that the space bar pauses it.
    setFocusPolicy(Qt::StrongFocus);
}

QRect ChartWidget::plotRect() const
{
    return QRect(m_leftMargin, TopMargin, std::max(1, width() - m_leftMargin - m_rightMargin),
                 std::max(1, height() - TopMargin - m_bottomMargin));
}

void ChartWidget::fitMargins(const TraceWindow& w)
{
    // Ticks are whole numbers inside the axis ranges, and the widest whole
    // number of a range is at one of its ends: margins sized for the ends
    // hold every label, and follow from the points held alone.
    const qint64 n = m_series.count();
    double y0 = 0, y1 = 0, x0 = 1, x1 = 1;
    if (n > 0) {
        Range r = m_series.range();
        if (w.fixedY) {
            r.add(w.y0);
            r.add(w.y1);
        } else if (!w.alsoFit.empty()) {
            r.add(w.alsoFit);
        }
        y0 = r.min;
        y1 = r.max;
        x0 = m_series.firstX();
        x1 = m_series.lastX();
    }
    const QFontMetricsF fm(font());
    auto widest = [&fm](double a, double b) {
        return std::max(fm.horizontalAdvance(tickLabel(std::ceil(a))),
                        fm.horizontalAdvance(tickLabel(std::floor(b)))) +
               1;
    };
    // A flat line gets one unit either side.
    const double yw = y1 > y0 ? widest(y0, y1) : widest(y0 - 1, y1 + 1);
    double xw = widest(x0, x1);
    if (m_axisMode != XAxisMode::Records)
        xw = std::max(xw, fm.horizontalAdvance(QStringLiteral("00:00:00.0")) + 1);
    // A title takes a line of its own beside its axis.
    const int title = m_axisTitles ? int(std::ceil(fm.height())) + 2 : 0;
    m_leftMargin =
        std::max({LeftMargin, int(std::ceil(yw)) + LabelGap + 4, int(std::ceil(xw / 2)) + 2}) + title;
    m_rightMargin = std::max(RightMargin, int(std::ceil(xw / 2)) + 2);
    m_bottomMargin = BottomMargin + title;
}

const QStaticText& ChartWidget::label(const QString& value)
{
    // Laid-out labels are kept, as the same few values come back on every paint.
    if (m_labels.size() > 512)
        m_labels.clear();
    auto it = m_labels.find(value);
    if (it == m_labels.end()) {
        QStaticText text(value);
        text.setTextFormat(Qt::PlainText);
        text.prepare(QTransform(), font());
        it = m_labels.insert(value, text);
    }
    return *it;
}

std::vector<std::pair<double, QString>> ChartWidget::timeAxisTicks(const Trace& trace, int maxTicks) const
{
    std::vector<std::pair<double, QString>> out;
    const qint64 n = m_series.count();
    if (n == 0)
        return out;
    const double first = m_series.firstX();
    const auto [a, b] = pointsInside(m_series, trace);
    const qint64 t0 = m_series.timeMs(a), t1 = m_series.timeMs(b);
    const qint64 offset = qint64(QDateTime::fromMSecsSinceEpoch(t0).offsetFromUtc()) * 1000;
    for (const TimeTick& tick : timeTicks(t0, t1, maxTicks, m_axisMode, m_originMs, offset)) {
        // The tick stands where the frames' times pass it, between two points.
        const qint64 i = m_series.firstAtOrAfter(tick.timeMs, a, b + 1);
        if (i > b)
            continue;
        double x = first + double(i);
        if (i > a) {
            const qint64 before = m_series.timeMs(i - 1), after = m_series.timeMs(i);
            if (after > before)
                x -= double(after - tick.timeMs) / double(after - before);
        }
        out.emplace_back(x, tick.label);
    }
    return out;
}

void ChartWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        m_badgeKey.clear();
        m_labels.clear();
        m_drawnLabels.clear();
        m_stale = true;
    }
    QWidget::changeEvent(event);
}

std::vector<std::pair<double, QString>> ChartWidget::xAxisTicks(const Trace& trace, int maxTicks) const
{
    if (m_axisMode != XAxisMode::Records)
        return timeAxisTicks(trace, maxTicks);
    std::vector<std::pair<double, QString>> out;
    for (double t : niceTicks(trace.x0, trace.x1, maxTicks, 1.0))
        out.emplace_back(t, tickLabel(t));
    return out;
}

void ChartWidget::prepareFrame(const QSize& frameSize, qreal dpr, const QRect& plot)
{
    // A new size or plot starts a blank picture; otherwise the last one is updated.
    if (m_frame.size() == frameSize && m_frame.devicePixelRatio() == dpr && m_framePlot == plot)
        return;
    m_frame = QImage(frameSize, QImage::Format_RGB32);
    m_frame.setDevicePixelRatio(dpr);
    m_frame.fill(Background);
    m_framePlot = plot;
    m_drawnRuns.assign(size_t(std::max(0, plot.width())), ColumnRun{});
    m_drawnLayers = PlotLayers{};
    m_frameBlank = true;
    m_drawnLabels.clear();
}

namespace {
ColumnRun runAt(const std::vector<ColumnRun>* runs, int c)
{
    return runs && c >= 0 && c < int(runs->size()) ? (*runs)[size_t(c)] : ColumnRun{};
}

// Rows [top, bottom] of plot column x drawn again from the layers and the
// runs (the channels', then the net weight's).
void composeColumn(PlotPixels& px, int x, int top, int bottom, const PlotLayers& l,
                   const std::vector<ColumnRun>* const runs[3])
{
    if (top > bottom)
        return;
    const int width = px.width(), height = px.height();
    // Layer by layer, as the whole plot is drawn: background, grid, border,
    // reference lines, channels, the net weight.
    const bool border = x == 0 || x == width - 1;
    const QRgb base = border ? BorderColour : contains(l.columns, x) ? GridColour : Background;
    for (int y = top; y <= bottom; ++y)
        px.row(y)[x] = base;
    if (base == Background)
        for (int r : l.rows)
            if (r >= top && r <= bottom)
                px.row(r)[x] = GridColour;
    for (int r : {0, height - 1})
        if (r >= top && r <= bottom)
            px.row(r)[x] = BorderColour;
    if (x % (l.dashOn + l.dashOff) < l.dashOn)
        for (const auto& [r, colour] : l.references)
            if (r >= top && r <= bottom)
                px.row(r)[x] = colour;
    const QRgb colours[3] = {ChannelRgb[0], ChannelRgb[1], LineColour};
    for (int k = 0; k < 3; ++k)
        for (int c = std::max(0, x - l.thickness + 1); c <= x; ++c) {
            const ColumnRun r = runAt(runs[k], c);
            if (r.empty())
                continue;
            const int to = std::min({bottom, height - 1, r.bottom + l.thickness - 1});
            for (int y = std::max(top, r.top); y <= to; ++y)
                px.row(y)[x] = colours[k];
        }
}

// Draws again the columns whose runs moved since `before`; false when so
// many moved that the whole plot is as quick.
bool redrawMovedColumns(PlotPixels& px, const PlotLayers& layers, std::vector<ColumnRun>* const before[3],
                        const std::vector<ColumnRun>* const now[3])
{
    const int width = px.width(), height = px.height();
    const int thickness = layers.thickness;
    std::vector<int> moved;
    for (int c = 0; c < width; ++c)
        for (int k = 0; k < 3; ++k)
            if (runAt(before[k], c) != runAt(now[k], c)) {
                moved.push_back(c);
                break;
            }
    // Many columns moved (a new scale, a jump): the whole plot is as quick.
    if (moved.size() > size_t(width / 4))
        return false;
    for (int c : moved) {
        // The rows the column's runs covered and cover now, as drawn.
        int top = height, bottom = -1;
        for (int k = 0; k < 3; ++k)
            for (const ColumnRun& r : {runAt(before[k], c), runAt(now[k], c)})
                if (!r.empty()) {
                    top = std::min(top, r.top);
                    bottom = std::max(bottom, std::min(height - 1, r.bottom + thickness - 1));
                }
        // A run is drawn `thickness` columns wide from its own.
        for (int x = c; x < std::min(width, c + thickness); ++x)
            composeColumn(px, x, top, bottom, layers, now);
    }
    // What the frame now holds: the moved columns' runs.
    for (int k = 0; k < 3; ++k) {
        std::vector<ColumnRun>& held = *before[k];
        if (now[k] && held.size() != now[k]->size()) {
            held = *now[k];
            continue;
        }
        for (int c : moved)
            if (c < int(held.size()))
                held[size_t(c)] = runAt(now[k], c);
    }
    return true;
}

} // namespace

bool PlotLayers::operator==(const PlotLayers& o) const
{
    return thickness == o.thickness && dashOn == o.dashOn && dashOff == o.dashOff && rows == o.rows &&
           columns == o.columns && references == o.references;
}

void ChartWidget::setPlotPixels(const QRect& plot, const Trace& trace, const Beside& beside,
                                const std::vector<int>& rows, const std::vector<int>& columns, qreal dpr)
{
    PlotLayers layers;
    layers.thickness = std::max(1, qRound(2 * dpr));
    layers.dashOn = std::max(2, qRound(6 * dpr));
    layers.dashOff = std::max(1, qRound(3 * dpr));
    layers.rows = rows;
    layers.columns = columns;
    for (const auto& [r, colour] : beside.referenceRows)
        layers.references.emplace_back(r, colour.rgb());
    const std::vector<ColumnRun>* channels[2] = {beside.runs[0], beside.runs[1]};
    PlotPixels px(m_frame, plot);
    // With the grid and lines across where they were, only the columns whose
    // runs moved are drawn again: scrolling through many points mostly moves
    // none.
    std::vector<ColumnRun>* before[3] = {&m_drawnChannelRuns[0], &m_drawnChannelRuns[1], &m_drawnRuns};
    const std::vector<ColumnRun>* now[3] = {channels[0], channels[1], &trace.runs};
    if (!m_frameBlank && layers == m_drawnLayers && redrawMovedColumns(px, layers, before, now))
        return;
    const int thickness = layers.thickness;

    // Wipe the line and the grid lines that moved, then draw grid, border and
    // line again: the grid and border are cheap, and the wiped line may have
    // crossed them.
    auto wipe = [&](const std::vector<ColumnRun>& runs) {
        for (int c = 0; c < px.width() && c < int(runs.size()); ++c)
            if (!runs[size_t(c)].empty())
                px.fillRun(c, runs[size_t(c)], thickness, Background);
    };
    wipe(m_drawnRuns);
    for (auto& runs : m_drawnChannelRuns) {
        wipe(runs);
        runs.clear();
    }
    for (const auto& [r, colour] : m_drawnLayers.references)
        if (r < px.height())
            px.fillRow(r, Background);
    for (int r : m_drawnLayers.rows)
        if (!contains(rows, r))
            px.fillRow(r, Background);
    for (int c : m_drawnLayers.columns)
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
    // Beside the net weight, under it: reference lines dashed, channels.
    for (const auto& [r, colour] : layers.references)
        px.dashRow(r, colour, layers.dashOn, layers.dashOff);
    for (int k = 0; k < 2; ++k) {
        if (!channels[k])
            continue;
        const std::vector<ColumnRun>& runs = *channels[k];
        for (int c = 0; c < px.width() && c < int(runs.size()); ++c)
            if (!runs[size_t(c)].empty())
                px.fillRun(c, runs[size_t(c)], thickness, ChannelRgb[k]);
        m_drawnChannelRuns[k] = runs;
    }
    for (int c = 0; c < px.width(); ++c)
        if (!trace.runs[size_t(c)].empty())
            px.fillRun(c, trace.runs[size_t(c)], thickness, LineColour);
    m_drawnRuns = trace.runs;
    m_drawnLayers = std::move(layers);
    m_frameBlank = false;
}

void ChartWidget::updateFrame()
{
    const qreal dpr = devicePixelRatioF();
    fitMargins(besideWindow());
    const QRect logical = plotRect();
    const QSize frameSize = (QSizeF(size()) * dpr).toSize().expandedTo(QSize(1, 1));
    const QRect plot = QRect(QPoint(qRound(logical.left() * dpr), qRound(logical.top() * dpr)),
                             (QSizeF(logical.size()) * dpr).toSize())
                           .intersected(QRect(QPoint(), frameSize));
    prepareFrame(frameSize, dpr, plot);
    m_stale = false;
    if (plot.isEmpty())
        return;

    Beside beside;
    const Trace trace = traceWithBeside(beside, plot.width(), plot.height());
    m_trace = trace;
    m_trace.runs.clear();
    // The point under a pointer that stood still while the view moved (a
    // wheel, a double click, new points while live), found in the new view.
    if (m_mouseTools && m_hover.x() >= 0)
        findReadout(m_hover);
    // Weights are whole grams and x counts points: no step below 1.
    const auto yTicks = niceTicks(trace.y0, trace.y1, std::max(2, logical.height() / 40), 1.0);
    const std::vector<std::pair<double, QString>> xLabelled =
        xAxisTicks(trace, std::max(2, logical.width() / 90));
    std::vector<double> xTicks;
    for (const auto& [x, text] : xLabelled)
        xTicks.push_back(x);
    const std::vector<int> rows =
        tickPixels(yTicks, plot.height(), [&](double v) { return trace.yToPixel(v); });
    const std::vector<int> columns =
        tickPixels(xTicks, plot.width(), [&](double v) { return trace.xToPixel(v); });
    setPlotPixels(plot, trace, beside, rows, columns, dpr);
    placeBadges(trace, plot.topLeft(), dpr);

    // Labels sit in the margins, which are repainted only when a label
    // changes or moves by a pixel.
    std::vector<Label> labels;
    for (double t : yTicks) {
        const double at = trace.yToPixel(t);
        if (at >= -0.5 && at < plot.height() - 0.5)
            labels.push_back({tickLabel(t), QPoint(logical.left(), qRound(logical.top() + at / dpr)), false});
    }
    for (const auto& [x, text] : xLabelled) {
        const double at = trace.xToPixel(x);
        if (at >= -0.5 && at < plot.width() - 0.5)
            labels.push_back({text, QPoint(qRound(logical.left() + at / dpr), logical.bottom()), true});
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
        p.drawStaticText(labelRect(l).topLeft(), label(l.text));
    drawAxisTitles(p, plot);
}

QRectF ChartWidget::labelRect(const Label& l)
{
    const QSizeF size = label(l.text).size();
    if (l.onXAxis)
        return QRectF(QPointF(l.at.x() - size.width() / 2, l.at.y() + 4), size);
    return QRectF(QPointF(l.at.x() - LabelGap - size.width(), l.at.y() - size.height() / 2), size);
}

std::vector<ChartWidget::AxisLabel> ChartWidget::axisLabels()
{
    std::vector<AxisLabel> out;
    for (const Label& l : m_drawnLabels)
        out.push_back({l.text, labelRect(l), l.onXAxis});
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
    // The names of the reference lines and the legend, each a small picture
    // drawn when it changes: a paint only copies them.
    for (const auto& [image, at] : m_badgeImages)
        p.drawImage(at, image);
    if (m_readout >= 0 && m_readout < m_series.count())
        drawReadout(p);
}

} // namespace ambrel

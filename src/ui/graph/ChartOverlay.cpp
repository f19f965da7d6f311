// What the chart draws beside the net-weight line: channels, reference lines,
// their names and the legend, axis titles; and the whole chart in vector
// strokes for SVG.
#include "ui/graph/ChartWidget.h"

#include "graph/AxisTicks.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

// These colours repeat LineColour and ChannelRgb of the pixel drawing in ChartWidget.cpp. Change
// both together, or the legend and the SVG will no longer match the lines on the screen.
const QColor NetColour(0, 0, 255);
const QColor ChannelColours[2] = {QColor(200, 110, 0), QColor(0, 140, 0)};
const char* const ChannelNames[2] = {"tare", "weight limit"};

// Whole weights are written out in full, where 'g' with 10 digits would turn 12345678901 into an
// exponent. The bound of 1e15 keeps the cast to qint64 in range; larger values, infinities and NaN
// take the other branch.
QString grams(double v)
{
    return (v == std::floor(v) && std::abs(v) < 1e15 ? QString::number(qint64(v))
                                                     : QString::number(v, 'g', 10)) +
           QStringLiteral(" g");
}

} // namespace

void ChartWidget::setChannelShown(Channel channel, bool shown)
{
    m_channelShown[int(channel)] = shown;
    m_stale = true;
    update();
}

void ChartWidget::setReferenceLines(std::vector<ReferenceLine> lines)
{
    if (lines == m_references)
        return;
    m_references = std::move(lines);
    // The badge key holds only the rows of the lines, so a new name or colour at the same height
    // would go unnoticed if the key were kept.
    m_badgeKey.clear();
    m_stale = true;
    update();
}

QStringList ChartWidget::legend() const
{
    QStringList names;
    for (int c = 0; c < 2; ++c)
        if (m_channelShown[c])
            names << QString::fromLatin1(ChannelNames[c]);
    // The net weight alone needs no legend. Otherwise it comes first and the shown channels follow
    // in index order, which drawBadge relies on.
    if (names.isEmpty())
        return {};
    return QStringList{QStringLiteral("net weight")} + names;
}

// Answers from the badges placed by the last frame, so lines set since then are not yet in it.
std::vector<QRect> ChartWidget::referenceLabelRects() const
{
    std::vector<QRect> out;
    for (const Badge& b : m_badges)
        if (!b.legend)
            out.push_back(b.rect);
    return out;
}

// A half-open range of indices. With firstX 1001 and a window from 1003.2 to 1010, a is ceil(2.2)
// = 3 and b is floor(9) + 1 = 10, which is records 1004 to 1010. Using a as the lower bound for b
// makes a window without points an empty range, never a negative one.
std::pair<qint64, qint64> ChartWidget::pointsInView() const
{
    if (m_series.isEmpty())
        return {0, 0};
    const TraceWindow w = m_view.window(m_series);
    const double first = m_series.firstX();
    const qint64 a = std::clamp<qint64>(qint64(std::ceil(w.x0 - first)), 0, m_series.count());
    const qint64 b = std::clamp<qint64>(qint64(std::floor(w.x1 - first)) + 1, a, m_series.count());
    return {a, b};
}

// The channels' share comes from m_channelFit, which traceWithBeside last worked out; that is why
// it calls this a second time when the fit has changed.
TraceWindow ChartWidget::besideWindow() const
{
    TraceWindow w = m_view.window(m_series);
    for (const ReferenceLine& r : m_references)
        w.alsoFit.add(r.value);
    if (m_channelShown[0] || m_channelShown[1])
        w.alsoFit.add(m_channelFit);
    return w;
}

// Traces the points, lays the channels into the same columns, and traces again if the channels'
// weights ask for another y axis. The runs put into b point at data held by m_channels, so use
// them before the next call lays the channels out anew.
Trace ChartWidget::traceWithBeside(Beside& b, int width, int height)
{
    b.window = besideWindow();
    Trace t = traceSeries(m_series, width, height, b.window);
    if (m_channelShown[0] || m_channelShown[1]) {
        b.layout = columnLayout(m_series, width, b.window);
        Range fit;
        for (int c = 0; c < 2; ++c) {
            if (!m_channelShown[c])
                continue;
            m_channels[c].layColumns(m_series, b.layout, t.bounds);
            fit.add(m_channels[c].rangeShown(m_series, b.layout));
        }
        // The channels' weights in view decide the y axis with the points'.
        if (fit.min != m_channelFit.min || fit.max != m_channelFit.max) {
            // Remembered for the next frame. If the points span 990 to 1010 and the tare 20 to 25,
            // the first frame needs a second trace to take in 20; later frames start with that fit
            // and trace once, until it changes.
            m_channelFit = fit;
            b.window = besideWindow();
            t = traceSeries(m_series, width, height, b.window);
        }
        // The channels' runs are made only now, since their rows depend on the final y scale.
        for (int c = 0; c < 2; ++c)
            if (m_channelShown[c])
                b.runs[c] = &m_channels[c].trace(m_series, b.layout, t);
    }
    for (const ReferenceLine& r : m_references) {
        const int row = nearestPixel(t.yToPixel(r.value));
        // Row 0 and the last row belong to the border, so in a plot 200 high only rows 1 to 198
        // can carry a line.
        if (row >= 1 && row < t.height - 1)
            b.referenceRows.emplace_back(row, r.colour);
    }
    return t;
}

// Takes the origin in device pixels and gives rectangles in logical ones, hence the divisions by
// dpr. Drawing without a frame, as paintVector does, passes a ratio of 1.
std::vector<ChartWidget::Badge> ChartWidget::badges(const Trace& t, QPointF origin, qreal dpr) const
{
    std::vector<Badge> out;
    const QFontMetrics fm(font());
    const QRectF plot(origin / dpr, QSizeF(t.width, t.height) / dpr);
    // Each reference line's name at the plot's right edge, above its line;
    // names that would cover each other are moved down, one under another.
    std::vector<std::pair<double, const ReferenceLine*>> named;
    for (const ReferenceLine& r : m_references) {
        const double row = t.yToPixel(r.value);
        if (row >= 1 && row < t.height - 1)
            named.emplace_back((origin.y() + row) / dpr, &r);
    }
    // Names must be placed from the top down for the pushing below to work. Lines on the same row
    // keep the order they were given in.
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });
    int below = int(plot.top()) + 1;
    for (const auto& [y, r] : named) {
        const QString text = r->name + u' ' + grams(r->value);
        QRect box(0, 0, fm.horizontalAdvance(text) + 6, fm.height());
        // With text 14 high and lines at 50 and 55, the first name ends at 49 and below becomes
        // 50. The second would end at 54 and overlap it, so it ends at 63 and fills 50 to 63.
        box.moveBottomRight(QPoint(int(plot.right()) - 4, std::max(int(y) - 1, below + box.height() - 1)));
        below = box.bottom() + 1;
        out.push_back({box, text, r->colour, false});
    }
    const QStringList names = legend();
    if (!names.isEmpty()) {
        int wide = 0;
        for (const QString& n : names)
            wide = std::max(wide, fm.horizontalAdvance(n));
        out.push_back(
            {QRect(int(plot.left()) + 6, int(plot.top()) + 6, wide + 34, fm.height() * int(names.size()) + 6),
             names.join(u'\n'), QColor(), true});
    }
    return out;
}

void ChartWidget::drawBadge(QPainter& p, const Badge& badge) const
{
    const QFontMetrics fm(font());
    const QRect box = badge.rect;
    p.fillRect(box, Qt::white);
    p.setFont(font());
    if (!badge.legend) {
        p.setPen(badge.colour);
        p.drawText(box, Qt::AlignCenter, badge.text);
        return;
    }
    p.setPen(QColor(160, 160, 160));
    p.drawRect(box.adjusted(0, 0, -1, -1));
    const QStringList names = badge.text.split(u'\n');
    int row = 0;
    // -1 stands for the net weight. Hidden channels are skipped without advancing row, which keeps
    // row in step with the names from legend().
    for (int c = -1; c < 2; ++c) {
        if (c >= 0 && !m_channelShown[c])
            continue;
        const int y = box.top() + 3 + row * fm.height() + fm.height() / 2;
        p.fillRect(QRect(box.left() + 5, y - 1, 18, 2), c < 0 ? NetColour : ChannelColours[c]);
        p.setPen(Qt::black);
        p.drawText(QPoint(box.left() + 28, y + fm.ascent() / 2 - 1), names.value(row));
        ++row;
    }
}

void ChartWidget::placeBadges(const Trace& trace, QPointF origin, qreal dpr)
{
    // The chart as it always was, nothing beside the line: nothing to measure.
    if (m_badges.empty() && m_references.empty() && !m_channelShown[0] && !m_channelShown[1])
        return;
    // What the badges rest on, without measuring any text: mostly the same
    // from frame to frame.
    std::vector<double> key{origin.x(),
                            origin.y(),
                            dpr,
                            double(trace.width),
                            double(trace.height),
                            double(m_channelShown[0]),
                            double(m_channelShown[1])};
    for (const ReferenceLine& r : m_references)
        key.push_back(nearestPixel(trace.yToPixel(r.value)));
    if (key == m_badgeKey)
        return;
    m_badgeKey = std::move(key);
    std::vector<Badge> now = badges(trace, origin, dpr);
    auto same = [](const Badge& a, const Badge& b) {
        return a.rect == b.rect && a.text == b.text && a.colour == b.colour && a.legend == b.legend;
    };
    // A changed key does not always change the badges. The images are still made again for a new
    // pixel ratio, as they hold device pixels.
    if (now.size() == m_badges.size() && std::equal(now.begin(), now.end(), m_badges.begin(), same) &&
        (m_badgeImages.empty() || m_badgeImages.front().first.devicePixelRatio() == dpr))
        return;
    m_badges = std::move(now);
    m_badgeImages.clear();
    for (const Badge& b : m_badges) {
        QImage image((QSizeF(b.rect.size()) * dpr).toSize(), QImage::Format_RGB32);
        image.setDevicePixelRatio(dpr);
        QPainter p(&image);
        Badge at = b;
        // The image holds only the badge, so it is drawn from the corner; its place on the widget
        // is stored beside the image.
        at.rect.moveTopLeft(QPoint());
        drawBadge(p, at);
        // The painter must let go of the image before the image is moved away.
        p.end();
        m_badgeImages.emplace_back(std::move(image), b.rect.topLeft());
    }
}

QString ChartWidget::xAxisTitle() const
{
    switch (m_axisMode) {
    case XAxisMode::Seconds: return QStringLiteral("seconds since Connect, s");
    case XAxisMode::Clock: return QStringLiteral("time of day");
    case XAxisMode::Records: break;
    }
    return QStringLiteral("record number");
}

void ChartWidget::drawAxisTitles(QPainter& p, const QRect& plot)
{
    if (!m_axisTitles)
        return;
    const QFontMetrics fm(font());
    const QString x = xAxisTitle(), y = QStringLiteral("net weight, g");
    p.drawText(QPointF(plot.center().x() - fm.horizontalAdvance(x) / 2.0, height() - 3 - fm.descent()), x);
    p.save();
    // After turning by -90 degrees text runs upwards, so it starts half its length below the
    // plot's middle. Pen and font are the caller's.
    p.translate(2 + fm.ascent(), plot.center().y() + fm.horizontalAdvance(y) / 2.0);
    p.rotate(-90);
    p.drawText(QPointF(0, 0), y);
    p.restore();
}

void ChartWidget::paintVector(QPainter& p)
{
    // The picture of the screen, stroke by stroke: each column's run of a
    // line as an upright bar, as the screen sets its pixels.
    fitMargins(besideWindow());
    // Read after fitMargins, which sets the margins plotRect is made from.
    const QRect plot = plotRect();
    Beside beside;
    const Trace t = traceWithBeside(beside, plot.width(), plot.height());
    p.fillRect(rect(), Qt::white);
    p.setPen(QPen(QColor(225, 225, 225), 1));
    std::vector<Label> labels;
    for (double v : niceTicks(t.y0, t.y1, std::max(2, plot.height() / 40), 1.0)) {
        // The half pixel of slack keeps a tick that lands on the plot's edge from being lost to
        // rounding.
        const double y = plot.top() + t.yToPixel(v);
        if (y < plot.top() - 0.5 || y > plot.bottom() + 0.5)
            continue;
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        labels.push_back({QString::number(v, 'g', 15), QPoint(plot.left(), qRound(y)), false});
    }
    for (const auto& [x, text] : xAxisTicks(t, std::max(2, plot.width() / 90))) {
        const double at = plot.left() + t.xToPixel(x);
        if (at < plot.left() - 0.5 || at > plot.right() + 0.5)
            continue;
        p.drawLine(QPointF(at, plot.top()), QPointF(at, plot.bottom()));
        labels.push_back({text, QPoint(qRound(at), plot.bottom()), true});
    }
    for (const auto& [row, colour] : beside.referenceRows) {
        p.setPen(QPen(colour, 1, Qt::DashLine));
        // A stroke one wide is centred on its path, so the added half makes it cover exactly that
        // row.
        p.drawLine(QPointF(plot.left(), plot.top() + row + 0.5),
                   QPointF(plot.right(), plot.top() + row + 0.5));
    }
    auto bars = [&](const std::vector<ColumnRun>& runs, const QColor& colour) {
        QPainterPath path;
        for (int c = 0; c < int(runs.size()); ++c)
            if (!runs[size_t(c)].empty())
                path.addRect(QRectF(plot.left() + c, plot.top() + runs[size_t(c)].top, 2,
                                    runs[size_t(c)].bottom - runs[size_t(c)].top + 2));
        p.fillPath(path, colour);
    };
    for (int c = 0; c < 2; ++c)
        if (m_channelShown[c] && beside.runs[c])
            bars(*beside.runs[c], ChannelColours[c]);
    // Drawn after the channels so that the net weight lies on top, as on the screen.
    bars(t.runs, NetColour);
    p.setPen(Qt::black);
    p.drawRect(plot.adjusted(0, 0, -1, -1));
    p.setFont(font());
    for (const Label& l : labels)
        p.drawText(labelRect(l).topLeft() + QPointF(0, QFontMetricsF(font()).ascent()), l.text);
    drawAxisTitles(p, plot);
    // Drawn directly rather than from m_badgeImages, so the names stay text and the badges kept
    // for the screen are untouched.
    for (const Badge& b : badges(t, plot.topLeft(), 1.0))
        drawBadge(p, b);
}

} // namespace ambrel

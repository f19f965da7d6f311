/*
 * Draws a histogram of fill deviations, taking everything from the fill book at the time of
 * painting. Changing the book just swaps a pointer and asks for a repaint, so paintEvent() is
 * where the bars are computed and kept in m_shown. The book is not owned and has to outlive its
 * use here. Painting goes from back to front: ground, tolerance band, grid, bars, frame, then
 * labels.
 */
#include "ui/fills/FillHistogram.h"

#include "graph/AxisTicks.h"

#include <QPainter>
#include <algorithm>

namespace ambrel {

FillHistogram::FillHistogram(const FillBook* book, QWidget* parent) : QWidget(parent), m_book(book)
{
    setMinimumSize(200, 120);
    // Tells Qt not to clear the background first, so paintEvent() must cover the whole widget,
    // even when it returns early.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void FillHistogram::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QFontMetrics fm(font());
    // Room on the left for the counts and the vertical axis's name.
    const QRect plot = rect().adjusted(fm.horizontalAdvance(QStringLiteral("000000")) + fm.height() + 10, 10,
                                       -16, -(fm.height() * 2 + 8));
    // Too small to draw in: the white ground is already there, and m_shown keeps the bars of the
    // last full paint.
    if (plot.width() < 10 || plot.height() < 10)
        return;
    const qint32 target = m_book->latestTarget();
    // A plot 600 pixels wide asks for 600 / 12 = 50 bars; the floor of 1 covers narrow plots.
    m_shown = m_book->histogram(std::max(1, plot.width() / 12), target);
    const Histogram& h = m_shown;
    const double x0 = h.from, x1 = h.from + h.width * double(h.counts.size());
    // At least 1, so that yAt() does not divide by zero when the counts are all 0. The histogram
    // must have one bar or more, as the result of max_element is dereferenced.
    const qint64 top = std::max<qint64>(1, *std::max_element(h.counts.begin(), h.counts.end()));
    auto xAt = [&](double v) { return plot.left() + (v - x0) / (x1 - x0) * plot.width(); };
    auto yAt = [&](double c) { return plot.bottom() - c / double(top) * plot.height(); };

    // The tolerance band.
    const double tol = double(m_book->tolerance());
    // Cut to the range shown: with a tolerance of 10 and bars from -5 to 30, the shading runs from
    // -5 to 10.
    p.fillRect(
        QRectF(QPointF(xAt(std::max(x0, -tol)), plot.top()), QPointF(xAt(std::min(x1, tol)), plot.bottom())),
        QColor(220, 245, 220));
    const std::vector<double> countTicks = niceTicks(0, double(top), std::max(2, plot.height() / 30), 1.0);
    p.setPen(QColor(225, 225, 225));
    for (double t : countTicks)
        p.drawLine(QPointF(plot.left(), yAt(t)), QPointF(plot.right(), yAt(t)));
    // The bars.
    for (size_t i = 0; i < h.counts.size(); ++i) {
        if (!h.counts[i])
            continue;
        // The left edge of bar i. One pixel is taken off at either side, which leaves a gap of two
        // between neighbours.
        const double a = h.from + h.width * double(i);
        p.fillRect(QRectF(QPointF(xAt(a) + 1, yAt(double(h.counts[i]))),
                          QPointF(xAt(a + h.width) - 1, plot.bottom())),
                   QColor(0, 0, 255));
    }
    p.setPen(Qt::black);
    p.drawRect(plot.adjusted(0, 0, -1, -1));
    // Labels: counts on the left, grams below, the axis named under them.
    for (double t : countTicks) {
        const QString s = QString::number(qint64(t));
        p.drawText(QPointF(plot.left() - 6 - fm.horizontalAdvance(s), yAt(t) + fm.ascent() / 2.0), s);
    }
    for (double t : niceTicks(x0, x1, std::max(2, plot.width() / 70), 1.0)) {
        const QString s = QString::number(qint64(t));
        p.drawLine(QPointF(xAt(t), plot.bottom()), QPointF(xAt(t), plot.bottom() + 3));
        p.drawText(QPointF(xAt(t) - fm.horizontalAdvance(s) / 2.0, plot.bottom() + 4 + fm.ascent()), s);
    }
    // There may be no figures for this target yet; a null pointer then counts as no scored fills.
    const TargetFigures* figures = m_book->stats().forTarget(target);
    const qint64 scored = figures ? figures->count() : 0;
    const QString axis = scored == 0
                             ? QStringLiteral("deviation from the target, g: no scored fills yet, band ±%1 g")
                                   .arg(m_book->tolerance())
                             : QStringLiteral("deviation from the %1 g target, g: %2, band ±%3 g")
                                   .arg(target)
                                   .arg(scored == 1 ? QStringLiteral("1 scored fill")
                                                    : QStringLiteral("%1 scored fills").arg(scored))
                                   .arg(m_book->tolerance());
    // Under the plot, or from the left edge when wider than the plot.
    const QString shown = fm.elidedText(axis, Qt::ElideRight, width() - 8);
    // The inner max keeps the upper bound from falling below 4, since std::clamp needs its bounds
    // in order. With a width of 400, a text of 380 and the plot's centre at 225, the text would
    // start at 35 but is moved to 400 - 4 - 380 = 16.
    const double left = std::clamp(plot.center().x() - fm.horizontalAdvance(shown) / 2.0, 4.0,
                                   std::max(4.0, double(width() - 4 - fm.horizontalAdvance(shown))));
    p.drawText(QPointF(left, height() - 4 - fm.descent()), shown);
    const QString counts = QStringLiteral("fills");
    p.save();
    // The origin goes half the text's length below the plot's centre; after the quarter turn the
    // text runs upwards from there and is centred on the axis.
    p.translate(4 + fm.ascent(), plot.center().y() + fm.horizontalAdvance(counts) / 2.0);
    p.rotate(-90);
    p.drawText(QPointF(0, 0), counts);
    p.restore();
}

} // namespace ambrel

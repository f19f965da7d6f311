/*
 * Puts one shift's times and figures into words, charts and a paged A4 report. The rows of
 * shiftFigureRows serve both the Shift pane and the report, so the two word a figure alike. For
 * the report, writeShiftPdf hands writePagedPdf a callback that draws the whole document for a
 * given page total and returns the pages it drew. That drawing moves one cursor, y, down the page
 * through rows, timeline, stop chart, stops and lots, and starts a new page when a block asks for
 * more room than is left. The charts take their text size from the painter's current font, so the
 * caller must set it first.
 */
#include "ShiftPdf.h"

#include "lot/PdfPages.h"

#include "ShiftFilesOutput.h"
#include "base/Errors.h"
#include "fill/FillReport.h"

#include <QDateTime>
#include <QPdfWriter>
#include <QRegularExpression>
#include <algorithm>

namespace ambrel {

namespace {

// One decimal is kept: 90000 ms gives "1.5 min", and a time under 3 s shows as "0.0 min".
QString minutes(qint64 ms) { return QString::number(double(ms) / 60000.0, 'f', 1) + QStringLiteral(" min"); }

// An amount with its currency when the product names one.
QString money(double amount, const QString& currency)
{
    // The currency follows after a space; without one the bare number stands, with no trailing
    // space.
    return QString::number(amount, 'f', 2) + (currency.isEmpty() ? QString() : u' ' + currency);
}

// Takes a ratio, not a percentage: 0.873 gives "87.3 %". An empty value reads "not given", which
// keeps a factor that could not be computed apart from a true 0.0 %.
QString percent(const std::optional<double>& v)
{
    return v ? QString::number(*v * 100.0, 'f', 1) + QStringLiteral(" %") : QStringLiteral("not given");
}

} // namespace

std::vector<std::pair<QString, QString>> shiftFigureRows(const ShiftTimes& t, const ShiftFigures& f,
                                                         bool learned, const std::optional<Product>& product)
{
    std::vector<std::pair<QString, QString>> rows;
    auto row = [&](const QString& name, const QString& value) { rows.emplace_back(name, value); };
    // The three texts go into one arg() call, which fills the places in a single pass; a shift
    // name that holds "%2" is then not taken for a place to fill.
    row(QStringLiteral("Shift"),
        QStringLiteral("%1, %2 to %3")
            .arg(t.period.name, isoLocalTime(t.period.beginMs), isoLocalTime(t.period.endMs)));
    row(QStringLiteral("Seen"), QStringLiteral("%1 to %2").arg(isoLocalTime(t.fromMs), isoLocalTime(t.toMs)));
    row(QStringLiteral("Planned time"),
        minutes(f.plannedMs) + QStringLiteral(" (the time seen, %1 of planned breaks out)")
                                   .arg(minutes(t.ms[size_t(LineState::Break)])));
    row(QStringLiteral("Run time"), minutes(f.runMs) + QStringLiteral(" (planned time minus stops)"));
    // Stays empty when no stop was counted, and the row below then leaves out the colon and the
    // list.
    QStringList byReason;
    for (const auto& [reason, ms] : stopsByReason(t))
        byReason << QStringLiteral("%1 %2").arg(reason, minutes(ms));
    row(QStringLiteral("Stop time"),
        minutes(f.stopMs) + QStringLiteral(" in %1 stop(s)").arg(t.stops.size()) +
            (byReason.isEmpty() ? QString() : QStringLiteral(": ") + byReason.join(QStringLiteral(", "))));
    // mttrMs is read on the strength of mtbfMs alone, so whoever fills the figures must set both
    // or neither.
    row(QStringLiteral("Between stops"),
        f.mtbfMs ? QStringLiteral("MTBF %1 (run time / stops), MTTR %2 (stop time / stops)")
                       .arg(minutes(*f.mtbfMs), minutes(*f.mttrMs))
                 : QStringLiteral("no stop"));
    QStringList states;
    // The state's number is also its index in t.ms, so LineStateCount must match the size of that
    // array.
    for (int s = 0; s < LineStateCount; ++s)
        states << QStringLiteral("%1 %2").arg(lineStateName(LineState(s)), minutes(t.ms[size_t(s)]));
    row(QStringLiteral("In the states"), states.join(QStringLiteral(", ")));
    row(QStringLiteral("Fills"), QStringLiteral("%1: %2 auto, %3 manual, %4 aborted")
                                     .arg(f.fills)
                                     .arg(t.autoFills)
                                     .arg(t.manualFills)
                                     .arg(t.abortedFills));
    // The pace against the rated one: units a minute of run time, and at the ideal cycle.
    if (f.runMs > 0)
        row(QStringLiteral("Units a minute"),
            QStringLiteral("%1 in the run time%2")
                .arg(double(t.autoFills + t.manualFills) * 60000.0 / double(f.runMs), 0, 'f', 2)
                .arg(f.idealCycleMs && *f.idealCycleMs > 0
                         ? QStringLiteral(", %1 at the ideal cycle")
                               .arg(60000.0 / double(*f.idealCycleMs), 0, 'f', 2)
                         : QString()));
    if (product)
        row(QStringLiteral("Product"), product->name);
    // The counts below depend on the product's limits and its price, so without a product one row
    // says why they are absent instead of showing zeros. An upper limit of 0 or less counts as
    // none.
    if (product) {
        row(QStringLiteral("Packages"),
            QStringLiteral(
                "%1 (auto fills that reached the limit): %2 below T1, %3 below T2, %4; %5 good of %6 "
                "judged")
                .arg(t.packages)
                .arg(t.belowT1)
                .arg(t.belowT2)
                .arg(product->upperLimit > 0 ? QStringLiteral("%1 above the upper limit").arg(t.aboveUpper)
                                             : QStringLiteral("no upper limit"))
                .arg(t.good)
                .arg(t.judged));
        // With a price, the cost is the weight times the price per kg: 3.25 kg at 4.00 gives
        // 13.00. A price of 0 or less reads as not set.
        const double kg = shiftGiveAwayKg(t, *product);
        row(QStringLiteral("Give-away"),
            QStringLiteral("%1 kg (the packages' net over Qn)%2")
                .arg(kg, 0, 'f', 3)
                .arg(product->pricePerKg > 0 ? QStringLiteral(", %1 at %2 a kg")
                                                   .arg(money(kg * product->pricePerKg, product->currency),
                                                        money(product->pricePerKg, product->currency))
                                             : QStringLiteral(", no price set")));
    } else {
        row(QStringLiteral("Packages"), QStringLiteral("not given: no product"));
    }
    // Failed lots are what remains: 5 lots with 3 passed give 2 failed. The cast of the list's
    // size keeps that subtraction signed.
    qint64 passed = 0;
    for (const ShiftLot& l : t.lots)
        passed += l.passed;
    row(QStringLiteral("Lots"), QStringLiteral("%1 closed: %2 passed, %3 failed")
                                    .arg(t.lots.size())
                                    .arg(passed)
                                    .arg(qint64(t.lots.size()) - passed));
    // The average is shown only after an acknowledgement, which also keeps the division from a
    // zero count: 45000 ms over 3 alarms gives 15 s.
    row(QStringLiteral("Alarms"),
        QStringLiteral("%1 raised, %2 acknowledged%3")
            .arg(t.alarmsRaised)
            .arg(t.alarmsAcknowledged)
            .arg(t.alarmsAcknowledged > 0
                     ? QStringLiteral(", %1 s to acknowledge on average")
                           .arg(double(t.acknowledgeMs) / 1000.0 / double(t.alarmsAcknowledged), 0, 'f', 0)
                     : QString()));
    // `learned` changes only the words on where the cycle came from; the value is the same field
    // either way, 2500 ms giving "2.500 s".
    row(QStringLiteral("Ideal cycle"),
        f.idealCycleMs
            ? QStringLiteral("%1 s, %2")
                  .arg(double(*f.idealCycleMs) / 1000.0, 0, 'f', 3)
                  .arg(learned ? QStringLiteral("learned: the fastest sustained rate of the shift (the "
                                                "shortest mean cycle over 20 fills in a row)")
                               : QStringLiteral("set for the product"))
            : QStringLiteral("not given"));
    row(QStringLiteral("Availability"),
        percent(f.availability) + QStringLiteral(" (run time / planned time)"));
    row(QStringLiteral("Performance"),
        percent(f.performance) + QStringLiteral(" (ideal cycle x fills / run time)"));
    row(QStringLiteral("Quality"), percent(f.quality) + QStringLiteral(" (good packages / fills judged)"));
    row(QStringLiteral("OEE"), percent(f.oee) + QStringLiteral(" (availability x performance x quality)"));
    // Says why a factor above reads "not given"; the row is left out when nothing is missing.
    if (!f.missing.isEmpty())
        row(QStringLiteral("Not given"), f.missing.join(QStringLiteral("; ")));
    return rows;
}

// The timeline's bands and its legend both take their colours from here, so they cannot drift
// apart. The switch has no default, which lets a compiler that checks enumerators point out a
// state added without a colour; such a state would be drawn black.
QColor lineStateColour(LineState state)
{
    switch (state) {
    case LineState::Filling: return QColor(40, 160, 60);
    case LineState::Ready: return QColor(150, 210, 150);
    case LineState::Menu: return QColor(80, 130, 220);
    case LineState::Stopped: return QColor(220, 60, 50);
    case LineState::NoFrames: return QColor(120, 120, 120);
    case LineState::Break: return QColor(240, 200, 60);
    }
    return Qt::black;
}

// Draws in the painter's own units, for a screen or a PDF alike. The lower 2.5 text heights of the
// area are for the times and the legend, and the bar gets the rest, but at least one text height.
void drawShiftTimeline(QPainter& p, const QRectF& area, const ShiftTimes& t)
{
    // Measured for the painter's device, as the same font has far more units at the PDF's
    // resolution than on a screen.
    const QFontMetricsF fm(p.font(), p.device());
    const QRectF bar(area.left(), area.top(), area.width(),
                     std::max(area.height() - 2.5 * fm.height(), fm.height()));
    // At least 1 ms, so that a period without length does not divide by zero in xAt.
    const double span = double(std::max<qint64>(1, t.period.endMs - t.period.beginMs));
    // Linear over the planned period, not the time seen: in a shift from 06:00 to 14:00, 10:00
    // falls in the middle. Nothing is clamped, so the spans have to lie within the period.
    auto xAt = [&](qint64 ms) { return bar.left() + bar.width() * double(ms - t.period.beginMs) / span; };
    p.save();
    p.setPen(Qt::NoPen);
    p.fillRect(bar, QColor(235, 235, 235)); // the part of the shift not seen
    for (const StateSpan& s : t.spans) {
        // At least a hair's width, so that a short stop is not lost at any scale.
        const double a = xAt(s.fromMs), b = std::max(xAt(s.toMs), a + bar.width() / 2000.0);
        p.fillRect(QRectF(a, bar.top(), b - a, bar.height()), lineStateColour(s.state));
    }
    // The frame comes after the bands, which would cover it, and without a brush, which would
    // cover them. A pen of width 0 draws one device pixel wide at any scale.
    p.setPen(QPen(Qt::black, 0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(bar);
    // Text drawn at a point stands on its baseline, so this is the foot of the times, not their
    // top.
    const double y = bar.bottom() + fm.height() * 1.2;
    p.drawText(QPointF(bar.left(), y),
               QDateTime::fromMSecsSinceEpoch(t.period.beginMs).toString(QStringLiteral("HH:mm")));
    const QString end = QDateTime::fromMSecsSinceEpoch(t.period.endMs).toString(QStringLiteral("HH:mm"));
    p.drawText(QPointF(bar.right() - fm.horizontalAdvance(end), y), end);
    // The legend on a line of its own, under the times.
    const double legendY = y + fm.height() * 1.2;
    double x = bar.left();
    // Names all the states, also those the shift never had, so that the legend looks the same in
    // each report.
    for (int s = 0; s < LineStateCount; ++s) {
        const QString name = lineStateName(LineState(s));
        p.fillRect(QRectF(x, legendY - fm.ascent() * 0.8, fm.height() * 0.8, fm.ascent() * 0.8),
                   lineStateColour(LineState(s)));
        x += fm.height();
        p.drawText(QPointF(x, legendY), name);
        x += fm.horizontalAdvance(name) + fm.height();
    }
    p.restore();
}

// Two scales share the plot: bars are measured against the largest reason, the line against the
// total. Stops of 30, 15 and 5 min give bars of 100, 50 and 17 % of the height, and a line through
// 60, 90 and 100 %. This relies on stopsByReason giving the largest first.
void drawStopPareto(QPainter& p, const QRectF& area, const ShiftTimes& t)
{
    const auto reasons = stopsByReason(t);
    const QFontMetricsF fm(p.font(), p.device());
    p.save();
    p.setPen(QPen(Qt::black, 0));
    // Must come before the plot is laid out, since front() and the slot width need at least one
    // reason.
    if (reasons.empty()) {
        p.drawText(area, Qt::AlignCenter, QStringLiteral("no stops"));
        p.restore();
        return;
    }
    qint64 total = 0;
    for (const auto& r : reasons)
        total += r.second;
    // A sample text sets the room for the labels, kept free on both sides: minutes on the left,
    // "100 %" on the right.
    const double labelW = fm.horizontalAdvance(QStringLiteral("000.0 min"));
    const QRectF plot(area.left() + labelW, area.top() + fm.height() * 0.5, area.width() - 2 * labelW,
                      area.height() - fm.height() * 2.5);
    // The first reason is the largest and reaches the full height; the least value of 1 avoids
    // dividing by zero when all the stops have no length.
    const double top = double(std::max<qint64>(1, reasons.front().second));
    const double slot = plot.width() / double(reasons.size());
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());
    p.drawText(QRectF(area.left(), plot.top() - fm.height() / 2, labelW - 4, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, minutes(reasons.front().second));
    p.drawText(QRectF(plot.right() + 4, plot.top() - fm.height() / 2, labelW, fm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("100 %"));
    QPolygonF running;
    qint64 sum = 0;
    for (size_t i = 0; i < reasons.size(); ++i) {
        const double h = plot.height() * double(reasons[i].second) / top;
        // The bar takes the middle 70 % of its slot: with 4 reasons on a width of 800, slots are
        // 200 wide and bars 140.
        const QRectF bar(plot.left() + slot * double(i) + slot * 0.15, plot.bottom() - h, slot * 0.7, h);
        // Stops without a reason are grey, to stand apart from those explained.
        p.fillRect(bar, reasons[i].first == NotGiven ? QColor(170, 170, 170) : QColor(200, 80, 60));
        const QString label = reasons[i].first;
        // The name may wrap onto two lines under its slot, so it is shortened only beyond twice
        // the slot's width.
        p.drawText(QRectF(plot.left() + slot * double(i), plot.bottom() + 2, slot, fm.height() * 2),
                   Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                   fm.elidedText(label, Qt::ElideRight, slot * 2));
        // Added before the point is set, so each point includes its own bar and the last one ends
        // at 100 %.
        sum += reasons[i].second;
        running << QPointF(bar.center().x(),
                           plot.bottom() - plot.height() * double(sum) / double(std::max<qint64>(1, total)));
    }
    // Drawn after the loop, so that no later bar covers the line.
    p.setPen(QPen(QColor(30, 60, 160), 0));
    p.drawPolyline(running);
    for (const QPointF& pt : running)
        p.drawEllipse(pt, fm.height() / 6, fm.height() / 6);
    p.restore();
}

QString shiftId(const QString& machine, const ShiftTimes& t)
{
    const QString id = QStringLiteral("shift/%1/%2").arg(t.period.day.toString(Qt::ISODate), t.period.name);
    return machine.isEmpty() ? id : machine + u'/' + id;
}

QString shiftReportName(const ShiftTimes& t)
{
    // Only what a file name may safely hold from the shift's name.
    QString name = t.period.name;
    // A whole run of other characters becomes one underscore: "Früh / A" gives "Fr_h_A".
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]+")), QStringLiteral("_"));
    // Only the name is cut, to 40 characters; the start, to the second, stays whole and keeps
    // apart shifts whose names come out the same.
    return QStringLiteral("shift-%1-%2.pdf")
        .arg(QDateTime::fromMSecsSinceEpoch(t.period.beginMs).toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss")),
             name.left(40));
}

namespace {
// Returns the pages drawn; `total` (0: not known yet) goes in every page's footer.
int drawShiftPdf(QIODevice& device, const QString& machine, const ShiftTimes& t, const ShiftFigures& f,
                 bool learned, const std::optional<Product>& product, const QString& chainPosition, int total)
{
    QPdfWriter pdf(&device);
    // Page size and resolution are set before the painter begins, because the viewport, the font
    // metrics and so the whole layout follow from them.
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setResolution(1200);
    pdf.setTitle(
        QStringLiteral("Shift report: %1 %2").arg(t.period.name, t.period.day.toString(Qt::ISODate)));
    pdf.setCreator(QStringLiteral("Ambrel Data logger"));
    QPainter p;
    if (!p.begin(&pdf))
        throw IoError(QStringLiteral("Cannot draw the shift report"));
    const QRect page = p.viewport();
    const int margin = page.width() / 12;
    const QRect area = page.adjusted(margin, margin, -margin, -margin);
    PdfPages pages(pdf, p, area, QStringLiteral("Shift report %1").arg(shiftId(machine, t)), total);
    QFont title = p.font();
    title.setPointSizeF(16);
    title.setBold(true);
    QFont body = p.font();
    body.setPointSizeF(9);
    QFont heading = body;
    heading.setBold(true);
    p.setFont(title);
    // Metrics are taken for the PDF device; the screen's would be far too small at this
    // resolution.
    const int titleHeight = QFontMetrics(title, &pdf).height();
    p.drawText(area.topLeft() + QPoint(0, titleHeight),
               QStringLiteral("Shift report: %1, %2").arg(t.period.name, t.period.day.toString(Qt::ISODate)));
    p.setFont(body);
    const QFontMetrics fm(body, &pdf);
    // From here on y is the baseline of the next line of text, which is why boxes and charts below
    // start at y - fm.ascent().
    int y = area.top() + titleHeight * 2;
    // Call it before drawing, with the height about to be used. On a new page y goes one line
    // below the top, since text rises from its baseline.
    auto newPageIfBelow = [&](int needed) {
        if (y + needed <= area.bottom())
            return;
        pages.newPage();
        y = area.top() + fm.height();
    };
    const int valueLeft = area.left() + area.width() * 3 / 10;
    auto row = [&](const QString& name, const QString& value) {
        const QRect box(valueLeft, y - fm.ascent(), area.right() - valueLeft, fm.height() * 6);
        // Measures the wrapped value first, so that a row moves to the next page whole. Only the
        // width and the height carry over: y may change in the call below, so the drawing builds
        // its rectangle anew.
        const QRect used = p.boundingRect(box, Qt::TextWordWrap, value);
        newPageIfBelow(used.height());
        p.drawText(area.left(), y, name);
        p.drawText(QRect(valueLeft, y - fm.ascent(), box.width(), used.height()), Qt::TextWordWrap, value);
        // An empty value has no height of its own, as in the "none" rows, yet the name still needs
        // its line.
        y += std::max(fm.height(), used.height());
    };
    // Asks for four lines, more than the heading needs, so that it is not left alone at the foot
    // of a page. The body font must be set again, as the rows and both charts draw with the
    // current font.
    auto section = [&](const QString& text) {
        y += fm.height() / 2;
        newPageIfBelow(fm.height() * 4);
        p.setFont(heading);
        p.drawText(area.left(), y, text);
        p.setFont(body);
        y += fm.height() * 3 / 2;
    };
    row(QStringLiteral("Shift ID"), shiftId(machine, t));
    row(QStringLiteral("Machine"), machine.isEmpty() ? QStringLiteral("-") : machine);
    for (const auto& [name, value] : shiftFigureRows(t, f, learned, product))
        row(name, value);
    section(QStringLiteral("The line's states over the shift"));
    drawShiftTimeline(p, QRectF(area.left(), y - fm.ascent(), area.width(), fm.height() * 5), t);
    // Five line heights for the timeline and one as a gap.
    y += fm.height() * 6;
    section(QStringLiteral("Stop minutes by reason (bars) and their running share (line)"));
    // The chart is drawn in one piece, so its full quarter of the page area has to be free.
    newPageIfBelow(area.height() / 4);
    drawStopPareto(p, QRectF(area.left(), y - fm.ascent(), area.width(), area.height() / 4), t);
    y += area.height() / 4 + fm.height();
    section(QStringLiteral("Stops (no fill for longer than the stop time), in this shift"));
    if (t.stops.empty())
        row(QStringLiteral("none"), QString());
    // An end of 0 marks a stop still under way. The minutes are those lost in this shift, which
    // can be fewer than the stop lasted if it crosses a shift's bounds.
    for (const LineStop& s : t.stops)
        row(isoLocalTime(s.beginMs),
            QStringLiteral("%1 in this shift, %2%3")
                .arg(minutes(s.lostMs), s.reason,
                     s.endMs > 0 ? QStringLiteral(", ended %1").arg(isoLocalTime(s.endMs))
                                 : QStringLiteral(", still open")));
    section(QStringLiteral("Lots closed in the shift"));
    // Without a product the row gives that as the reason for having no lots.
    if (t.lots.empty())
        row(QStringLiteral("none"), product ? QString() : QStringLiteral("no product"));
    for (const ShiftLot& l : t.lots)
        row(isoLocalTime(l.firstMs), QStringLiteral("%1: %2 packages to %3, %4")
                                         .arg(l.id)
                                         .arg(l.packages)
                                         .arg(isoLocalTime(l.lastMs), l.verdict));
    y += fm.height();
    if (!chainPosition.isEmpty())
        row(QStringLiteral("Chain over the records"),
            chainPosition + QStringLiteral(" (ambrel-logger --verify checks every record saved before it)"));
    // The clock is read while drawing, so reports made at different times from the same figures
    // differ here.
    row(QStringLiteral("Made by"),
        QStringLiteral("Ambrel Data logger %1 on %2")
            .arg(QStringLiteral(AMBREL_VERSION), isoLocalTime(QDateTime::currentMSecsSinceEpoch())));
    y += fm.height();
    newPageIfBelow(fm.height());
    p.drawText(area.left(), y,
               QStringLiteral("Checked by: ______________________________    Date: ______________"));
    // The pages are ended while the painter is still active, as they were given it to draw with;
    // p.end() then completes the PDF.
    const int drawn = pages.end();
    p.end();
    return drawn;
}
} // namespace

// The callback holds its arguments by reference, so it may run only during this call. It draws the
// full report each time, and its page count must not depend on `total`, or the footers would name
// a wrong one.
void writeShiftPdf(QIODevice& device, const QString& machine, const ShiftTimes& t, const ShiftFigures& f,
                   bool learned, const std::optional<Product>& product, const QString& chainPosition)
{
    writePagedPdf(device, [&](QIODevice& to, int total) {
        return drawShiftPdf(to, machine, t, f, learned, product, chainPosition, total);
    });
}

} // namespace ambrel

/*
 * Turns lot verdicts into text, CSV, and a PDF page with a control chart. The judging is done
 * elsewhere: the code here formats finished figures, and for a lot under way it takes a fresh
 * verdict and asks for target advice. The short verdict text is shared by the status lines, the
 * table of figures and the PDF heading, so they agree. Both PDF writers go through one drawing
 * routine, which prints the table and then calls the chart drawing, itself usable with any
 * painter.
 */
#include "LotReport.h"

#include "base/Errors.h"
#include "fill/FillReport.h"

#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

QString num(double v, int decimals = 1) { return QString::number(v, 'f', decimals); }
QString yesNo(bool v) { return v ? QStringLiteral("pass") : QStringLiteral("fail"); }

} // namespace

// An empty lot is answered first, because all three of its rules are false and it would otherwise
// be blamed for low packages it never had. Otherwise each failed rule is named, as in "FAIL (mean
// below Qn; a package below T2)".
QString lotVerdictText(const LotVerdict& v)
{
    if (v.packages == 0)
        return QStringLiteral("FAIL (no packages)");
    if (v.pass)
        return QStringLiteral("PASS");
    QStringList failed;
    if (!v.meanRule)
        failed << QStringLiteral("mean below Qn");
    if (!v.t1Rule)
        failed << QStringLiteral("more than 2.5 % below T1");
    if (!v.t2Rule)
        failed << QStringLiteral("a package below T2");
    return QStringLiteral("FAIL (%1)").arg(failed.join(QStringLiteral("; ")));
}

// The 32 names stand in the order in which lotCsvLine() writes its cells; a column added to one
// must be added at the same place in the other.
QByteArray lotCsvHeader()
{
    return "PRODUCT,UNIT,NOMINAL,TNE,T1,T2,TARGET G,FIRST,LAST,CLOSED BY,PACKAGES,NOT "
           "COUNTED,MEAN,SD,MIN,MAX,"
           "BELOW T1,BELOW T1 %,BELOW T2,MEAN RULE,T1 RULE,T2 RULE,VERDICT,REFERENCE CRITERION,REFERENCE "
           "TEST,"
           "GIVE-AWAY,GIVE-AWAY %,GIVE-AWAY KG,GIVE-AWAY KG/H,GIVE-AWAY MONEY,CPK,CP\r\n";
}

QString csvTextCell(const QString& text)
{
    QString cell = text;
    // A spreadsheet takes a cell that begins so for a formula (=1+2 shows 3,
    // =HYPERLINK(...) becomes a live link): text stays text.
    if (!cell.isEmpty() && QStringLiteral("=+-@\t\r").contains(cell.front()))
        cell.prepend(u'\'');
    // Quoting comes after the apostrophe, so that the apostrophe ends up inside the quotes: =1,2
    // becomes '=1,2 and then "'=1,2". Quotes within the text are doubled, which is how CSV tells
    // them from the closing one.
    if (cell.contains(u',') || cell.contains(u'"') || cell.contains(u'\r') || cell.contains(u'\n'))
        cell = u'"' + cell.replace(u'"', QStringLiteral("\"\"")) + u'"';
    return cell;
}

// A figure that does not apply, such as the reference test of a single package or a Cpk on too
// few, leaves its cell empty but keeps its comma, so later columns do not shift. Numbers are
// written with a decimal point whatever the locale, so a decimal comma cannot split a cell.
QByteArray lotCsvLine(const LotVerdict& v)
{
    QStringList c;
    c << csvTextCell(v.product) << v.unit << num(v.limits.nominal) << num(v.limits.tne) << num(v.limits.t1)
      << num(v.limits.t2) << QString::number(v.target) << isoLocalTime(v.firstMs) << isoLocalTime(v.lastMs)
      << v.closedBy << QString::number(v.packages) << QString::number(v.others) << num(v.mean, 2)
      << num(v.sd, 2) << num(v.min) << num(v.max) << QString::number(v.belowT1)
      << num(100 * v.shareBelowT1, 2) << QString::number(v.belowT2) << yesNo(v.meanRule) << yesNo(v.t1Rule)
      << yesNo(v.t2Rule) << (v.pass ? "PASS" : "FAIL") << num(v.referenceCriterion, 2)
      << (v.packages >= 2 ? yesNo(v.referencePass) : QString()) << num(v.giveAway, 2)
      << num(v.giveAwayPercent, 2) << num(v.giveAwayKg, 3) << num(v.giveAwayKgPerHour, 3)
      << num(v.giveAwayMoney, 2) << (v.capabilityShown ? num(v.cpk, 2) : QString())
      << (v.capabilityShown && v.cp > 0 ? num(v.cp, 2) : QString());
    return c.join(u',').toUtf8() + "\r\n";
}

// The product line is printed even when book is null or has no packages yet, which is why the
// limits are worked out from the product and not taken from the book.
QStringList lotUnderWayLines(const Product& p, const LotBook* book, const FillStats& fills)
{
    QuantityLimits limits;
    quantityLimits(p.nominal, limits);
    QStringList lines;
    lines << QStringLiteral("Product %1: Qn %2 %3, TNE %4, T1 %5, T2 %6")
                 .arg(p.name)
                 .arg(p.nominal)
                 .arg(p.unit())
                 .arg(limits.tne)
                 .arg(limits.t1)
                 .arg(limits.t2);
    const LotAccumulator* lot = book ? book->current() : nullptr;
    if (!lot || lot->packages() == 0) {
        lines << QStringLiteral("No lot under way");
        return lines;
    }
    // This is a snapshot: the lot stays open and goes on counting.
    const LotVerdict v = lot->verdict(QStringLiteral("under way"));
    lines << QStringLiteral("Lot under way: %1 packages, mean %2, sd %3, below T1 %4 (%5 %), below T2 %6: %7")
                 .arg(v.packages)
                 .arg(num(v.mean, 2), num(v.sd, 2))
                 .arg(v.belowT1)
                 .arg(num(100 * v.shareBelowT1, 2))
                 .arg(v.belowT2)
                 .arg(lotVerdictText(v));
    lines << QStringLiteral("Give-away: %1 %2 a package (%3 %), %4 kg/h")
                 .arg(num(v.giveAway, 2), p.unit(), num(v.giveAwayPercent, 2), num(v.giveAwayKgPerHour, 3));
    if (v.capabilityShown)
        lines << QStringLiteral("Cpk against T1: %1 (on %2 packages)").arg(num(v.cpk, 2)).arg(v.packages);
    // The advice uses the deviations of fills made at this lot's target, since fills at another
    // target may overshoot differently.
    if (const TargetFigures* f = fills.forTarget(lot->target())) {
        // adviseTarget() gives nothing for fewer than two packages, so a lot with one is passed as
        // two and can still get advice.
        const TargetAdvice advice =
            adviseTarget(p, limits, lot->target(), f->deviation.mean(), f->deviation.stddev(),
                         std::max<qint64>(v.packages, 2), fills.fillsPerHour());
        // The sign goes into the word and the number is printed without it: a saving of -0.4 reads
        // "needs 0.400 kg/h".
        if (advice.known)
            lines << QStringLiteral(
                         "Target advice: %1 g (now %2 g): %3 %4 kg/h; advice only, nothing is sent")
                         .arg(advice.target)
                         .arg(lot->target())
                         .arg(advice.savingKgPerHour >= 0 ? QStringLiteral("saves") : QStringLiteral("needs"))
                         .arg(num(std::abs(advice.savingKgPerHour), 3));
    }
    return lines;
}

QString closedLotLine(const LotVerdict& lot)
{
    // Each arg() call fills the lowest numbers left: the first takes %1 to %4, the second %5, the
    // third %6 to %8. Strings passed in one call are put in together, so a percent sign in one is
    // not taken for a place to fill.
    return QStringLiteral("%1  %2 to %3, closed by %4: %5 packages, mean %6 %7, give-away %8 kg")
        .arg(lotVerdictText(lot), isoLocalTime(lot.firstMs), isoLocalTime(lot.lastMs), lot.closedBy)
        .arg(lot.packages)
        .arg(num(lot.mean, 2), lot.unit, num(lot.giveAwayKg, 3));
}

// Returns names and finished values in print order, so whoever shows them needs no knowledge of
// units or decimals. The money and capability rows are left out when there is nothing to show, so
// a row must be found by its name and not by its position.
std::vector<std::pair<QString, QString>> lotFigures(const LotVerdict& v)
{
    // The space is part of the suffix, so values are joined to it directly.
    const QString u = QStringLiteral(" ") + v.unit;
    std::vector<std::pair<QString, QString>> t;
    auto put = [&t](const QString& name, const QString& value) { t.emplace_back(name, value); };
    put(QStringLiteral("Product"), v.product);
    put(QStringLiteral("Nominal quantity Qn"), num(v.limits.nominal) + u);
    put(QStringLiteral("Tolerable negative error"), num(v.limits.tne) + u);
    put(QStringLiteral("T1 = Qn - TNE"), num(v.limits.t1) + u);
    put(QStringLiteral("T2 = Qn - 2 TNE"), num(v.limits.t2) + u);
    put(QStringLiteral("Machine target"), QString::number(v.target) + QStringLiteral(" g"));
    put(QStringLiteral("Period"), isoLocalTime(v.firstMs) + QStringLiteral(" to ") + isoLocalTime(v.lastMs));
    put(QStringLiteral("Closed by"), v.closedBy);
    put(QStringLiteral("Packages (reached the limit)"), QString::number(v.packages));
    put(QStringLiteral("Other fills, not counted"), QString::number(v.others));
    put(QStringLiteral("Mean"), num(v.mean, 2) + u);
    put(QStringLiteral("Standard deviation"), num(v.sd, 2) + u);
    put(QStringLiteral("Min / max"), num(v.min) + QStringLiteral(" / ") + num(v.max) + u);
    put(QStringLiteral("Below T1"),
        QStringLiteral("%1 (%2 %)").arg(v.belowT1).arg(num(100 * v.shareBelowT1, 2)));
    put(QStringLiteral("Below T2"), QString::number(v.belowT2));
    put(QStringLiteral("Rule 1: mean at least Qn"), yesNo(v.meanRule));
    put(QStringLiteral("Rule 2: at most 2.5 % below T1"), yesNo(v.t1Rule));
    put(QStringLiteral("Rule 3: none below T2"), yesNo(v.t2Rule));
    put(QStringLiteral("Verdict"), lotVerdictText(v));
    // One package has no spread to test with, so a dash stands in place of the criterion of 0 that
    // the verdict then holds.
    put(QStringLiteral("Reference test: mean criterion"),
        v.packages >= 2
            ? QStringLiteral("%1%2, %3").arg(num(v.referenceCriterion, 2), u, yesNo(v.referencePass))
            : QStringLiteral("-"));
    put(QStringLiteral("Give-away per package"),
        QStringLiteral("%1%2 (%3 %)").arg(num(v.giveAway, 2), u, num(v.giveAwayPercent, 2)));
    put(QStringLiteral("Give-away, lot"), num(v.giveAwayKg, 3) + QStringLiteral(" kg"));
    put(QStringLiteral("Give-away per hour"), num(v.giveAwayKgPerHour, 3) + QStringLiteral(" kg/h"));
    if (v.giveAwayMoney != 0)
        put(QStringLiteral("Give-away, money"), num(v.giveAwayMoney, 2));
    if (v.capabilityShown)
        put(QStringLiteral("Capability Cpk against T1"),
            QStringLiteral("%1 (on %2 packages)").arg(num(v.cpk, 2)).arg(v.packages));
    return t;
}

// Drawing text in a PDF needs the fonts of a QGuiApplication; without reports the plain core
// application is enough. The application keeps a reference to argc, so argc and argv must outlive
// the object returned.
std::unique_ptr<QCoreApplication> headlessApplication(int& argc, char** argv, bool drawsReports)
{
    if (!drawsReports)
        return std::make_unique<QCoreApplication>(argc, argv);
    // Must be set before the application is constructed, because that is when Qt loads its
    // platform plugin. "offscreen" lets it start without a display, and a platform already chosen
    // in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QGuiApplication>(argc, argv);
}

// Scales the chart to hold the limits, the points and, once known, the control limits, then draws
// from back to front: frame, limit lines, joining line, dots. It works in the painter's own units
// within the given area, so the same code serves any resolution.
void drawLotChart(QPainter& p, const QRectF& area, const QuantityLimits& limits, const ControlChart& chart)
{
    LotVerdict v;
    v.limits = limits;
    const std::vector<double>& pts = chart.points();
    // Starting from T2 and Qn keeps the limit lines in view even when there are no points or they
    // all lie close together.
    double lo = v.limits.t2, hi = v.limits.nominal;
    for (double x : pts) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    if (chart.known()) {
        lo = std::min(lo, chart.lower());
        hi = std::max(hi, chart.upper());
    }
    // At least 1 on each side, so that hi - lo is never 0 where yAt() divides by it. A range of
    // 470 to 510 gets 5 % of 40, which is 2, and becomes 468 to 512.
    const double pad = std::max(1.0, (hi - lo) * 0.05);
    lo -= pad;
    hi += pad;
    // The strip freed on the left, 8 % of the width, holds the names of the lines.
    const QRectF plot = area.adjusted(area.width() * 0.08, 0, 0, -area.height() * 0.06);
    // Painter coordinates grow downwards, so the height is taken off the bottom: lo lands on the
    // lower edge and hi on the upper.
    auto yAt = [&](double y) { return plot.bottom() - (y - lo) / (hi - lo) * plot.height(); };
    auto xAt = [&](size_t i) {
        // A single point goes in the middle, which also avoids dividing by 0. Of five points,
        // index 2 gives 2 / 4 and lands there too.
        return plot.left() + (pts.size() > 1 ? double(i) / double(pts.size() - 1) : 0.5) * plot.width();
    };
    p.setPen(QPen(Qt::black, 0));
    p.drawRect(plot);
    auto line = [&](double y, const QColor& colour, const QString& name) {
        p.setPen(QPen(colour, 0, Qt::DashLine));
        p.drawLine(QPointF(plot.left(), yAt(y)), QPointF(plot.right(), yAt(y)));
        p.setPen(colour);
        const double h = p.fontMetrics().height();
        // The box reaches one text height above and below the line, so centring in it puts the
        // name level with the line. It ends half a text height short of the frame.
        p.drawText(QRectF(area.left(), yAt(y) - h, plot.left() - area.left() - h / 2, 2 * h),
                   Qt::AlignRight | Qt::AlignVCenter, name);
    };
    line(v.limits.nominal, QColor(0, 128, 0), QStringLiteral("Qn"));
    line(v.limits.t1, QColor(230, 120, 0), QStringLiteral("T1"));
    line(v.limits.t2, QColor(200, 0, 0), QStringLiteral("T2"));
    if (chart.known()) {
        line(chart.centre(), QColor(80, 80, 80), QStringLiteral("CL"));
        line(chart.upper(), QColor(120, 120, 120), QStringLiteral("UCL"));
        line(chart.lower(), QColor(120, 120, 120), QStringLiteral("LCL"));
    }
    p.setPen(QPen(QColor(0, 0, 200), 0));
    for (size_t i = 1; i < pts.size(); ++i)
        p.drawLine(QPointF(xAt(i - 1), yAt(pts[i - 1])), QPointF(xAt(i), yAt(pts[i])));
    // The dots grow with the chart: a width of 4000 gives a radius of 10, doubled to 20 for a
    // broken rule, so such a point stands out without colour too. Small charts keep at least 1.5.
    const double r = std::max(1.5, area.width() / 400);
    for (size_t i = 0; i < pts.size(); ++i) {
        // broken() is read by the index of the point, so it must hold an entry for each one.
        const bool broken = chart.broken()[i] != 0;
        p.setBrush(broken ? QColor(220, 0, 0) : QColor(0, 0, 200));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(xAt(i), yAt(pts[i])), broken ? 2 * r : r, broken ? 2 * r : r);
    }
    // Otherwise shapes the caller draws next would be filled in the colour of the last dot.
    p.setBrush(Qt::NoBrush);
}

namespace {
// Declared ahead because both writers below call it before its definition.
void drawLotReport(QPdfWriter& pdf, const QString& fileName, const QString& machine, const LotVerdict& v);
} // namespace

void writeLotPdf(const QString& fileName, const QString& machine, const LotVerdict& v)
{
    QPdfWriter pdf(fileName);
    drawLotReport(pdf, fileName, machine, v);
}

void writeLotPdf(QIODevice& device, const QString& machine, const LotVerdict& v)
{
    QPdfWriter pdf(&device);
    // A device has no file name to report, so this text takes its place in the error message.
    drawLotReport(pdf, QStringLiteral("a lot report"), machine, v);
}

namespace {
// Lays out one A4 page from top to bottom, with y as the position of the next line; each block
// moves it on by font heights, so changing a font size shifts all that follows.
void drawLotReport(QPdfWriter& pdf, const QString& fileName, const QString& machine, const LotVerdict& v)
{
    pdf.setPageSize(QPageSize(QPageSize::A4));
    // Set before painting begins, because the page size in pixels, the margins and the font
    // heights below all follow from it.
    pdf.setResolution(1200);
    pdf.setTitle(QStringLiteral("Lot report: %1").arg(v.product));
    pdf.setCreator(QStringLiteral("Ambrel Data logger"));
    QPainter p;
    // Fails when the output cannot be opened; throwing here keeps a missing report from passing as
    // written.
    if (!p.begin(&pdf))
        throw IoError(QStringLiteral("Cannot write \"%1\"").arg(fileName));
    const QRect page = p.viewport();
    const int margin = page.width() / 12;
    QRect area = page.adjusted(margin, margin, -margin, -margin);
    QFont title = p.font();
    title.setPointSizeF(16);
    title.setBold(true);
    QFont body = p.font();
    body.setPointSizeF(9);
    p.setFont(title);
    // Measured for the PDF and not the screen: at 1200 dots per inch, screen metrics would give
    // far too small a height and the lines would overlap.
    const int titleHeight = QFontMetrics(title, &pdf).height();
    // The point given to drawText() is the baseline, so the first line starts one text height down
    // to stay inside the margin.
    p.drawText(area.topLeft() + QPoint(0, titleHeight), QStringLiteral("Lot report: %1").arg(v.product));
    p.drawText(area.topLeft() + QPoint(0, titleHeight * 2), lotVerdictText(v));
    p.setFont(body);
    const QFontMetrics fm(body, &pdf);
    int y = area.top() + titleHeight * 3;
    p.drawText(area.left(), y,
               QStringLiteral("Machine: %1").arg(machine.isEmpty() ? QStringLiteral("-") : machine));
    y += fm.height() * 2;
    for (const auto& [name, value] : lotFigures(v)) {
        p.drawText(area.left(), y, name);
        p.drawText(area.left() + area.width() / 2, y, value);
        y += fm.height();
    }
    y += fm.height();
    p.drawText(
        area.left(), y,
        v.chart.subgroup() == 1
            ? QStringLiteral("Control chart (individuals): the packages in order; red: a Western Electric "
                             "rule broken")
            : QStringLiteral("Control chart (X-bar and R): the means of subgroups of packages in order; "
                             "red: a Western Electric rule broken"));
    y += fm.height() / 2;
    // The chart takes what the table leaves, but never less than a quarter of the printable
    // height, so a long table cannot squeeze it flat.
    drawLotChart(p, QRectF(area.left(), y, area.width(), std::max(area.bottom() - y, area.height() / 4)),
                 v.limits, v.chart);
    p.end();
}
} // namespace

} // namespace ambrel

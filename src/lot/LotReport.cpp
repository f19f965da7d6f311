/*
 * Turns the figures of a lot into text lines, a CSV row and a PDF report. The small text functions
 * serve several of these, so that the rule set, the sampling plan and the lot ID read alike in the
 * CSV and the PDF. For a PDF, writeLotPdf() hands writePagedPdf() a callback that runs
 * drawLotReport(): rows from lotFigures(), then the control chart by drawLotChart(), then the
 * packages below T1 on further pages. Within a page, one running y position is passed from step to
 * step, so their order is the layout.
 */
#include "LotReport.h"

#include "base/Errors.h"
#include "fill/FillReport.h"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QPageSize>

#include "lot/PdfPages.h"
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrel {

namespace {

// Fixed decimals with a point whatever the system's language, so that a number cannot split a CSV
// cell by a decimal comma.
QString num(double v, int decimals = 1) { return QString::number(v, 'f', decimals); }
QString yesNo(bool v) { return v ? QStringLiteral("pass") : QStringLiteral("fail"); }

} // namespace

QString lotVerdictText(const LotVerdict& v)
{
    // Comes before the pass flag: a lot without packages fails whatever its rules say.
    if (v.packages == 0)
        return QStringLiteral("FAIL (no packages)");
    if (v.pass)
        return QStringLiteral("PASS");
    QStringList failed;
    // Several rules can fail at once and each is named, as in "FAIL (mean below Qn; a package
    // below T2)".
    if (!v.meanRule)
        failed << QStringLiteral("mean below Qn");
    if (!v.t1Rule)
        failed << QStringLiteral("more than 2.5 % below T1");
    if (!v.t2Rule)
        failed << QStringLiteral("a package below T2");
    return QStringLiteral("FAIL (%1)").arg(failed.join(QStringLiteral("; ")));
}

QString lotId(const QString& machine, const LotVerdict& lot)
{
    // In UTC, so that the ID does not depend on the computer's time zone, and the hour repeated
    // when the clocks go back does not give the same ID twice.
    const QString start = QDateTime::fromMSecsSinceEpoch(lot.firstMs, Qt::UTC).toString(Qt::ISODateWithMs);
    return machine.isEmpty() ? QStringLiteral("lot/") + start : machine + QStringLiteral("/lot/") + start;
}

QString lotReportName(const LotVerdict& lot)
{
    // Local time, with dashes in place of colons, which Windows does not allow in file names. The
    // milliseconds keep apart lots begun within one second.
    return QStringLiteral("lot-%1.pdf")
        .arg(QDateTime::fromMSecsSinceEpoch(lot.firstMs).toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss-zzz")));
}

// The columns stand in the order in which lotCsvLine() adds its cells; a column added here needs
// its cell at the same place there.
QByteArray lotCsvHeader()
{
    return "LOT ID,MACHINE,PRODUCT,UNIT,DENSITY G/ML,NOMINAL,TNE,T1,T2,TARGET G,FIRST,LAST,CLOSED "
           "BY,PACKAGES,"
           "NOT COUNTED,NOT COUNTED MANUAL,NOT COUNTED STOPPED,NOT COUNTED ABORTED,NOT COUNTED CUT SHORT,"
           "NOT COUNTED NOT WEIGHED,CONTAINERS NOT SEEN,MEAN,SD,MIN,MAX,BELOW T1,BELOW T1 %,BELOW T2,MEAN "
           "RULE,"
           "T1 RULE,T2 RULE,VERDICT,REFERENCE SAMPLE,REFERENCE K,REFERENCE CRITERION,REFERENCE TEST,"
           "REJECT CHANCE T1 %,REJECT CHANCE MEAN %,REJECT CHANCE T2 %,REJECT CHANCE %,GIVE-AWAY,GIVE-AWAY %,"
           "GIVE-AWAY KG,GIVE-AWAY KG/H,GIVE-AWAY MONEY,CPK,CP,PPK,PP,RULE SET,SAMPLING PLAN,CURRENCY\r\n";
}

QString csvTextCell(const QString& text)
{
    QString cell = text;
    // A spreadsheet takes a cell that begins so for a formula (=1+2 shows 3,
    // =HYPERLINK(...) becomes a live link): text stays text.
    if (!cell.isEmpty() && QStringLiteral("=+-@\t\r").contains(cell.front()))
        cell.prepend(u'\'');
    // Quoting comes after the apostrophe, so that the apostrophe lands inside the quotes: =1,2
    // becomes "'=1,2". A quote inside the text is doubled, as CSV asks: a"b becomes "a""b".
    if (cell.contains(u',') || cell.contains(u'"') || cell.contains(u'\r') || cell.contains(u'\n'))
        cell = u'"' + cell.replace(u'"', QStringLiteral("\"\"")) + u'"';
    return cell;
}

QByteArray lotCsvLine(const QString& machine, const LotVerdict& v)
{
    // Lots without a reference test, or without a known reject chance, get empty cells: a 0 there
    // would read as a result.
    const bool sampled = v.reference.sampled;
    const bool chance = v.rejectChance.known;
    QStringList c;
    // The cells follow the header's order. Density is given for products in ml and left empty for
    // the others. Shares and chances are fractions, shown times 100: 0.025 below T1 prints as
    // 2.50. Cp and Pp stay empty unless above zero, even where Cpk and Ppk are shown.
    c << csvTextCell(lotId(machine, v)) << csvTextCell(machine) << csvTextCell(v.product) << v.unit
      << (v.unit == QLatin1String("ml") ? QString::number(v.density, 'g', 9) : QString())
      << num(v.limits.nominal) << num(v.limits.tne) << num(v.limits.t1) << num(v.limits.t2)
      << QString::number(v.target) << isoLocalTime(v.firstMs) << isoLocalTime(v.lastMs) << v.closedBy
      << QString::number(v.packages) << QString::number(v.others) << QString::number(v.othersManual)
      << QString::number(v.othersStopped) << QString::number(v.othersAborted) << QString::number(v.othersCut)
      << QString::number(v.othersNotWeighed) << QString::number(v.containersNotSeen) << num(v.mean, 2)
      << num(v.sd, 2) << num(v.min) << num(v.max) << QString::number(v.belowT1)
      << num(100 * v.shareBelowT1, 2) << QString::number(v.belowT2) << yesNo(v.meanRule) << yesNo(v.t1Rule)
      << yesNo(v.t2Rule) << (v.pass ? "PASS" : "FAIL")
      << (sampled ? QString::number(v.reference.meanSample) : QString())
      << (sampled ? QString::number(v.reference.k, 'f', 3) : QString())
      << (sampled ? num(v.referenceCriterion, 2) : QString())
      << (sampled ? yesNo(v.referencePass) : QString())
      << (chance ? num(100 * v.rejectChance.belowT1, 3) : QString())
      << (chance ? num(100 * v.rejectChance.mean, 2) : QString())
      << (chance ? num(100 * v.rejectChance.belowT2, 2) : QString())
      << (chance ? num(100 * v.rejectChance.either, 2) : QString()) << num(v.giveAway, 2)
      << num(v.giveAwayPercent, 2) << num(v.giveAwayKg, 3) << num(v.giveAwayKgPerHour, 3)
      << num(v.giveAwayMoney, 2) << (v.capabilityShown ? num(v.cpk, 2) : QString())
      << (v.capabilityShown && v.cp > 0 ? num(v.cp, 2) : QString())
      << (v.capabilityShown ? num(v.ppk, 2) : QString())
      << (v.capabilityShown && v.pp > 0 ? num(v.pp, 2) : QString()) << csvTextCell(lotRuleSetText())
      << csvTextCell(samplingPlanText(v.reference)) << v.currency;
    return c.join(u',').toUtf8() + "\r\n";
}

QStringList lotUnderWayLines(const Product& p, const LotBook* book, const FillStats& fills)
{
    // Worked out from the product and not taken from the book, because `book` may be null and the
    // product line is shown all the same.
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
    // No book, no lot and a lot without packages all end in the same "No lot under way" line.
    const LotAccumulator* lot = book ? book->current() : nullptr;
    if (!lot || lot->packages() == 0) {
        lines << QStringLiteral("No lot under way");
        return lines;
    }
    // Asked of a const lot, so the figures so far can be shown after any fill while the lot stays
    // open and goes on counting.
    const LotVerdict v = lot->verdict(QStringLiteral("under way"), false);
    lines << QStringLiteral("Lot under way: %1, mean %2, sd %3, below T1 %4 (%5 %), below T2 %6: %7")
                 .arg(counted(v.packages, QStringLiteral("package"), QStringLiteral("packages")))
                 .arg(num(v.mean, 2), num(v.sd, 2))
                 .arg(v.belowT1)
                 .arg(num(100 * v.shareBelowT1, 2))
                 .arg(v.belowT2)
                 .arg(lotVerdictText(v));
    lines << QStringLiteral("Give-away: %1 %2 a package (%3 %), %4 kg/h")
                 .arg(num(v.giveAway, 2), p.unit(), num(v.giveAwayPercent, 2), num(v.giveAwayKgPerHour, 3));
    if (v.capabilityShown)
        lines << QStringLiteral("Cpk against T1: %1 (on %2 packages)").arg(num(v.cpk, 2)).arg(v.packages);
    const TargetAdvice advice = adviseFromLot(p, v, fills.fillsPerHour());
    // arg() fills the lowest number still left, not the next in the sentence: the packages, given
    // first, go to %1 in the middle of the text. A negative saving turns into the word "needs"
    // with a positive figure, so -0.5 reads "needs 0.500 kg/h".
    if (advice.known)
        lines << QStringLiteral(
                     "Target advice: %2 g (now %3 g), from the %1 packages of this lot: %4 %5 kg/h; "
                     "advice only, nothing is sent")
                     .arg(v.packages)
                     .arg(advice.target)
                     .arg(lot->target())
                     .arg(advice.savingKgPerHour >= 0 ? QStringLiteral("saves") : QStringLiteral("needs"))
                     .arg(num(std::abs(advice.savingKgPerHour), 3));
    else
        lines << QStringLiteral("Target advice: after %1 packages of this lot").arg(AdviceFrom);
    return lines;
}

namespace {
// Local time as the fill table shows it.
QString shownTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
} // namespace

QString closedLotLine(const LotVerdict& lot)
{
    return QStringLiteral("%1  %2 to %3, closed by %4: %5, mean %6 %7, give-away %8 kg")
        .arg(lotVerdictText(lot), shownTime(lot.firstMs), shownTime(lot.lastMs), lot.closedBy)
        .arg(counted(lot.packages, QStringLiteral("package"), QStringLiteral("packages")))
        .arg(num(lot.mean, 2), lot.unit, num(lot.giveAwayKg, 3));
}

QString lotRuleSetText()
{
    return QStringLiteral(
        "76/211/EEC average quantity: mean at least Qn; at most 2.5 % below T1; none below T2");
}

// Numbers in pairs belong to the first and the second sample: with accept1 at 2 and accept2 at 6
// the text says "accept 2/6".
QString samplingPlanText(const ReferencePlan& r)
{
    if (!r.sampled)
        return QStringLiteral("every package (under 100): the rules above are an inspector's test");
    // No comma: a cell of lots.csv read by a plain split stays one cell.
    return QStringLiteral("76/211/EEC annex II reference test: below T1 %1+%2 accept %3/%4 reject %5/%6; "
                          "none below T2; mean of %7 at least Qn - %8 s")
        .arg(r.first)
        .arg(r.second)
        .arg(r.accept1)
        .arg(r.accept2)
        .arg(r.reject1)
        .arg(r.reject2)
        .arg(r.meanSample)
        .arg(QString::number(r.k, 'f', 3));
}

QString rejectChanceText(const LotVerdict& v)
{
    const RejectChance& c = v.rejectChance;
    // Two reasons for having no figure: a lot that is sampled but whose chance is not known shows
    // a dash, while a lot that is not sampled refers to its verdict.
    if (!c.known)
        return v.reference.sampled ? QStringLiteral("-") : QStringLiteral("not sampled: the verdict itself");
    return QStringLiteral("%1 % (below T1: %2 %, exact; mean: %3 %; below T2: %4 %; estimated from %5 "
                          "samples drawn as an inspector draws them)")
        .arg(num(100 * c.either, 2), num(100 * c.belowT1, 3), num(100 * c.mean, 2), num(100 * c.belowT2, 2))
        .arg(c.trials);
}

// Returns pairs in a vector, not a map, because their order here is the order of the rows in the
// report. Rows that would say nothing, such as density for a product in grams, are left out.
std::vector<std::pair<QString, QString>> lotFigures(const LotVerdict& v, const QString& machine)
{
    // The unit with its space in front, so that it can be added straight to a number: "500.0 g".
    const QString u = QStringLiteral(" ") + v.unit;
    std::vector<std::pair<QString, QString>> t;
    auto put = [&t](const QString& name, const QString& value) { t.emplace_back(name, value); };
    put(QStringLiteral("Lot ID"), lotId(machine, v));
    put(QStringLiteral("Product"), v.product);
    put(QStringLiteral("Nominal quantity Qn"), num(v.limits.nominal) + u);
    if (v.unit == QLatin1String("ml"))
        put(QStringLiteral("Density"), QString::number(v.density, 'g', 9) + QStringLiteral(" g/ml"));
    put(QStringLiteral("Tolerable negative error"), num(v.limits.tne) + u);
    put(QStringLiteral("T1 = Qn - TNE"), num(v.limits.t1) + u);
    put(QStringLiteral("T2 = Qn - 2 TNE"), num(v.limits.t2) + u);
    put(QStringLiteral("Machine target"), QString::number(v.target) + QStringLiteral(" g"));
    put(QStringLiteral("Period"), isoLocalTime(v.firstMs) + QStringLiteral(" to ") + isoLocalTime(v.lastMs));
    put(QStringLiteral("Closed by"), v.closedBy);
    put(QStringLiteral("Packages (reached the limit)"), QString::number(v.packages));
    // The breakdown by reason appears when there is something to break down; otherwise the row is
    // a plain 0.
    put(QStringLiteral("Other fills, not counted"),
        v.others == 0 ? QStringLiteral("0")
                      : QStringLiteral("%1 (manual %2, stopped %3, aborted %4, cut short %5, not weighed %6)")
                            .arg(v.others)
                            .arg(v.othersManual)
                            .arg(v.othersStopped)
                            .arg(v.othersAborted)
                            .arg(v.othersCut)
                            .arg(v.othersNotWeighed));
    if (v.containersNotSeen > 0)
        put(QStringLiteral("Containers the lot never saw"),
            QStringLiteral("%1 (numbers %2)").arg(v.containersNotSeen).arg(v.containerGaps));
    put(QStringLiteral("Mean"), num(v.mean, 2) + u);
    put(QStringLiteral("Standard deviation"), num(v.sd, 2) + u);
    put(QStringLiteral("Min / max"), num(v.min) + QStringLiteral(" / ") + num(v.max) + u);
    put(QStringLiteral("Below T1"),
        QStringLiteral("%1 (%2 %)").arg(v.belowT1).arg(num(100 * v.shareBelowT1, 2)));
    put(QStringLiteral("Below T2"), QString::number(v.belowT2));
    put(QStringLiteral("Rule set"), lotRuleSetText());
    put(QStringLiteral("Rule 1: mean at least Qn"), yesNo(v.meanRule));
    put(QStringLiteral("Rule 2: at most 2.5 % below T1"), yesNo(v.t1Rule));
    put(QStringLiteral("Rule 3: none below T2"), yesNo(v.t2Rule));
    put(QStringLiteral("Verdict"), lotVerdictText(v));
    // The inspector's reference test for a lot of this size, said once.
    put(QStringLiteral("Sampling plan"), samplingPlanText(v.reference));
    // Here the mean is held against the reference test's own criterion, which can differ from rule
    // 1 above; so the row has a pass or fail of its own.
    if (v.reference.sampled)
        put(QStringLiteral("Mean against Qn - k s (the lot's s)"),
            QStringLiteral("%1%2, %3").arg(num(v.referenceCriterion, 2), u, yesNo(v.referencePass)));
    put(QStringLiteral("Chance an inspector rejects the lot"), rejectChanceText(v));
    put(QStringLiteral("Give-away per package"),
        QStringLiteral("%1%2 (%3 %)").arg(num(v.giveAway, 2), u, num(v.giveAwayPercent, 2)));
    put(QStringLiteral("Give-away, lot"), num(v.giveAwayKg, 3) + QStringLiteral(" kg"));
    put(QStringLiteral("Give-away per hour"), num(v.giveAwayKgPerHour, 3) + QStringLiteral(" kg/h"));
    // Compared with zero, not tested for being above it, so that a negative amount, from packages
    // under the nominal, is still shown.
    if (v.giveAwayMoney != 0)
        put(QStringLiteral("Give-away, money"),
            num(v.giveAwayMoney, 2) + (v.currency.isEmpty() ? QString() : u' ' + v.currency));
    if (v.capabilityShown)
        put(QStringLiteral("Capability against T1"),
            QStringLiteral(
                "Cpk %1 (sigma within %2%3, from moving ranges), Ppk %4 (overall sd), on %5 packages")
                .arg(num(v.cpk, 2), num(v.sigmaWithin, 2), u, num(v.ppk, 2))
                .arg(v.packages));
    return t;
}

// The caller's argc is taken by reference because Qt keeps using argc and argv: both must live as
// long as the application returned.
std::unique_ptr<QCoreApplication> headlessApplication(int& argc, char** argv, bool drawsReports)
{
    // Without reports the core application is enough, and no graphics platform has to be loaded.
    if (!drawsReports)
        return std::make_unique<QCoreApplication>(argc, argv);
    // Drawing text needs a QGuiApplication for its fonts, and that needs a platform; "offscreen"
    // works without a display. It must be set before the application is made, and a value the user
    // has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QGuiApplication>(argc, argv);
}

namespace {

// A reference line of a chart, drawn dashed and labelled at the right by drawSeries().
struct ChartLine {
    double value;
    QColor colour;
    // More than a label: a name that begins with "UCL", "LCL" or "CL" makes drawSeries() stretch
    // the scale to take in the line.
    QString name;
};

// The rules a point broke, as the chart marks them: "1", "2", "3", "4", "R", "E".
QString ruleMarks(quint8 broken)
{
    QString marks;
    // The table sets the order of the marks: a point beyond 3 sigma that also breaks the EWMA rule
    // shows "1E". The letters are explained in the caption drawLotReport() writes, so the two must
    // agree.
    const std::pair<quint8, char> names[] = {{RuleBeyond3Sigma, '1'}, {Rule2Of3Beyond2, '2'},
                                             {Rule4Of5Beyond1, '3'},  {Rule8OnOneSide, '4'},
                                             {RuleRangeBeyond, 'R'},  {RuleEwma, 'E'}};
    for (const auto& [bit, name] : names)
        if (broken & bit)
            marks += QLatin1Char(name);
    return marks;
}

// A numeric axis at the plot's left: five steps of 1, 2 or 5 times a power of ten.
void drawAxis(QPainter& p, const QRectF& area, const QRectF& plot, double lo, double hi)
{
    // Needs hi above lo, as the step comes from the logarithm of the range; drawSeries() widens an
    // empty range before it calls this.
    const double h = p.fontMetrics().height();
    auto yAt = [&](double y) { return plot.bottom() - (y - lo) / (hi - lo) * plot.height(); };
    // A fifth of the range, and the power of ten at or below it. For 498 to 506 that is 1.6 and 1.
    const double raw = (hi - lo) / 5, power = std::pow(10.0, std::floor(std::log10(raw)));
    // Rounds up to the next of 2, 5 or 10 times that power, so the step is larger than a fifth and
    // at most five marks fit: 1.6 gives 2, 3.4 gives 5, 7.4 gives 10.
    const double step = raw / power < 2 ? 2 * power : raw / power < 5 ? 5 * power : 10 * power;
    // Begins at the first multiple of the step inside the range, so the marks are round numbers:
    // from 497.3 with a step of 2, the first is 498.
    for (double t = std::ceil(lo / step) * step; t <= hi; t += step) {
        p.drawLine(QPointF(plot.left() - h / 4, yAt(t)), QPointF(plot.left(), yAt(t)));
        p.drawText(QRectF(area.left(), yAt(t) - h, plot.left() - area.left() - h / 3, 2 * h),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(t, 'f', step < 1 ? 1 : 0));
    }
}

// Points in order in a plot with a numeric axis, its reference lines (each
// named with its value at the right, a label that would cover another left
// out), optional zones of 1 and 2 sigma about a centre, and the points that
// broke a rule in red with the rules' marks. The scale is the data's and the
// control limits': a limit far off is named at the edge it lies beyond.
void drawSeries(QPainter& p, const QRectF& area, const std::vector<double>& pts,
                const std::vector<quint8>& broken, quint8 rulesShown, const std::vector<ChartLine>& lines,
                double centre, double sigma)
{
    // Starts the wrong way round, so that the first value met replaces both ends.
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
    for (double x : pts) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    // T1, T2 and Qn do not widen the scale when there are points: a far T2 would press the fills
    // into a flat line. Without points there is nothing else to scale by, so each line counts.
    for (const ChartLine& l : lines)
        if (l.name.startsWith(QLatin1String("UCL")) || l.name.startsWith(QLatin1String("LCL")) ||
            l.name.startsWith(QLatin1String("CL")) || pts.empty()) {
            lo = std::min(lo, l.value);
            hi = std::max(hi, l.value);
        }
    // Values that are all alike leave no height to divide by: 500 alone becomes 499 to 501.
    if (!(hi > lo)) {
        lo -= 1;
        hi += 1;
    }
    // Six per cent of air above and below keeps the outermost points off the frame: 499 to 501
    // becomes 498.88 to 501.12.
    const double pad = (hi - lo) * 0.06;
    lo -= pad;
    hi += pad;
    const double h = p.fontMetrics().height();
    // The margins are measured from sample texts in the current font: the axis numbers at the
    // left, the names and values of the lines at the right.
    const QRectF plot =
        area.adjusted(p.fontMetrics().horizontalAdvance(QStringLiteral("00000.0")) + h / 2, h / 2,
                      -p.fontMetrics().horizontalAdvance(QStringLiteral("UCL 0000.00")) - h / 2, -h / 2);
    auto yAt = [&](double y) { return plot.bottom() - (y - lo) / (hi - lo) * plot.height(); };
    // A single point stands in the middle; dividing by the number of points less one would divide
    // by zero.
    auto xAt = [&](size_t i) {
        return plot.left() + (pts.size() > 1 ? double(i) / double(pts.size() - 1) : 0.5) * plot.width();
    };
    // The 2 sigma band is painted first and the darker 1 sigma band over it; in the other order
    // the wide band would hide the narrow one. A sigma of 0 means no bands.
    if (sigma > 0)
        for (const auto& [k, shade] : {std::pair{2.0, 245}, {1.0, 232}}) {
            // Cut to the scale, so that a band does not spill out of the plot. One that lies
            // wholly outside ends with its top below its bottom and is skipped.
            const double top = std::min(hi, centre + k * sigma), bottom = std::max(lo, centre - k * sigma);
            if (top > bottom)
                p.fillRect(QRectF(QPointF(plot.left(), yAt(top)), QPointF(plot.right(), yAt(bottom))),
                           QColor(shade, shade, 255));
        }
    p.setPen(QPen(Qt::black, 0));
    // The frame comes after the bands, which would otherwise cover its edges.
    p.drawRect(plot);
    drawAxis(p, area, plot, lo, hi);
    std::vector<QRectF> labels;
    for (const ChartLine& l : lines) {
        const bool inside = l.value >= lo && l.value <= hi;
        // A value off the scale gets no line, just a label half a line inside the near edge, with
        // "^" or "v" for the side it lies on.
        const double y = inside ? yAt(l.value) : l.value > hi ? plot.top() + h / 2 : plot.bottom() - h / 2;
        if (inside) {
            p.setPen(QPen(l.colour, 0, Qt::DashLine));
            p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        }
        const QString text = QStringLiteral("%1 %2%3").arg(
            l.name, QString::number(l.value, 'f', 2),
            inside ? QString() : (l.value > hi ? QStringLiteral(" ^") : QStringLiteral(" v")));
        // A label that would cover another moves down beside its line, or is left out.
        QRectF box(plot.right() + h / 3, y - h / 2, area.right() - plot.right() - h / 3, h);
        // Tries up to three places, each a text line lower, against the labels already placed.
        // Lines earlier in the list therefore keep the better places.
        for (int tries = 0; tries < 3 && std::any_of(labels.begin(), labels.end(),
                                                     [&](const QRectF& r) { return r.intersects(box); });
             ++tries)
            box.translate(0, h);
        // Still covered after the moves: the label is dropped, while the dashed line, drawn above,
        // stays.
        if (std::any_of(labels.begin(), labels.end(), [&](const QRectF& r) { return r.intersects(box); }))
            continue;
        labels.push_back(box);
        p.setPen(l.colour);
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    p.setPen(QPen(QColor(0, 0, 200), 0));
    for (size_t i = 1; i < pts.size(); ++i)
        p.drawLine(QPointF(xAt(i - 1), yAt(pts[i - 1])), QPointF(xAt(i), yAt(pts[i])));
    // The dot grows with the chart's width, since a 1200 dpi page has far more units than a
    // screen; 1.5 is the least.
    const double r = std::max(1.5, area.width() / 400);
    for (size_t i = 0; i < pts.size(); ++i) {
        // The mask picks the rules that belong to this plot, as the means and the ranges share one
        // list of broken rules. A point past the end of that list counts as breaking none.
        const quint8 marks = i < broken.size() ? quint8(broken[i] & rulesShown) : 0;
        p.setBrush(marks ? QColor(220, 0, 0) : QColor(0, 0, 200));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(xAt(i), yAt(pts[i])), marks ? 2 * r : r, marks ? 2 * r : r);
        if (marks) {
            p.setPen(QColor(220, 0, 0));
            p.drawText(QPointF(xAt(i) + 2 * r, yAt(pts[i]) - 2 * r), ruleMarks(marks));
        }
    }
    // The brush must be put back to none: the next plot's frame is drawn with the painter's brush,
    // and a leftover colour would fill it.
    p.setBrush(Qt::NoBrush);
    p.setPen(Qt::black);
}

} // namespace

void drawLotChart(QPainter& p, const QRectF& area, const QuantityLimits& limits, const ControlChart& chart)
{
    std::vector<ChartLine> lines{{limits.nominal, QColor(0, 128, 0), QStringLiteral("Qn")},
                                 {limits.t1, QColor(230, 120, 0), QStringLiteral("T1")},
                                 {limits.t2, QColor(200, 0, 0), QStringLiteral("T2")}};
    // Put in front, not at the end, because labels are placed in list order: where they crowd, the
    // control limits keep theirs and Qn, T1 or T2 gives way.
    if (chart.known()) {
        lines.insert(lines.begin(), {{chart.upper(), QColor(90, 90, 90), QStringLiteral("UCL")},
                                     {chart.centre(), QColor(60, 60, 60), QStringLiteral("CL")},
                                     {chart.lower(), QColor(90, 90, 90), QStringLiteral("LCL")}});
    }
    // Single packages have no range within a subgroup, so the second plot needs subgroups of two
    // or more, known limits and at least one range.
    const bool ranges = chart.subgroup() > 1 && chart.known() && !chart.ranges().empty();
    // With ranges the height is shared out: 68 % for the means, a gap of 4 % and 28 % for the
    // ranges. Otherwise the means take it all.
    const QRectF means = ranges ? QRectF(area.left(), area.top(), area.width(), area.height() * 0.68) : area;
    // The complement shows the rules other than the range rule, which belongs to the lower plot.
    // The cast brings it back to a byte, as ~ works on an int. Without known limits sigma goes in
    // as 0 and no bands are drawn.
    drawSeries(p, means, chart.points(), chart.broken(), quint8(~RuleRangeBeyond), lines, chart.centre(),
               chart.known() ? chart.sigma() : 0);
    if (!ranges)
        return;
    // The R chart below: the subgroups' ranges against D3 and D4 times R-bar.
    const QRectF spread(area.left(), means.bottom() + area.height() * 0.04, area.width(),
                        area.height() * 0.28);
    // The reverse mask: a point here turns red for its range alone. The last two zeros turn the
    // sigma bands off.
    drawSeries(p, spread, chart.ranges(), chart.broken(), RuleRangeBeyond,
               {{chart.rangeUpper(), QColor(90, 90, 90), QStringLiteral("UCL R")},
                {chart.rangeCentre(), QColor(60, 60, 60), QStringLiteral("R-bar")},
                {chart.rangeLower(), QColor(90, 90, 90), QStringLiteral("LCL R")}},
               0, 0);
}

namespace {
// Returns the pages drawn; `total` (0: not known yet) goes in every page's footer.
int drawLotReport(QPdfWriter& pdf, const QString& fileName, const QString& machine, const LotVerdict& v,
                  int total);

} // namespace

void writeLotPdf(const QString& fileName, const QString& machine, const LotVerdict& v)
{
    // Truncated on opening, so a report of the same name is replaced.
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw IoError(QStringLiteral("Cannot write \"%1\"").arg(fileName));
    // The callback makes a new QPdfWriter at each call, so each call draws a whole document from
    // its first page, with whatever page total it is given.
    writePagedPdf(file, [&](QIODevice& to, int total) {
        QPdfWriter pdf(&to);
        return drawLotReport(pdf, fileName, machine, v, total);
    });
}

void writeLotPdf(QIODevice& device, const QString& machine, const LotVerdict& v)
{
    writePagedPdf(device, [&](QIODevice& to, int total) {
        QPdfWriter pdf(&to);
        // A device has no file name, so this text stands in its place in the error message.
        return drawLotReport(pdf, QStringLiteral("a lot report"), machine, v, total);
    });
}

namespace {
// The packages below T1 by container and time, a line each, on pages of
// their own after the report's first.
void drawBelowT1Pages(QPdfWriter& pdf, QPainter& p, PdfPages& pages, const QRect& area, const LotVerdict& v)
{
    // Measured for the PDF and not for the screen: at the writer's resolution the same font is
    // many times more units high, and the rows would fall on top of each other.
    const QFontMetrics fm(p.font(), &pdf);
    pages.newPage();
    p.setPen(Qt::black); // the chart left no pen
    // drawText() takes the baseline, so the first line starts one text height below the top edge;
    // at the top itself it would stick out above the area.
    int y = area.top() + fm.height();
    p.drawText(area.left(), y,
               QStringLiteral("Packages below T1 (%1 %2), to sort out: %3, of which below T2 (%4 %2): %5")
                   .arg(num(v.limits.t1), v.unit)
                   .arg(v.belowT1List.size())
                   .arg(num(v.limits.t2))
                   .arg(v.belowT2));
    y += fm.height() * 2;
    // Five columns, of which the time takes two: the captions and cells stand at 0, 1, 3 and 4.
    const int col = area.width() / 5;
    // A product declared in ml lists each package in ml too, as the limits are.
    const bool inMl = v.unit != QLatin1String("g");
    for (const auto& [x, caption] :
         {std::pair{0, QStringLiteral("Container")},
          {1, QStringLiteral("Filled (end)")},
          {3, inMl ? QStringLiteral("Net g (%1)").arg(v.unit) : QStringLiteral("Net g")},
          {4, QStringLiteral("Below T2")}})
        p.drawText(area.left() + x * col, y, caption);
    y += fm.height();
    for (const LotVerdict::Listed& l : v.belowT1List) {
        // Checked before the row is drawn, so that a row past the area's foot opens the next page
        // instead of running into the margin.
        if (y > area.bottom()) {
            pages.newPage();
            y = area.top() + fm.height();
        }
        p.drawText(area.left(), y, QString::number(l.container));
        p.drawText(area.left() + col, y, isoLocalTime(l.endMs));
        p.drawText(area.left() + 3 * col, y,
                   inMl ? QStringLiteral("%1 (%2)").arg(l.grams).arg(num(l.quantity))
                        : QString::number(l.grams));
        p.drawText(area.left() + 4 * col, y, l.belowT2 ? QStringLiteral("yes") : QString());
        y += fm.height();
    }
}

// The logs a lot rests on; a long list by its count and its ends, so that
// it keeps to its rows.
QString sourcesText(const QStringList& files)
{
    // Up to four names are written out; five files read "5 files, a.log to e.log". The ends are
    // the first and last read, as the list keeps that order.
    if (files.size() <= 4)
        return files.join(QStringLiteral(", "));
    return QStringLiteral("%1 files, %2 to %3").arg(files.size()).arg(files.front(), files.back());
}

int drawLotReport(QPdfWriter& pdf, const QString& fileName, const QString& machine, const LotVerdict& v,
                  int total)
{
    // Page size and resolution are set before the painter begins, because the viewport read below,
    // and with it the whole layout, is measured in their units.
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setResolution(1200);
    pdf.setTitle(QStringLiteral("Lot report: %1").arg(v.product));
    pdf.setCreator(QStringLiteral("Ambrel Data logger"));
    QPainter p;
    // begin() fails when the writer cannot open its output; going on would draw nothing and leave
    // no word of it.
    if (!p.begin(&pdf))
        throw IoError(QStringLiteral("Cannot write \"%1\"").arg(fileName));
    const QRect page = p.viewport();
    const int margin = page.width() / 12;
    QRect area = page.adjusted(margin, margin, -margin, -margin);
    PdfPages pages(pdf, p, area, QStringLiteral("Lot report %1").arg(lotId(machine, v)), total);
    QFont title = p.font();
    title.setPointSizeF(16);
    title.setBold(true);
    QFont body = p.font();
    body.setPointSizeF(9);
    p.setFont(title);
    const int titleHeight = QFontMetrics(title, &pdf).height();
    p.drawText(area.topLeft() + QPoint(0, titleHeight), QStringLiteral("Lot report: %1").arg(v.product));
    p.drawText(area.topLeft() + QPoint(0, titleHeight * 2), lotVerdictText(v));
    p.setFont(body);
    const QFontMetrics fm(body, &pdf);
    // The two title lines above have their baselines at one and two title heights, so the body
    // starts at the third.
    int y = area.top() + titleHeight * 3;
    p.drawText(area.left(), y,
               QStringLiteral("Machine: %1").arg(machine.isEmpty() ? QStringLiteral("-") : machine));
    y += fm.height() * 2;
    const int valueLeft = area.left() + area.width() * 2 / 5;
    // Draws one name and value and moves y on, which it holds by reference; whatever follows the
    // rows depends on where the last one left it.
    auto row = [&](const QString& name, const QString& value) {
        p.drawText(area.left(), y, name);
        // A long value wraps in its column rather than run off the page.
        const QRect box(valueLeft, y - fm.ascent(), area.right() - valueLeft, fm.height() * 4);
        // The box starts one ascent above the baseline, so the value's first line sits level with
        // its name. The height really used is measured, and a value of three lines moves y by
        // three.
        const QRect used = p.boundingRect(box, Qt::TextWordWrap, value);
        p.drawText(box, Qt::TextWordWrap, value);
        y += std::max(fm.height(), used.height());
    };
    for (const auto& [name, value] : lotFigures(v, machine))
        row(name, value);
    // A lot without control limits has no such rows; the caption further down says that no rule
    // was checked.
    if (v.chart.known()) {
        row(QStringLiteral("Control limits"),
            QStringLiteral("CL %1, UCL %2, LCL %3 (%4)%5; %6")
                .arg(num(v.chart.centre(), 2), num(v.chart.upper(), 2), num(v.chart.lower(), 2), v.unit,
                     v.controlLimits.known() ? QStringLiteral(", learned %1 from %2 packages")
                                                   .arg(isoLocalTime(v.controlLimits.learnedMs))
                                                   .arg(v.controlLimits.from)
                                             : QString(),
                     ruleSetText(v.rules)));
        if (v.chart.subgroup() > 1)
            row(QStringLiteral("R chart"),
                QStringLiteral("R-bar %1, UCL %2, LCL %3 (%4)")
                    .arg(num(v.chart.rangeCentre(), 2), num(v.chart.rangeUpper(), 2),
                         num(v.chart.rangeLower(), 2), v.unit));
    }
    // Filled in by a caller that knows the files, as printLots() does; empty otherwise, and then
    // the row is left out.
    if (!v.sources.isEmpty())
        row(QStringLiteral("Read from the logs"), sourcesText(v.sources));
    if (!v.chainPosition.isEmpty())
        row(QStringLiteral("Chain over the records"),
            v.chainPosition +
                QStringLiteral(" (ambrel-logger --verify checks every record saved before it)"));
    row(QStringLiteral("Made by"),
        QStringLiteral("Ambrel Data logger %1 on %2")
            .arg(QStringLiteral(AMBREL_VERSION), isoLocalTime(QDateTime::currentMSecsSinceEpoch())));
    y += fm.height();
    p.drawText(area.left(), y,
               QStringLiteral("Checked by: ______________________________    Date: ______________"));
    y += fm.height() * 2;
    // The wording follows the chart: single packages or subgroup means, and the meaning of the
    // marks where limits are known. It explains the signs ruleMarks() writes.
    const QString caption =
        (v.chart.subgroup() == 1
             ? QStringLiteral("Control chart (individuals): the packages in order; ")
             : QStringLiteral("Control chart (X-bar and R): the means of subgroups of packages in order; ")) +
        (v.chart.known()
             ? QStringLiteral("red: a rule broken (1 beyond 3 sigma, 2 two of three beyond 2, 3 four "
                              "of five beyond 1, 4 eight on one side, R the range, E the EWMA); "
                              "bands of 1 and 2 sigma")
             : QStringLiteral("no control limits learned for the product: no rule checked"));
    // Wrapped to the page's width.
    const QRect captionBox(area.left(), y - fm.ascent(), area.width(), fm.height() * 3);
    const QRect captionUsed = p.boundingRect(captionBox, Qt::TextWordWrap, caption);
    p.drawText(captionBox, Qt::TextWordWrap, caption);
    // y is the baseline of the first line, so the height less one line brings it to the last: a
    // caption of three lines moves it by two. Half a line of space follows.
    y += captionUsed.height() - fm.height();
    y += fm.height() / 2;
    // The chart takes what the rows left of the page, but is at least a quarter of the area high,
    // so many rows cannot squeeze it flat.
    drawLotChart(p, QRectF(area.left(), y, area.width(), std::max(area.bottom() - y, area.height() / 4)),
                 v.limits, v.chart);
    // The packages to sort out, on pages of their own.
    if (!v.belowT1List.empty())
        drawBelowT1Pages(pdf, p, pages, area, v);
    // The number of pages drawn, which the callback returns to writePagedPdf().
    const int drawn = pages.end();
    p.end();
    return drawn;
}
} // namespace

} // namespace ambrel

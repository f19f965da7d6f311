/*
 * Cuts a product's stream of fill records into lots, keeps a control chart beside the lot under
 * way and raises alarms. add() takes the fills in order: a fill may first close the lot through
 * newLot(), then opens one if none is under way, and a fill that counts as a package also goes to
 * the chart and to the learning of control limits. Lot and chart start anew together, so the chart
 * covers the lot's own packages. The functions at the end choose which alarms to show and raise
 * those that depend on time.
 */
#include "LotBook.h"

namespace ambrel {

LotBook::LotBook(const Product& product) : m_product(product)
{
    // With a nominal quantity outside the rules, or a density of zero or less, the book is
    // invalid: add() then returns at once and no lot is opened.
    m_valid = quantityLimits(product.nominal, m_limits) && product.density > 0;
    m_chart = freshChart();
}

void LotBook::setLimits(const ControlLimits& limits)
{
    // Set before freshChart(), which reads the limits from m_product.
    m_product.limits = limits;
    m_baseline.clear();
    // The lot under way, checked from its first package.
    m_chart = freshChart();
    if (m_lot)
        for (const PackageValue& p : m_lot->packageValues())
            m_chart.add(p.quantity);
}

void LotBook::learn(double package)
{
    if (m_product.limits.known() || m_product.learnFrom <= 0)
        return;
    // The baseline runs on across lots, as newLot() leaves it alone: several short lots add up to
    // enough packages.
    m_baseline.push_back(package);
    if (int(m_baseline.size()) < std::max(m_product.learnFrom, BaselinePackages))
        return;
    ControlLimits limits;
    // When no limits come out, the baseline is kept and the next package brings another try with
    // one more value.
    if (!learnLimits(m_baseline, m_product.subgroup, QDateTime::currentMSecsSinceEpoch(), limits))
        return;
    setLimits(limits);
    m_learned = limits;
}

qint64 LotBook::hourOf(qint64 utcMs) const
{
    // The local hour with its offset: when the clocks go back, 02:xx comes
    // twice, and each is a lot of its own.
    const qint64 offset = m_clock.offsetMs(utcMs);
    const qint64 wall = utcMs + offset;
    // Rounds down before 1970 too: a wall time of -1 ms gives hour -1, where plain division would
    // give 0 and join two hours.
    const qint64 hour = wall >= 0 ? wall / 3600000 : (wall - 3599999) / 3600000;
    // The offset in minutes goes below the hour, shifted by 2048 to stay positive: +120 gives 2168
    // and +60 gives 2108, so the repeated hour has two keys.
    return hour * 4096 + (offset / 60000 + 2048);
}

std::vector<LotVerdict> LotBook::add(const FillRecord& r)
{
    std::vector<LotVerdict> closed;
    if (!m_valid)
        return closed;
    if (m_lot) {
        const bool hourEnded =
            m_product.rule == Product::LotRule::Hour && hourOf(r.startMs) != hourOf(m_lot->firstMs());
        // A fill that missed the limit cannot end the lot by its target, nor can a target change
        // end a lot that has no package yet.
        const bool targetChanged = r.reachedLimit() && r.target != m_lot->target() && m_lot->packages() > 0;
        if (hourEnded || targetChanged)
            closed = newLot(hourEnded ? QStringLiteral("hour") : QStringLiteral("target change"));
    }
    if (!m_lot) {
        m_lot.emplace(m_product, m_limits, r.target);
        m_chart = freshChart();
    }
    // Stored before the count rule below can close the lot, so that the fill that completes a lot
    // is kept with it.
    if (m_keepFills)
        m_fills.push_back(r);
    if (const std::optional<double> package = m_lot->add(r)) {
        // The chart comes before learn(), which may rebuild it from the lot's packages, this one
        // included; the other way round the package would be in it twice.
        m_chart.add(*package);
        learn(*package);
    }
    // A lot size of 0 works as 1 and 50000 as 10000.
    if (m_product.rule == Product::LotRule::Count &&
        m_lot->packages() >= std::clamp(m_product.lotSize, 1, 10000))
        for (LotVerdict& v : newLot(QStringLiteral("count")))
            closed.push_back(std::move(v));
    return closed;
}

std::vector<LotVerdict> LotBook::newLot(const QString& reason)
{
    std::vector<LotVerdict> closed;
    // A lot with no packages is no lot: fills that were not packages (an
    // aborted one after the last lot closed) stay in the fill report only.
    if (m_lot && m_lot->packages() > 0) {
        closed.push_back(m_lot->verdict(reason));
        closed.back().chart = m_chart;
        closed.back().controlLimits = m_product.limits;
        closed.back().rules = m_product.rules;
        // Pushed just when a verdict is, so that takeClosedFills() matches the verdicts one to
        // one.
        if (m_keepFills)
            m_closedFills.push_back(std::move(m_fills));
    }
    m_fills.clear();
    m_lot.reset();
    m_chart = freshChart();
    return closed;
}

std::vector<Alarm> LotBook::packageAlarms() const
{
    std::vector<Alarm> out;
    if (!m_lot || m_lot->packages() == 0)
        return out;
    // Counts only: this runs after every fill.
    const LotAccumulator& lot = *m_lot;
    const qint64 n = lot.packages();
    const QString u = m_product.unit();
    if (lot.belowT2() > 0)
        out.push_back(
            {QStringLiteral("below-t2"),
             QStringLiteral("%1 package(s) below T2 (%2 %3) in this lot: the lot fails, whatever else")
                 .arg(lot.belowT2())
                 .arg(m_limits.t2)
                 .arg(u),
             QStringLiteral("Take the package out, check the filler (valve, nozzle, tare), and start a "
                            "new lot once it runs right")});
    // More than 2 % in whole numbers, a little ahead of the 2.5 % rule: 3 of 100 raises it (3000 >
    // 2000), 2 of 100 does not.
    if (n >= 20 && lot.belowT1() * 1000 > 20 * n)
        out.push_back(
            {QStringLiteral("t1-share"),
             QStringLiteral(
                 "%1 % of this lot's packages are below T1 (%2 %3), heading past the 2.5 % allowed")
                 .arg(QString::number(100.0 * double(lot.belowT1()) / double(n), 'f', 1))
                 .arg(m_limits.t1)
                 .arg(u),
             QStringLiteral("Raise the target or find why the fills spread; sort the lot if it closes "
                            "above 2.5 %")});
    if (n >= 10 && lot.meanBelowNominal())
        out.push_back(
            {QStringLiteral("mean-below-qn"),
             QStringLiteral("The lot's mean, %1 %2, is below the nominal %3 %2")
                 .arg(QString::number(lot.mean(), 'f', 1), u)
                 .arg(m_limits.nominal),
             QStringLiteral("Raise the target: the lot fails the mean rule unless later packages make up "
                            "for it")});
    if (m_chart.brokenRecently(8))
        out.push_back(
            {QStringLiteral("control-rule"),
             QStringLiteral("The fills left their usual pattern (a control-chart rule broken)"),
             QStringLiteral("Look for what changed: product, pressure, nozzle, temperature; correct it "
                            "before packages go below T1")});
    return out;
}

QStringList AlarmAcknowledgement::show(const std::vector<Alarm>& active)
{
    QStringList still, lines;
    m_active.clear();
    for (const Alarm& a : active) {
        // Holds the acknowledged ids too: acknowledge() copies this list, and without them a
        // second acknowledgement would bring the first alarm back.
        m_active << a.id;
        if (m_acknowledged.contains(a.id))
            still << a.id;
        else
            lines << QStringLiteral("ALARM: %1. %2.").arg(a.text, a.action);
    }
    m_acknowledged = still;
    return lines;
}

std::vector<Alarm> timeAlarms(qint64 nowMs, qint64 linkDownSinceMs, qint64 linkDownLimitMs, qint64 lastFillMs,
                              qint64 noFillLimitMs)
{
    std::vector<Alarm> out;
    // Strictly longer than the limit: with 60000 ms, the alarm comes at 60001 ms and says 60 s.
    if (linkDownSinceMs > 0 && nowMs - linkDownSinceMs > linkDownLimitMs)
        out.push_back(
            {QStringLiteral("link-down"),
             QStringLiteral("No link to the machine for %1 s").arg((nowMs - linkDownSinceMs) / 1000),
             QStringLiteral("Check the cable and the adapter; fills meanwhile are not weighed here")});
    if (lastFillMs > 0 && nowMs - lastFillMs > noFillLimitMs)
        out.push_back({QStringLiteral("no-fill"),
                       QStringLiteral("No fill for %1 min").arg((nowMs - lastFillMs) / 60000),
                       QStringLiteral("Check whether the line has stopped")});
    return out;
}

} // namespace ambrel

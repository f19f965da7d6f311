/*
 * Gathers the fills of one lot and judges them against the product's limits. Each fill that
 * reached its limit goes into an exact gram sum, the spread statistics and two counts of low
 * packages; other fills are just counted and extend the lot's time. The verdict is worked out from
 * these totals without changing them, so an open lot can be judged at any moment. Pass or fail
 * rests on whole-number comparisons, and floating point serves the other figures. A separate
 * function turns a measured spread into a suggested target.
 */
#include "Lot.h"

#include <cmath>

namespace ambrel {

namespace {

// A quantity as the user gave it (a decimal of at most six places) in millionths.
qint64 micro(double value) { return std::llround(value * 1e6); }

} // namespace

// T1 and T2 are built from m_nominalMicro, which must stay declared before them because members
// are initialised in declaration order. A nominal of 500 with a tne of 15 gives 485000000 and
// 470000000.
LotAccumulator::LotAccumulator(const Product& product, const QuantityLimits& limits, qint32 target)
    : m_product(product), m_limits(limits), m_target(target), m_nominalMicro(micro(limits.nominal)),
      m_t1Micro(m_nominalMicro - micro(limits.tne)), m_t2Micro(m_nominalMicro - 2 * micro(limits.tne)),
      m_densityMicro(product.byVolume ? micro(product.density) : 1000000)
{
}

// The first factor on each side is widened, so the whole product is 128 bits. At density 1000000,
// 485 g against 485000000 gives 485 * 10^12 on both sides: not below.
bool LotAccumulator::below(qint64 grams, qint64 count, qint64 limitMicro) const
{
    // grams / count / density < limit, with density and limit in millionths:
    // grams * 10^12 < count * limit * density, all whole numbers (128 bits).
    return WideInt(grams) * 1000000 * 1000000 < WideInt(count) * limitMicro * m_densityMicro;
}

double LotAccumulator::mean() const
{
    const qint64 n = m_values.count();
    return n ? double(m_sumGrams) / double(n) / (m_product.byVolume ? m_product.density : 1.0) : 0;
}

bool LotAccumulator::meanBelowNominal() const
{
    return m_values.count() > 0 && below(m_sumGrams, m_values.count(), m_nominalMicro);
}

std::optional<double> LotAccumulator::add(const FillRecord& r)
{
    // A fill that is no package still starts the lot's clock, hence the test of both counts.
    if (m_values.count() == 0 && m_others == 0)
        m_firstMs = r.startMs;
    m_lastMs = std::max(m_lastMs, r.endMs);
    if (!r.reachedLimit()) {
        ++m_others;
        return std::nullopt;
    }
    const double x = m_product.quantity(r.settledNet);
    m_values.add(x);
    m_sumGrams += r.settledNet;
    m_belowT1 += below(r.settledNet, 1, m_t1Micro);
    m_belowT2 += below(r.settledNet, 1, m_t2Micro);
    return x;
}

LotVerdict LotAccumulator::verdict(const QString& closedBy) const
{
    LotVerdict v;
    v.product = m_product.name;
    v.unit = m_product.unit();
    v.limits = m_limits;
    v.target = m_target;
    v.firstMs = m_firstMs;
    v.lastMs = m_lastMs;
    v.closedBy = closedBy;
    v.packages = m_values.count();
    v.others = m_others;
    v.mean = mean(); // from the exact sum, not a running mean
    v.sd = m_values.stddev();
    v.min = m_values.min();
    v.max = m_values.max();
    v.belowT1 = m_belowT1;
    v.belowT2 = m_belowT2;
    const qint64 n = v.packages;
    v.shareBelowT1 = n ? double(m_belowT1) / double(n) : 0;
    v.meanRule = n > 0 && !meanBelowNominal();
    // With 200 packages, 5 below T1 give 5000 <= 5000 and pass; 6 fail.
    v.t1Rule = n > 0 && m_belowT1 * 1000 <= 25 * n; // at most 2.5 %, counted exactly
    v.t2Rule = n > 0 && m_belowT2 == 0;
    v.pass = v.meanRule && v.t1Rule && v.t2Rule;
    if (n >= 2) {
        v.referenceCriterion =
            m_limits.nominal - studentQuantile(0.995, double(n - 1)) * v.sd / std::sqrt(double(n));
        v.referencePass = v.mean >= v.referenceCriterion;
    }
    v.giveAway = v.mean - m_limits.nominal;
    v.giveAwayPercent = m_limits.nominal > 0 ? 100.0 * v.giveAway / m_limits.nominal : 0;
    // Turns millilitres back into grams: 2 ml over at 0.9 g/ml on 1000 packages is 1.8 kg.
    const double gramsPerUnit = m_product.byVolume ? m_product.density : 1.0;
    v.giveAwayKg = v.giveAway * gramsPerUnit * double(n) / 1000.0;
    const double hours = double(m_lastMs - m_firstMs) / 3600000.0;
    v.giveAwayKgPerHour = hours > 0 ? v.giveAwayKg / hours : 0;
    v.giveAwayMoney = v.giveAwayKg * m_product.pricePerKg;
    if (n >= 50 && v.sd > 0) {
        v.capabilityShown = true;
        const double lower = (v.mean - m_limits.t1) / (3 * v.sd);
        v.cpk = lower;
        if (m_product.upperLimit > 0) {
            v.cpk = std::min(lower, (m_product.upperLimit - v.mean) / (3 * v.sd));
            v.cp = (m_product.upperLimit - m_limits.t1) / (6 * v.sd);
        }
    }
    return v;
}

TargetAdvice adviseTarget(const Product& product, const QuantityLimits& limits, double currentTarget,
                          double meanOvershootGrams, double sdGrams, qint64 lotPackages, double fillsPerHour)
{
    TargetAdvice a;
    // Written as a negation so that a NaN spread is turned away too.
    if (lotPackages < 2 || !(sdGrams >= 0))
        return a;
    const double g = product.byVolume ? product.density : 1.0; // grams per unit
    const double qn = limits.nominal * g, t1 = limits.t1 * g, t2 = limits.t2 * g;
    const double forMean = qn + 2 * sdGrams / std::sqrt(double(lotPackages));
    const double forT1 = t1 + 2.576 * sdGrams; // 0.5 % below
    const double forT2 = t2 + 4.753 * sdGrams; // one in a million below
    // The strictest demand wins, less the overshoot, rounded up to a whole gram. With Qn 500, T1
    // 485, T2 470, sd 4, 100 packages and overshoot 3, the demands are 500.8, 495.3 and 489.0, so
    // the target is 498.
    a.target = std::ceil(std::max({forMean, forT1, forT2}) - meanOvershootGrams);
    a.known = true;
    a.savingKgPerHour = (currentTarget - a.target) * fillsPerHour / 1000.0;
    return a;
}

} // namespace ambrel

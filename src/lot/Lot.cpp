/*
 * Judges fills against a product's limits and gathers the figures of one lot. A fill goes through
 * LotAccumulator::add, where judgePackage decides whether it is a package; packages enter the sums
 * and lists, other fills are counted by kind. verdict() reads that state without changing it, so
 * it can be called while the lot is still filling. Pass or fail is decided in whole numbers, while
 * the mean, spread and give-away are floating point. The target advice builds on these figures.
 */
#include "Lot.h"

#include <algorithm>
#include <cmath>

namespace ambrel {

qint64 ExactQuantity::micro(double value) { return std::llround(value * 1e6); }

// T1 and T2 are derived from nominalMicro, which works because it is declared, and so initialised,
// before them. For 500 g and a TNE of 15 g they are 485000000 and 470000000. A negative upper
// limit becomes 0, meaning none.
ExactQuantity::ExactQuantity(const Product& product, const QuantityLimits& limits)
    : nominalMicro(micro(limits.nominal)), t1Micro(nominalMicro - micro(limits.tne)),
      t2Micro(nominalMicro - 2 * micro(limits.tne)), upperMicro(micro(std::max(0.0, product.upperLimit))),
      densityMicro(product.byVolume ? micro(product.density) : 1000000)
{
}

// `count` must be positive. Widening grams first matters: 10,000 packages of 1 kg give 10^19, past
// 64 bits. At a limit of 500 ml and density 0.8, 400 g makes both sides 4 * 10^14, so it is not
// below.
bool ExactQuantity::below(qint64 grams, qint64 count, qint64 limitMicro) const
{
    // grams / count / density < limit, with density and limit in millionths:
    // grams * 10^12 < count * limit * density, all whole numbers (128 bits).
    return WideInt(grams) * 1000000 * 1000000 < WideInt(count) * limitMicro * densityMicro;
}

bool ExactQuantity::above(qint64 grams, qint64 count, qint64 limitMicro) const
{
    return WideInt(grams) * 1000000 * 1000000 > WideInt(count) * limitMicro * densityMicro;
}

// The limit flags are set even when the fill is no package, so callers must test `package` first.
PackageJudgement judgePackage(const ExactQuantity& exact, const FillRecord& r)
{
    PackageJudgement j;
    j.package = r.reachedLimit();
    j.grams = r.settledNet;
    j.belowT1 = exact.below(r.settledNet, 1, exact.t1Micro);
    j.belowT2 = exact.below(r.settledNet, 1, exact.t2Micro);
    j.aboveUpper = exact.upperMicro != 0 && exact.above(r.settledNet, 1, exact.upperMicro);
    return j;
}

LotAccumulator::LotAccumulator(const Product& product, const QuantityLimits& limits, qint32 target)
    : m_product(product), m_limits(limits), m_target(target), m_exact(product, limits)
{
}

double LotAccumulator::mean() const
{
    const qint64 n = m_values.count();
    return n ? double(m_sumGrams) / double(n) / (m_product.byVolume ? m_product.density : 1.0) : 0;
}

// False for an empty lot, which is why verdict() tests n > 0 as well.
bool LotAccumulator::meanBelowNominal() const
{
    return m_values.count() > 0 && m_exact.below(m_sumGrams, m_values.count(), m_exact.nominalMicro);
}

// The first matching test wins, so the kinds add up to m_others: a manual fill that is not
// plausible() counts as not weighed.
void LotAccumulator::listOther(const FillRecord& r)
{
    ++m_others;
    if (!r.plausible())
        ++m_othersNotWeighed;
    else if (r.kind == FillKind::Manual)
        ++m_othersManual;
    else if (r.outcome == FillOutcome::StoppedByOperator)
        ++m_othersStopped;
    else if (r.outcome == FillOutcome::Aborted)
        ++m_othersAborted;
    else
        ++m_othersCut;
}

std::optional<double> LotAccumulator::add(const FillRecord& r)
{
    // Must run before either count changes; the lot's start is that of its first fill, package or
    // not.
    if (m_values.count() == 0 && m_others == 0)
        m_firstMs = r.startMs;
    m_lastMs = std::max(m_lastMs, r.endMs);
    // The machine numbers its containers one by one: a number skipped is a
    // container filled that the lot never saw.
    if (m_lastContainer >= 0 && r.container > m_lastContainer + 1) {
        // After container 104, container 142 adds 142 - 104 - 1 = 37 and the gap "105-141". The
        // list stops at ten gaps, but the count goes on.
        m_notSeen += r.container - m_lastContainer - 1;
        if (m_gaps.size() < 10)
            m_gaps << (r.container == m_lastContainer + 2
                           ? QString::number(m_lastContainer + 1)
                           : QStringLiteral("%1-%2").arg(m_lastContainer + 1).arg(r.container - 1));
    }
    m_lastContainer = std::max(m_lastContainer, r.container);
    const PackageJudgement judged = judgePackage(m_exact, r);
    if (!judged.package) {
        listOther(r);
        return std::nullopt;
    }
    const double x = m_product.quantity(r.settledNet);
    // back() is still the previous package, as x is pushed further down; other fills in between
    // don't interrupt the chain.
    if (!m_packages.empty())
        m_movingRanges += std::abs(x - m_packages.back().quantity);
    else
        m_firstPackageStart = r.startMs;
    m_lastPackageStart = r.startMs;
    m_values.add(x);
    m_sumGrams += r.settledNet;
    const bool t1 = judged.belowT1, t2 = judged.belowT2;
    m_belowT1 += t1;
    m_belowT2 += t2;
    m_packages.push_back({x, t1, t2});
    if (t1)
        m_belowT1List.push_back({r.container, r.endMs, r.settledNet, x, t2});
    return x;
}

LotVerdict LotAccumulator::verdict(const QString& closedBy, bool withRejectChance) const
{
    LotVerdict v;
    v.product = m_product.name;
    v.unit = m_product.unit();
    v.density = m_product.density;
    v.limits = m_limits;
    v.target = m_target;
    v.firstMs = m_firstMs;
    v.lastMs = m_lastMs;
    v.closedBy = closedBy;
    v.packages = m_values.count();
    v.others = m_others;
    v.othersManual = m_othersManual;
    v.othersStopped = m_othersStopped;
    v.othersAborted = m_othersAborted;
    v.othersCut = m_othersCut;
    v.othersNotWeighed = m_othersNotWeighed;
    v.belowT1List = m_belowT1List;
    v.containersNotSeen = m_notSeen;
    v.containerGaps =
        m_gaps.join(QStringLiteral(", ")) + (m_gaps.size() >= 10 ? QStringLiteral(", ...") : QString());
    v.mean = mean(); // from the exact sum, not a running mean
    v.sd = m_values.stddev();
    v.min = m_values.min();
    v.max = m_values.max();
    v.belowT1 = m_belowT1;
    v.belowT2 = m_belowT2;
    const qint64 n = v.packages;
    v.shareBelowT1 = n ? double(m_belowT1) / double(n) : 0;
    v.meanRule = n > 0 && !meanBelowNominal();
    // Of 40 packages one may be below T1 (1000 <= 1000); of 100, two but not three.
    v.t1Rule = n > 0 && m_belowT1 * 1000 <= 25 * n; // at most 2.5 %, counted exactly
    v.t2Rule = n > 0 && m_belowT2 == 0;
    v.pass = v.meanRule && v.t1Rule && v.t2Rule;
    v.reference = referencePlan(n);
    if (v.reference.sampled) {
        v.referenceCriterion = m_limits.nominal - v.reference.k * v.sd;
        v.referencePass = v.mean >= v.referenceCriterion;
    }
    if (v.reference.sampled && withRejectChance) {
        // Seeded by the lot itself: the same lot, the same figure.
        v.rejectChance =
            rejectChance(v.reference, m_packages, m_limits.nominal, quint64(m_firstMs) ^ (quint64(n) << 40));
    }
    v.giveAway = v.mean - m_limits.nominal;
    v.giveAwayPercent = m_limits.nominal > 0 ? 100.0 * v.giveAway / m_limits.nominal : 0;
    const double gramsPerUnit = m_product.byVolume ? m_product.density : 1.0;
    v.giveAwayKg = v.giveAway * gramsPerUnit * double(n) / 1000.0;
    // n packages take n cycles (start to start): the first package's start
    // to the last one's is n - 1 of them.
    const double hours =
        n >= 2 ? double(m_lastPackageStart - m_firstPackageStart) / double(n - 1) * double(n) / 3600000.0 : 0;
    v.giveAwayKgPerHour = hours > 0 ? v.giveAwayKg / hours : 0;
    v.giveAwayMoney = v.giveAwayKg * m_product.pricePerKg;
    v.currency = m_product.currency;
    v.sigmaWithin = n >= 2 ? m_movingRanges / double(n - 1) / 1.128 : 0;
    if (n >= 50 && v.sd > 0 && v.sigmaWithin > 0) {
        v.capabilityShown = true;
        // Each index from its own sigma.
        auto index = [&](double sigma, double& k, double& p) {
            // With mean 500, T1 485 and sigma 5, k is 1.0; an upper limit of 512 is nearer and
            // makes it 0.8, with p = 27 / 30 = 0.9. Without an upper limit p stays 0.
            k = (v.mean - m_limits.t1) / (3 * sigma);
            if (m_product.upperLimit > 0) {
                k = std::min(k, (m_product.upperLimit - v.mean) / (3 * sigma));
                p = (m_product.upperLimit - m_limits.t1) / (6 * sigma);
            }
        };
        index(v.sigmaWithin, v.cpk, v.cp);
        index(v.sd, v.ppk, v.pp);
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
    // Fills land above the target by the overshoot, so it is taken off the strictest of the three.
    // With Qn 500, T1 485, T2 470, sd 5, 100 packages and an overshoot of 3, the mean rule leads
    // at 501 and the target is 498.
    a.target = std::ceil(std::max({forMean, forT1, forT2}) - meanOvershootGrams);
    a.known = true;
    a.savingKgPerHour = (currentTarget - a.target) * fillsPerHour / 1000.0;
    return a;
}

TargetAdvice adviseFromLot(const Product& product, const LotVerdict& lot, double fillsPerHour)
{
    if (lot.packages < AdviceFrom)
        return {};
    const double g = product.byVolume ? product.density : 1.0;
    // The verdict holds mean and spread in the product's unit, while targets are in grams.
    const double meanGrams = lot.mean * g, sdGrams = lot.sd * g;
    TargetAdvice a = adviseTarget(product, lot.limits, lot.target, meanGrams - lot.target, sdGrams,
                                  std::max<qint64>(lot.packages, 2), fillsPerHour);
    // The estimate alone may not ask for more: with a target of 500, advice of 499 becomes 501,
    // and the saving is worked out again, now negative.
    if (a.known && (!lot.pass || !lot.meanRule) && a.target <= lot.target) {
        a.target = lot.target + 1;
        a.savingKgPerHour = (lot.target - a.target) * fillsPerHour / 1000.0;
    }
    return a;
}

} // namespace ambrel

#pragma once

#include "ControlChart.h"
#include "Prepackage.h"
#include "ReferenceTest.h"
#include "fill/FillStats.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <vector>

namespace ambrel {

// A currency as ISO 4217 writes it: three capital letters ("EUR").
inline bool isCurrencyCode(const QString& code)
{
    return code.size() == 3 &&
           std::all_of(code.begin(), code.end(), [](QChar c) { return c >= u'A' && c <= u'Z'; });
}

// What the label says, and how the lots of it are closed.
struct Product {
    enum class LotRule { Hour, Count };

    QString name;
    double nominal = 0;    // Qn, in grams, or millilitres when byVolume
    bool byVolume = false; // declared in ml: grams are divided by the density
    double density = 1;    // g/ml
    double pricePerKg = 0; // 0: no money figures
    QString currency;      // the price's currency, as ISO 4217 names it ("EUR"); empty: not named
    double upperLimit = 0; // 0: none; else an upper limit for Cp
    LotRule rule = LotRule::Hour;
    int lotSize = 10000;     // packages, with LotRule::Count (at most 10,000)
    int subgroup = 1;        // the control chart: 1 individuals, 5 X-bar and R over subgroups of 5
    int linkDownAlarmS = 60; // the link down this long raises an alarm
    int noFillAlarmMin = 10; // no fill for this long raises an alarm
    // The control chart: its rules, and its limits learned once from a
    // baseline and kept with the product (none: the chart checks nothing).
    RuleSet rules = RuleSet::WesternElectric;
    ControlLimits limits;
    // Without limits: learn them from the first this many packages of the
    // run (0: not; at least BaselinePackages).
    int learnFrom = 0;

    QString unit() const { return byVolume ? QStringLiteral("ml") : QStringLiteral("g"); }
    bool operator==(const Product&) const = default;
    // A settled net weight in the product's unit.
    double quantity(qint64 grams) const { return byVolume ? double(grams) / density : double(grams); }
    // Qn, TNE, T1 and T2 in grams, as the scale weighs (ml by the density).
    QuantityLimits limitsInGrams() const
    {
        QuantityLimits q;
        quantityLimits(nominal, q);
        const double g = byVolume ? density : 1.0;
        return {q.nominal * g, q.tne * g, q.t1 * g, q.t2 * g};
    }
};

// The verdict on one lot under the three packer's rules at 100 % inspection,
// with the reference test's mean criterion and the give-away.
struct LotVerdict {
    QString product;
    QString unit;
    double density = 1; // g/ml, for a product declared in ml
    QuantityLimits limits;
    qint32 target = 0;
    qint64 firstMs = 0, lastMs = 0; // the first package's start, the last one's end (UTC)
    QString closedBy;               // "hour", "count", "target change", "operator", "end of data"
    qint64 packages = 0;            // the fills that reached the limit
    qint64 others = 0;              // fills listed, not counted, of these kinds:
    qint64 othersManual = 0, othersStopped = 0, othersAborted = 0, othersCut = 0, othersNotWeighed = 0;
    double mean = 0, sd = 0, min = 0, max = 0;
    qint64 belowT1 = 0, belowT2 = 0;
    double shareBelowT1 = 0; // of the packages
    bool meanRule = false;   // rule 1: mean at least Qn
    bool t1Rule = false;     // rule 2: at most 2.5 % below T1
    bool t2Rule = false;     // rule 3: none below T2
    bool pass = false;
    // The inspector's reference test for a lot of this size, and what the
    // lot's own packages say of it: Qn - k s with the lot's s against its
    // mean, and the chance a sample would reject the lot.
    ReferencePlan reference;
    double referenceCriterion = 0; // sampled lots only
    bool referencePass = false;
    RejectChance rejectChance;
    // Give-away: mean minus Qn.
    double giveAway = 0;          // per package, in the unit
    double giveAwayPercent = 0;   // of Qn
    double giveAwayKg = 0;        // over the lot
    double giveAwayKgPerHour = 0; // over the lot's time
    double giveAwayMoney = 0;     // with a price per kg; else 0
    QString currency;             // of giveAwayMoney: the product's, empty when not named
    // Process capability against T1 (and the upper limit), from 50 packages:
    // Cpk and Cp from the spread within (the mean moving range / 1.128 of the
    // packages in order), Ppk and Pp from the overall standard deviation.
    double cpk = 0, cp = 0, ppk = 0, pp = 0;
    double sigmaWithin = 0;
    bool capabilityShown = false;
    // The packages below T1 (those below T2 among them), to sort out.
    struct Listed {
        qint64 container = 0;
        qint64 endMs = 0;
        qint64 grams = 0;
        double quantity = 0;
        bool belowT2 = false;
    };
    std::vector<Listed> belowT1List;
    // Containers the lot never saw: numbers skipped between its fills (the
    // link down, frames lost), and the first of the gaps as "105-141, 200".
    qint64 containersNotSeen = 0;
    QString containerGaps;
    ControlChart chart;          // the packages in order, checked against the rules
    ControlLimits controlLimits; // the product's, as the chart used them
    RuleSet rules = RuleSet::WesternElectric;
    // The saved logs its fills were read from, in the order read; empty in a
    // live run, whose CSV logs lie beside its records.
    QStringList sources;
    // With a chain over the records: where it stood when the report was
    // written (its link covers every record saved up to then).
    QString chainPosition;
    // Closed before a restart and read back from the lots under way: it may
    // already be in the lot files.
    bool fromJournal = false;
};

// The packages of one lot as they come.
// Whole numbers of 128 bits, for products of sums and limits that 64 do not hold.
__extension__ typedef __int128 WideInt;

// A product's limits in millionths of its unit, and packages weighed in
// whole grams compared with them in whole numbers (128 bits): a package or a
// mean exactly at a limit is at it ("not less than"), never a rounding
// either side, whatever the density.
struct ExactQuantity {
    ExactQuantity(const Product& product, const QuantityLimits& limits);
    // A quantity as the user gave it (a decimal of at most six places) in millionths.
    static qint64 micro(double value);
    // Whether grams / count, in the product's unit, is below (above) a limit in millionths.
    bool below(qint64 grams, qint64 count, qint64 limitMicro) const;
    bool above(qint64 grams, qint64 count, qint64 limitMicro) const;

    qint64 nominalMicro = 0, t1Micro = 0, t2Micro = 0;
    qint64 upperMicro = 0;         // 0: no upper limit
    qint64 densityMicro = 1000000; // grams per millilitre, in millionths (1 for grams)
};

// A fill judged against a product, decided in whole numbers: a package when
// an auto fill reached its limit. The one rule of the lots and the shifts.
struct PackageJudgement {
    bool package = false;
    bool belowT1 = false, belowT2 = false, aboveUpper = false;
    qint64 grams = 0; // settled net
    // Good: a package, not below T1 and not above the upper limit.
    bool good() const { return package && !belowT1 && !aboveUpper; }
};
PackageJudgement judgePackage(const ExactQuantity& exact, const FillRecord& record);

class LotAccumulator {
public:
    LotAccumulator(const Product& product, const QuantityLimits& limits, qint32 target);
    // A package when it reached its limit (its quantity is returned), else listed.
    std::optional<double> add(const FillRecord& record);
    qint64 packages() const { return m_values.count(); }
    qint32 target() const { return m_target; }
    qint64 firstMs() const { return m_firstMs; }
    // The figures so far, without the verdict's reference test.
    double mean() const;
    // Whether the mean is below Qn, decided exactly.
    bool meanBelowNominal() const;
    qint64 belowT1() const { return m_belowT1; }
    const std::vector<PackageValue>& packageValues() const { return m_packages; }
    qint64 belowT2() const { return m_belowT2; }
    // The verdict; the chance an inspector rejects the lot (thousands of
    // samples drawn) only when asked: a lot under way shown after each fill
    // does without it.
    LotVerdict verdict(const QString& closedBy, bool withRejectChance = true) const;

private:
    void listOther(const FillRecord& record);

    Product m_product;
    QuantityLimits m_limits;
    qint32 m_target;
    RunningStats m_values;
    std::vector<PackageValue> m_packages; // in order, for the reference test
    std::vector<LotVerdict::Listed> m_belowT1List;
    double m_movingRanges = 0; // the sum of |x(i) - x(i-1)| over the packages in order
    qint64 m_lastContainer = -1;
    qint64 m_notSeen = 0;
    QStringList m_gaps;
    qint64 m_othersManual = 0, m_othersStopped = 0, m_othersAborted = 0, m_othersCut = 0,
           m_othersNotWeighed = 0;
    qint64 m_firstPackageStart = 0, m_lastPackageStart = 0;
    qint64 m_sumGrams = 0; // of the packages, exactly
    ExactQuantity m_exact;
    qint64 m_belowT1 = 0, m_belowT2 = 0, m_others = 0;
    qint64 m_firstMs = 0, m_lastMs = 0;
};

// The lowest target that still meets the three rules with a margin, from the
// spread and overshoot measured: the mean above Qn by two standard errors of
// a lot of `lotPackages`, at most 0.5 % expected below T1, fewer than one in a
// million below T2 (a normal spread assumed). Advice only.
struct TargetAdvice {
    bool known = false;
    double target = 0;          // grams
    double savingKgPerHour = 0; // at the rate given, against the current target
};
TargetAdvice adviseTarget(const Product& product, const QuantityLimits& limits, double currentTarget,
                          double meanOvershootGrams, double sdGrams, qint64 lotPackages, double fillsPerHour);
// The advice from the lot under way (at least AdviceFrom packages of its
// target): its own overshoot and spread. While the lot fails, or its mean is
// below Qn, the advice never keeps or lowers the target.
constexpr qint64 AdviceFrom = 10;
TargetAdvice adviseFromLot(const Product& product, const LotVerdict& underWay, double fillsPerHour);

} // namespace ambrel

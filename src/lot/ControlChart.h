#pragma once

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <deque>
#include <vector>

namespace ambrel {

// The Western Electric rules a point can break, a bit each.
enum ChartRule : quint8 {
    RuleBeyond3Sigma = 1, // one point beyond 3 sigma
    Rule2Of3Beyond2 = 2,  // two of three in a row beyond 2 sigma, on one side
    Rule4Of5Beyond1 = 4,  // four of five in a row beyond 1 sigma, on one side
    Rule8OnOneSide = 8,   // eight in a row on one side of the centre line
    RuleRangeBeyond = 16, // X-bar and R: the subgroup's range outside D3 R-bar .. D4 R-bar
    RuleEwma = 32,        // the EWMA (lambda 0.2) beyond its limits of 2.86 sigma of itself: slow drift
};

// Which rules a point is checked against. Each has its in-control average
// run length (points between false alarms of a stable normal process):
// rule 1 alone about 370, Western Electric 1-4 about 92, the EWMA about 400
// (bench/control_rules measures them, and the delays to flag a drift).
enum class RuleSet { Rule1, WesternElectric, Ewma };
QString ruleSetName(RuleSet rules); // "rule1", "western-electric", "ewma"
bool parseRuleSet(const QString& name, RuleSet& rules);
QString ruleSetText(RuleSet rules); // for people, with its run length

// Control limits learned from a baseline of a product's packages and kept
// with it: the centre and the standard deviation of one package (within:
// moving ranges, or subgroup ranges), when, and from how many.
struct ControlLimits {
    double centre = 0;
    double sigma = 0;
    qint64 learnedMs = 0;
    int from = 0;
    bool known() const { return sigma > 0; }
    bool operator==(const ControlLimits&) const = default;
};
// At least this many packages (individuals) or subgroups make a baseline.
constexpr int BaselinePackages = 100;
constexpr int BaselineSubgroups = 25;
// Limits from a baseline of packages in order: false when it is too short.
bool learnLimits(const std::vector<double>& packages, int subgroup, qint64 nowMs, ControlLimits& limits);

// A control chart of the packages in order. With subgroups of 1, an
// individuals chart: centre line and sigma from the first Baseline points
// (sigma = mean moving range / 1.128). With subgroups of n (2 to 10), an
// X-bar and R chart: each point is a subgroup's mean, centre and sigma from
// the first BaselineGroups of them (sigma of a mean = mean range / (d2
// sqrt(n))). Every point after the baseline is checked against the four rules.
class ControlChart {
public:
    static constexpr int Baseline = 20;
    static constexpr int BaselineGroups = 8;

    explicit ControlChart(int subgroup = 1) : m_subgroup(std::clamp(subgroup, 1, 10)) {}
    // A chart against limits already learned for the product, checked with
    // the rule set from its first point; without limits nothing is checked.
    ControlChart(int subgroup, RuleSet rules, const ControlLimits& limits);
    // Whether the limits came from the product rather than this chart's own first points.
    bool fixedLimits() const { return m_fixed; }
    int subgroup() const { return m_subgroup; }

    // A package; the rules the point it completes breaks (0 while a
    // subgroup fills, or before the limits are known).
    quint8 add(double x);
    bool known() const { return m_known; }
    double centre() const { return m_centre; }
    double sigma() const { return m_sigma; }
    // Limits at centre +- 3 sigma.
    double upper() const { return m_centre + 3 * m_sigma; }
    double lower() const { return m_centre - 3 * m_sigma; }
    const std::vector<double>& points() const { return m_points; }
    // X-bar and R: each point's subgroup range, and the R chart's centre
    // (the baseline's mean range) and limits (D3 and D4 times it).
    const std::vector<double>& ranges() const { return m_pointRanges; }
    double rangeCentre() const { return m_rBar; }
    double rangeUpper() const;
    double rangeLower() const;
    const std::vector<quint8>& broken() const { return m_broken; } // per point
    // Whether any of the last `recent` points broke a rule.
    bool brokenRecently(int recent) const;

private:
    quint8 addPoint(double x, double range);

    int m_subgroup = 1;
    std::vector<double> m_group;  // the subgroup filling
    std::vector<double> m_ranges; // the baseline's subgroup ranges
    std::vector<double> m_points;
    std::vector<double> m_pointRanges;
    double m_rBar = 0;
    std::vector<quint8> m_broken;
    std::deque<double> m_z; // the last eight points after the baseline, in sigmas
    bool m_known = false;
    bool m_fixed = false;
    RuleSet m_rules = RuleSet::WesternElectric;
    double m_centre = 0, m_sigma = 0;
    double m_ewma = 0;
    int m_checked = 0; // points checked so far
};

} // namespace ambrel

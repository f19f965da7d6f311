/*
 * Turns a stream of package quantities into control-chart points and marks the rules a point
 * breaks. Values gather until a subgroup is full, its mean becomes a point, and the point is
 * measured in sigmas from the centre. Centre and sigma come from limits learned beforehand by
 * learnLimits or from the chart's own first points; until they exist, points are stored as
 * unbroken. State carries over between calls, so packages must be added in order.
 */
#include "ControlChart.h"

#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

// Of the last `of` values, whether `count` lie beyond `limit` on one side
// (the newest among them).
bool beyond(const std::deque<double>& z, int count, int of, double limit)
{
    if (int(z.size()) < count)
        return false;
    const double newest = z.back();
    if (std::abs(newest) <= limit)
        return false;
    // The newest value picks the side, and values on the other side don't count: for a limit of 2,
    // the values -2.5, 0.1, 2.3 give n = 1, while 2.1, 0.1, 2.3 give 2.
    const double side = newest > 0 ? 1 : -1;
    int n = 0;
    for (int i = 0; i < std::min<int>(of, int(z.size())); ++i)
        n += side * z[z.size() - 1 - size_t(i)] > limit;
    return n >= count;
}

// D3 and D4 by subgroup size: the R chart's limits as multiples of R-bar.
constexpr double D3[] = {0, 0, 0, 0, 0, 0, 0, 0.076, 0.136, 0.184, 0.223};
// Indexed by the subgroup size itself and ending at 10, hence the clamping of sizes to 1..10. D3
// is zero up to size 6, so there no range is too small.
constexpr double D4[] = {0, 0, 3.267, 2.574, 2.282, 2.114, 2.004, 1.924, 1.864, 1.816, 1.777};

} // namespace

// d2: the mean range of n normal values in standard deviations.
constexpr double D2[] = {0, 0, 1.128, 1.693, 2.059, 2.326, 2.534, 2.704, 2.847, 2.970, 3.078};
constexpr double EwmaLambda = 0.2, EwmaL = 2.86;

QString ruleSetName(RuleSet rules)
{
    switch (rules) {
    case RuleSet::Rule1: return QStringLiteral("rule1");
    case RuleSet::Ewma: return QStringLiteral("ewma");
    default: return QStringLiteral("western-electric");
    }
}

// Accepts just the spellings ruleSetName gives; an unknown name leaves `rules` as it was.
bool parseRuleSet(const QString& name, RuleSet& rules)
{
    for (RuleSet r : {RuleSet::Rule1, RuleSet::WesternElectric, RuleSet::Ewma})
        if (name == ruleSetName(r)) {
            rules = r;
            return true;
        }
    return false;
}

QString ruleSetText(RuleSet rules)
{
    switch (rules) {
    case RuleSet::Rule1:
        return QStringLiteral("rule 1 (a point beyond 3 sigma), a false alarm every 370 points");
    case RuleSet::Ewma:
        return QStringLiteral("EWMA (lambda 0.2, 2.86 sigma) for slow drift, a false alarm every 400 points");
    default: return QStringLiteral("Western Electric rules 1-4, a false alarm every 92 points");
    }
}

// Leaves `limits` untouched when the baseline is too short. Packages after the last full subgroup
// are ignored: 128 packages in fives give 25 groups, so centre and `from` rest on 125.
bool learnLimits(const std::vector<double>& packages, int subgroup, qint64 nowMs, ControlLimits& limits)
{
    subgroup = std::clamp(subgroup, 1, 10);
    const size_t n = packages.size();
    if (subgroup == 1 ? n < size_t(BaselinePackages) : n / size_t(subgroup) < size_t(BaselineSubgroups))
        return false;
    double sum = 0, ranges = 0;
    size_t counted = 0, groups = 0;
    if (subgroup == 1) {
        for (size_t i = 0; i < n; ++i) {
            sum += packages[i];
            if (i > 0)
                ranges += std::abs(packages[i] - packages[i - 1]);
        }
        counted = n;
        limits.sigma = ranges / double(n - 1) / D2[2];
    } else {
        for (size_t g = 0; g + size_t(subgroup) <= n; g += size_t(subgroup), ++groups) {
            const auto first = packages.begin() + qsizetype(g), last = first + subgroup;
            const auto [lo, hi] = std::minmax_element(first, last);
            ranges += *hi - *lo;
            for (auto it = first; it != last; ++it)
                sum += *it;
            counted += size_t(subgroup);
        }
        // Still the sigma of one package, not of a subgroup's mean; the ControlChart constructor
        // does that scaling.
        limits.sigma = ranges / double(groups) / D2[subgroup];
    }
    limits.centre = sum / double(counted);
    limits.learnedMs = nowMs;
    limits.from = int(counted);
    // A baseline without spread still gives a scale, so that a change shows.
    limits.sigma = std::max(limits.sigma, 1e-9);
    return true;
}

// Without known limits the chart stays fixed but unknown, and addPoint then never learns from its
// own points.
ControlChart::ControlChart(int subgroup, RuleSet rules, const ControlLimits& limits)
    : m_subgroup(std::clamp(subgroup, 1, 10)), m_fixed(true), m_rules(rules)
{
    if (!limits.known())
        return;
    m_known = true;
    m_centre = limits.centre;
    m_sigma = limits.sigma / std::sqrt(double(m_subgroup)); // of a point: a subgroup's mean
    // Reverses sigma = R-bar / d2: for subgroups of 5 and a sigma of 2, R-bar is 4.652.
    m_rBar = D2[m_subgroup] * limits.sigma;
    m_ewma = m_centre;
}

double ControlChart::rangeUpper() const { return D4[m_subgroup] * m_rBar; }
double ControlChart::rangeLower() const { return D3[m_subgroup] * m_rBar; }

// With subgroups of 5, four calls only store the value and the fifth makes the point; a group left
// unfinished never becomes one.
quint8 ControlChart::add(double x)
{
    if (m_subgroup == 1)
        return addPoint(x, 0);
    m_group.push_back(x);
    if (int(m_group.size()) < m_subgroup)
        return 0;
    double sum = 0;
    for (double v : m_group)
        sum += v;
    const auto [lo, hi] = std::minmax_element(m_group.begin(), m_group.end());
    const double range = *hi - *lo;
    m_group.clear();
    return addPoint(sum / m_subgroup, range);
}

// Each path adds one entry to m_points and one to m_broken, so both can be read by the same index.
quint8 ControlChart::addPoint(double x, double range)
{
    m_points.push_back(x);
    if (m_subgroup > 1)
        m_pointRanges.push_back(range);
    quint8 broken = 0;
    const int baseline = m_subgroup == 1 ? Baseline : BaselineGroups;
    if (m_fixed && !m_known) {
        m_broken.push_back(0); // no limits learned: nothing to check against
        return 0;
    }
    if (!m_known && m_subgroup > 1)
        m_ranges.push_back(range);
    // Runs once, at the 20th individual or the 8th subgroup. The baseline's points, this last one
    // included, aren't checked themselves.
    if (!m_known && int(m_points.size()) == baseline) {
        double sum = 0, ranges = 0;
        for (size_t i = 0; i < m_points.size(); ++i) {
            sum += m_points[i];
            if (m_subgroup == 1 && i > 0)
                ranges += std::abs(m_points[i] - m_points[i - 1]);
        }
        m_centre = sum / baseline;
        double sigma;
        if (m_subgroup == 1) {
            sigma = ranges / (baseline - 1) / 1.128;
        } else {
            double r = 0;
            for (double v : m_ranges)
                r += v;
            m_rBar = r / double(m_ranges.size());
            sigma = m_rBar / (D2[m_subgroup] * std::sqrt(double(m_subgroup)));
        }
        // A line without spread still gets a scale, so that a change shows.
        m_sigma = std::max(sigma, 1e-9);
        m_known = true;
        m_ewma = m_centre;
    } else if (m_known) {
        ++m_checked;
        m_z.push_back((x - m_centre) / m_sigma);
        // Eight values are enough, as the longest run rule looks back eight.
        if (m_z.size() > 8)
            m_z.pop_front();
        if (m_rules != RuleSet::Ewma && std::abs(m_z.back()) > 3)
            broken |= RuleBeyond3Sigma;
        if (m_rules == RuleSet::WesternElectric) {
            if (beyond(m_z, 2, 3, 2))
                broken |= Rule2Of3Beyond2;
            if (beyond(m_z, 4, 5, 1))
                broken |= Rule4Of5Beyond1;
            // A value exactly on the centre line belongs to neither side and breaks the run.
            if (m_z.size() == 8 && (std::all_of(m_z.begin(), m_z.end(), [](double z) { return z > 0; }) ||
                                    std::all_of(m_z.begin(), m_z.end(), [](double z) { return z < 0; })))
                broken |= Rule8OnOneSide;
        }
        if (m_rules == RuleSet::Ewma) {
            m_ewma = EwmaLambda * x + (1 - EwmaLambda) * m_ewma;
            // The limit widens as points come in: spread is 0.2 sigma at the first checked point
            // and tends to sigma / 3. m_checked must be counted up beforehand, or the first spread
            // would be zero.
            const double spread =
                m_sigma * std::sqrt(EwmaLambda / (2 - EwmaLambda) *
                                    (1 - std::pow(1 - EwmaLambda, 2.0 * double(m_checked))));
            if (std::abs(m_ewma - m_centre) > EwmaL * spread)
                broken |= RuleEwma;
        }
        // The spread within the subgroup has its own chart.
        if (m_subgroup > 1 && (range > rangeUpper() || range < rangeLower()))
            broken |= RuleRangeBeyond;
    }
    m_broken.push_back(broken);
    return broken;
}

// A `recent` larger than the history covers all of it; baseline points count as unbroken.
bool ControlChart::brokenRecently(int recent) const
{
    const int n = int(m_broken.size());
    for (int i = std::max(0, n - recent); i < n; ++i)
        if (m_broken[size_t(i)])
            return true;
    return false;
}

} // namespace ambrel

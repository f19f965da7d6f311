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
    const double side = newest > 0 ? 1 : -1;
    int n = 0;
    for (int i = 0; i < std::min<int>(of, int(z.size())); ++i)
        n += side * z[z.size() - 1 - size_t(i)] > limit;
    return n >= count;
}

// D3 and D4 by subgroup size: the R chart's limits as multiples of R-bar.
constexpr double D3[] = {0, 0, 0, 0, 0, 0, 0, 0.076, 0.136, 0.184, 0.223};
constexpr double D4[] = {0, 0, 3.267, 2.574, 2.282, 2.114, 2.004, 1.924, 1.864, 1.816, 1.777};

} // namespace

double ControlChart::rangeUpper() const { return D4[m_subgroup] * m_rBar; }
double ControlChart::rangeLower() const { return D3[m_subgroup] * m_rBar; }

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

quint8 ControlChart::addPoint(double x, double range)
{
    m_points.push_back(x);
    if (m_subgroup > 1)
        m_pointRanges.push_back(range);
    quint8 broken = 0;
    const int baseline = m_subgroup == 1 ? Baseline : BaselineGroups;
    if (!m_known && m_subgroup > 1)
        m_ranges.push_back(range);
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
            // d2: the mean range of n normal values in standard deviations.
            static constexpr double d2[] = {0,     0,     1.128, 1.693, 2.059, 2.326,
                                            2.534, 2.704, 2.847, 2.970, 3.078};
            double r = 0;
            for (double v : m_ranges)
                r += v;
            m_rBar = r / double(m_ranges.size());
            sigma = m_rBar / (d2[m_subgroup] * std::sqrt(double(m_subgroup)));
        }
        // A line without spread still gets a scale, so that a change shows.
        m_sigma = std::max(sigma, 1e-9);
        m_known = true;
    } else if (m_known) {
        m_z.push_back((x - m_centre) / m_sigma);
        if (m_z.size() > 8)
            m_z.pop_front();
        if (std::abs(m_z.back()) > 3)
            broken |= RuleBeyond3Sigma;
        if (beyond(m_z, 2, 3, 2))
            broken |= Rule2Of3Beyond2;
        if (beyond(m_z, 4, 5, 1))
            broken |= Rule4Of5Beyond1;
        if (m_z.size() == 8 && (std::all_of(m_z.begin(), m_z.end(), [](double z) { return z > 0; }) ||
                                std::all_of(m_z.begin(), m_z.end(), [](double z) { return z < 0; })))
            broken |= Rule8OnOneSide;
        // The spread within the subgroup has its own chart.
        if (m_subgroup > 1 && (range > rangeUpper() || range < rangeLower()))
            broken |= RuleRangeBeyond;
    }
    m_broken.push_back(broken);
    return broken;
}

bool ControlChart::brokenRecently(int recent) const
{
    const int n = int(m_broken.size());
    for (int i = std::max(0, n - recent); i < n; ++i)
        if (m_broken[size_t(i)])
            return true;
    return false;
}

} // namespace ambrel

#pragma once

#include <QtGlobal>
#include <deque>
#include <vector>

namespace ambrel {

// The Western Electric rules a point can break, a bit each.
enum ChartRule : quint8 {
    RuleBeyond3Sigma = 1, // one point beyond 3 sigma
    Rule2Of3Beyond2 = 2,  // two of three in a row beyond 2 sigma, on one side
    Rule4Of5Beyond1 = 4,  // four of five in a row beyond 1 sigma, on one side
    Rule8OnOneSide = 8,   // eight in a row on one side of the centre line
};

// An individuals chart with its moving range: centre line and sigma come
// from the first Baseline points (sigma = mean moving range / 1.128), and
// every point after them is checked against the four rules.
class IndividualsChart {
public:
    static constexpr int Baseline = 20;

    // The rules this point completes; 0 before the limits are known.
    quint8 add(double x);
    bool known() const { return m_known; }
    double centre() const { return m_centre; }
    double sigma() const { return m_sigma; }
    // Limits at centre +- 3 sigma.
    double upper() const { return m_centre + 3 * m_sigma; }
    double lower() const { return m_centre - 3 * m_sigma; }
    const std::vector<double>& points() const { return m_points; }
    const std::vector<quint8>& broken() const { return m_broken; } // per point
    // Whether any of the last `recent` points broke a rule.
    bool brokenRecently(int recent) const;

private:
    std::vector<double> m_points;
    std::vector<quint8> m_broken;
    std::deque<double> m_z; // the last eight points after the baseline, in sigmas
    bool m_known = false;
    double m_centre = 0, m_sigma = 0;
};

} // namespace ambrel

#include "Prepackage.h"

#include <cmath>
#include <limits>

namespace ambrel {

namespace {

// A percentage of the nominal quantity, rounded up to the next tenth; the
// product is formed in tenths so that 9 % of 50 stays 4.5, not 4.5000000001.
double percentUp(double nominal, double percentTenths /* 90 for 9 % */)
{
    const double tenths = nominal * percentTenths / 100.0; // tenths of a unit
    return std::ceil(tenths - 1e-9) / 10.0;
}

// The regularised incomplete beta function I_x(a, b), by its continued
// fraction (modified Lentz), on the side where it converges fast.
double incompleteBeta(double x, double a, double b)
{
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    const double front =
        std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    if (x > (a + 1) / (a + b + 2))
        return 1 - incompleteBeta(1 - x, b, a);
    constexpr double tiny = 1e-300;
    double f = 1, c = 1, d = 0;
    for (int i = 0; i <= 400; ++i) {
        const int m = i / 2;
        double numerator;
        if (i == 0)
            numerator = 1;
        else if (i % 2 == 0)
            numerator = (m * (b - m) * x) / ((a + 2.0 * m - 1) * (a + 2.0 * m));
        else
            numerator = -((a + m) * (a + b + m) * x) / ((a + 2.0 * m) * (a + 2.0 * m + 1));
        d = 1 + numerator * d;
        d = std::abs(d) < tiny ? tiny : d;
        d = 1 / d;
        c = 1 + numerator / c;
        c = std::abs(c) < tiny ? tiny : c;
        const double cd = c * d;
        f *= cd;
        if (std::abs(1 - cd) < 1e-15)
            break;
    }
    return front * (f - 1) / a;
}

} // namespace

double tolerableNegativeError(double nominal)
{
    if (!(nominal >= SmallestNominal))
        return -1;
    if (nominal <= 50)
        return percentUp(nominal, 90);
    if (nominal <= 100)
        return 4.5;
    if (nominal <= 200)
        return percentUp(nominal, 45);
    if (nominal <= 300)
        return 9;
    if (nominal <= 500)
        return percentUp(nominal, 30);
    if (nominal <= 1000)
        return 15;
    if (nominal <= 10000)
        return percentUp(nominal, 15);
    if (nominal <= 15000)
        return 150;
    return percentUp(nominal, 10);
}

bool quantityLimits(double nominal, QuantityLimits& limits)
{
    const double tne = tolerableNegativeError(nominal);
    if (tne < 0)
        return false;
    limits = {nominal, tne, nominal - tne, nominal - 2 * tne};
    return true;
}

double studentCdf(double t, double degrees)
{
    const double x = degrees / (degrees + t * t);
    const double tail = 0.5 * incompleteBeta(x, degrees / 2, 0.5);
    return t >= 0 ? 1 - tail : tail;
}

double studentQuantile(double p, double degrees)
{
    if (!(p > 0 && p < 1) || !(degrees > 0))
        return std::numeric_limits<double>::quiet_NaN();
    // Bisection on the distribution function: plain, and exact enough for a
    // criterion read to three decimals.
    double lo = -1e6, hi = 1e6;
    for (int i = 0; i < 200 && hi - lo > 1e-12 * std::max(1.0, std::abs(hi)); ++i) {
        const double mid = 0.5 * (lo + hi);
        (studentCdf(mid, degrees) < p ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

} // namespace ambrel

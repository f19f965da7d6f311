#pragma once

#include <QString>

namespace ambrel {

// The average quantity system for prepackages (EU Directive 76/211/EEC,
// OIML R 87): a nominal quantity's tolerable negative error and the two
// limits the three packer's rules use. Quantities in the product's unit
// (grams, or millilitres for a product declared by volume).
struct QuantityLimits {
    double nominal = 0; // Qn, what the label says
    double tne = 0;     // tolerable negative error
    double t1 = 0;      // Qn - TNE
    double t2 = 0;      // Qn - 2 TNE
};

// The smallest nominal quantity the rules cover.
inline constexpr double SmallestNominal = 5;

// The tolerable negative error of a nominal quantity: 9 % of Qn from 5 to 50,
// 4.5 from 50 to 100, 4.5 % to 200, 9 to 300, 3 % to 500, 15 to 1000, 1.5 %
// to 10000, 150 to 15000, 1 % above; percentages rounded up to the next
// tenth. The bands meet at their edges. Below 5 there is none: -1.
double tolerableNegativeError(double nominal);
// The limits of a nominal quantity; false below SmallestNominal.
bool quantityLimits(double nominal, QuantityLimits& limits);

// Student's t distribution: the probability that T <= t with `degrees`
// degrees of freedom, and its inverse (the quantile p).
double studentCdf(double t, double degrees);
double studentQuantile(double p, double degrees);

} // namespace ambrel

#pragma once

#include <QtGlobal>
#include <vector>

namespace ambrel {

// The reference test an inspector applies to a lot of prepackages
// (non-destructive): a double sampling plan for the packages below T1, and
// the mean of a sample against Qn - k s. Lots under 100 packages are
// checked in full, not sampled.
struct ReferencePlan {
    bool sampled = false; // 100 packages or more
    // The plan for packages below T1: the first sample, and the second one
    // taken when the first's count lies between its acceptance and rejection
    // numbers; the second's numbers count both samples together.
    int first = 0, second = 0;
    int accept1 = 0, reject1 = 0, accept2 = 0, reject2 = 0;
    // The mean: a sample of meanSample, accepted when its mean is at least
    // Qn - k s (s its own standard deviation), k = t(0.995, n - 1) / sqrt(n).
    int meanSample = 0;
    double k = 0;
};
ReferencePlan referencePlan(qint64 lotSize);

// What the lot's own packages say of an inspector's verdict: the chance that
// the reference test would reject it. For the plan below T1 it is exact (the
// hypergeometric law of the lot's counts); for the mean, and for the two
// together, it is estimated from `trials` random samples drawn as an
// inspector draws them (the mean's sample out of the plan's), with a seed of
// the lot's own so the figure is the same each time it is made.
struct RejectChance {
    bool known = false;
    double belowT1 = 0; // exact
    double mean = 0;    // estimated
    double belowT2 = 0; // estimated: a package below T2 among those inspected
    double either = 0;  // estimated: the lot rejected by any check
    int trials = 0;
};

// P(the plan rejects a lot of `lotSize` with `belowT1` packages below T1).
double planRejectChance(const ReferencePlan& plan, qint64 lotSize, qint64 belowT1);

struct PackageValue {
    double quantity = 0; // in the product's unit
    bool belowT1 = false;
    bool belowT2 = false; // an inspector finding one in a sample rejects the lot
};
RejectChance rejectChance(const ReferencePlan& plan, const std::vector<PackageValue>& packages,
                          double nominal, quint64 seed, int trials = 20000);

} // namespace ambrel

/*
 * Estimates how likely a reference test is to reject a lot, from the lot's own packages. The size
 * of the lot selects a plan, and that plan drives both an exact sum for the count below T1 and a
 * simulation for the other checks. Both calculations need a sampled plan and a lot that holds its
 * two samples together; otherwise they return early.
 */
#include "ReferenceTest.h"

#include <cmath>
#include <random>

namespace ambrel {

ReferencePlan referencePlan(qint64 lotSize)
{
    ReferencePlan p;
    // The plan goes back with sampled false and every number 0, which both chance functions test
    // before they use it.
    if (lotSize < 100)
        return p;
    p.sampled = true;
    // For a lot of 600 the first sample of 50 passes with up to 2 below T1 and fails with 5 or
    // more; 3 or 4 call for the second, and 7 in the 100 reject. Each reject2 is accept2 + 1, so
    // the second sample always decides.
    if (lotSize <= 500)
        p.first = p.second = 30, p.accept1 = 1, p.reject1 = 3, p.accept2 = 4, p.reject2 = 5;
    else if (lotSize <= 3200)
        p.first = p.second = 50, p.accept1 = 2, p.reject1 = 5, p.accept2 = 6, p.reject2 = 7;
    else
        p.first = p.second = 80, p.accept1 = 3, p.reject1 = 7, p.accept2 = 8, p.reject2 = 9;
    p.meanSample = lotSize <= 500 ? 30 : 50;
    // For 30 packages t is about 2.756, and 2.756 / sqrt(30) = 0.503; for 50, 2.680 / sqrt(50) =
    // 0.379. A new sample size needs its own k.
    p.k = p.meanSample == 30 ? 0.503 : 0.379;
    return p;
}

namespace {

// log of the number of ways to choose k of n.
long double logChoose(qint64 n, qint64 k)
{
    // No way to choose: the logarithm of zero, which hypergeometric turns into a chance of 0.
    if (k < 0 || k > n)
        return -INFINITY;
    return std::lgammal(static_cast<long double>(n + 1)) - std::lgammal(static_cast<long double>(k + 1)) -
           std::lgammal(static_cast<long double>(n - k + 1));
}

// P(x of the sample of n are defective), the population N holding D defective.
long double hypergeometric(qint64 N, qint64 D, qint64 n, qint64 x)
{
    // Logarithms, because the binomials themselves soon overflow. The sample n must not exceed N,
    // which the size check in planRejectChance ensures for both samples.
    const long double l = logChoose(D, x) + logChoose(N - D, n - x) - logChoose(N, n);
    return std::isinf(l) ? 0.0L : std::exp(l);
}

} // namespace

double planRejectChance(const ReferencePlan& plan, qint64 lotSize, qint64 belowT1)
{
    if (!plan.sampled || lotSize < plan.first + plan.second)
        return 0;
    const qint64 N = lotSize, D = belowT1;
    long double reject = 0;
    for (qint64 x1 = 0; x1 <= std::min<qint64>(D, plan.first); ++x1) {
        const long double p1 = hypergeometric(N, D, plan.first, x1);
        if (x1 >= plan.reject1) {
            reject += p1;
        } else if (x1 > plan.accept1) {
            // The second sample from what is left.
            long double second = 0;
            // Starts at the fewest that bring the total to reject2: with x1 = 3 and reject2 = 7,
            // at 4.
            for (qint64 x2 = std::max<qint64>(0, plan.reject2 - x1);
                 x2 <= std::min<qint64>(D - x1, plan.second); ++x2)
                second += hypergeometric(N - plan.first, D - x1, plan.second, x2);
            reject += p1 * second;
        }
    }
    return double(std::min<long double>(1.0L, reject));
}

RejectChance rejectChance(const ReferencePlan& plan, const std::vector<PackageValue>& packages,
                          double nominal, quint64 seed, int trials)
{
    RejectChance c;
    const qint64 N = qint64(packages.size());
    if (!plan.sampled || N < plan.first + plan.second)
        return c;
    c.known = true;
    qint64 below = 0;
    for (const PackageValue& p : packages)
        below += p.belowT1;
    c.belowT1 = planRejectChance(plan, N, below);
    c.trials = trials;
    std::mt19937_64 random(seed);
    // Not reset between trials: a fresh partial shuffle of any arrangement is still a uniform
    // draw.
    std::vector<int> order(static_cast<size_t>(N));
    for (int i = 0; i < int(N); ++i)
        order[size_t(i)] = i;
    const int drawn = plan.first + plan.second;
    qint64 meanRejected = 0, t2Rejected = 0, eitherRejected = 0;
    for (int t = 0; t < trials; ++t) {
        // The first `drawn` of a random order: the plan's two samples, in turn.
        for (int i = 0; i < drawn; ++i) {
            // Picking from i onwards leaves the places already filled alone, so no package is
            // drawn twice in a trial.
            std::uniform_int_distribution<int> pick(i, int(N) - 1);
            std::swap(order[size_t(i)], order[size_t(pick(random))]);
        }
        int first = 0, both = 0;
        bool t2First = false, t2Second = false;
        for (int i = 0; i < drawn; ++i) {
            const PackageValue& p = packages[size_t(order[size_t(i)])];
            (i < plan.first ? first : both) += p.belowT1;
            (i < plan.first ? t2First : t2Second) |= p.belowT2;
        }
        // Until here it held the second sample's count alone; reject2 applies to the total.
        both += first;
        // The second sample is inspected only when the first leaves it open.
        const bool secondTaken = first > plan.accept1 && first < plan.reject1;
        const bool t1Rejects = first >= plan.reject1 || (secondTaken && both >= plan.reject2);
        const bool t2Rejects = t2First || (secondTaken && t2Second);
        // The mean's sample, drawn at random out of the plan's.
        for (int i = 0; i < plan.meanSample; ++i) {
            // This mixes the two samples, so it must stay after the counts above, which tell them
            // apart by position.
            std::uniform_int_distribution<int> pick(i, drawn - 1);
            std::swap(order[size_t(i)], order[size_t(pick(random))]);
        }
        double sum = 0, squares = 0;
        for (int i = 0; i < plan.meanSample; ++i) {
            const double x = packages[size_t(order[size_t(i)])].quantity;
            sum += x;
            squares += x * x;
        }
        const double n = plan.meanSample;
        const double mean = sum / n;
        // Rounding can bring the difference just below zero when all quantities are equal, and the
        // square root would then be NaN.
        const double s = std::sqrt(std::max(0.0, (squares - sum * sum / n) / (n - 1)));
        // With a nominal of 500, s = 4 and k = 0.379, a mean below 498.484 rejects.
        const bool meanRejects = mean < nominal - plan.k * s;
        meanRejected += meanRejects;
        t2Rejected += t2Rejects;
        eitherRejected += t1Rejects || meanRejects || t2Rejects;
    }
    // All three counts are divided by trials, so it has to be above 0.
    c.mean = double(meanRejected) / trials;
    c.belowT2 = double(t2Rejected) / trials;
    c.either = double(eitherRejected) / trials;
    return c;
}

} // namespace ambrel

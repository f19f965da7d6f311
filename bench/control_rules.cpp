// The control chart's rule sets on the simulator's fills: false alarms per
// 1,000 packages of a steady line, and how many packages it takes to flag a
// lasting shift of the mean by half a sigma and by one sigma, each rule set
// against limits learned from the first 100 packages.
//   control_rules [PACKAGES]   (default 100000 steady packages)

#include "SimModel.h"
#include "lot/ControlChart.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace ambrel;

namespace {

// Settled weights of a steady line, as the simulator fills them.
std::vector<double> simulatedFills(long long count, unsigned seed)
{
    sim::SimModel model(0, seed);
    model.state().weightLimit = 1000;
    model.setListened(true);
    model.runCycle(count, 0.0);
    std::vector<double> out;
    out.reserve(size_t(count));
    while ((long long)out.size() < count) {
        model.advance(10);
        for (const sim::SimModel::FillTruth& t : model.takeTruths())
            if (!t.aborted && !t.manual)
                out.push_back(double(t.settled));
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const long long steady = argc > 1 ? std::atoll(argv[1]) : 100000;
    const std::vector<double> fills = simulatedFills(steady + 100, 7);
    ControlLimits limits;
    if (!learnLimits(std::vector<double>(fills.begin(), fills.begin() + 100), 1, 0, limits))
        return 1;
    std::printf(
        "simulated line: %lld steady packages; limits from the first 100: centre %.2f g, sigma %.2f g\n",
        steady, limits.centre, limits.sigma);
    std::printf("%-18s %14s %16s %14s %14s\n", "rule set", "alarms /1000", "points /1000", "flag 0.5 sigma",
                "flag 1 sigma");
    for (const RuleSet rules : {RuleSet::Rule1, RuleSet::WesternElectric, RuleSet::Ewma}) {
        // A false alarm on the steady line, as the operator hears it: a point
        // breaking a rule with none in the eight before (the alarm's window);
        // and the points breaking one, for the run length.
        ControlChart chart(1, rules, limits);
        long long alarms = 0, points = 0, sinceLast = 1000;
        for (size_t i = 100; i < fills.size(); ++i) {
            const bool broken = chart.add(fills[i]) != 0;
            points += broken;
            alarms += broken && sinceLast >= 8;
            sinceLast = broken ? 0 : sinceLast + 1;
        }
        // A shift from the first point of a fresh chart on, over stretches
        // of the same steady fills; the packages until the first flag.
        double delays[2] = {0, 0};
        const int runs = 500;
        for (int s = 0; s < 2; ++s) {
            const double shift = (s == 0 ? 0.5 : 1.0) * limits.sigma;
            long long total = 0;
            for (int run = 0; run < runs; ++run) {
                ControlChart shifted(1, rules, limits);
                size_t at = 100 + size_t(run) * 150 % (fills.size() - 1200);
                long long n = 0;
                while (n < 1000 && !(shifted.add(fills[at++] + shift)))
                    ++n;
                total += n + 1;
            }
            delays[s] = double(total) / runs;
        }
        const double n = double(fills.size() - 100);
        std::printf("%-18s %14.2f %16.2f %14.1f %14.1f\n", qPrintable(ruleSetName(rules)),
                    1000.0 * double(alarms) / n, 1000.0 * double(points) / n, delays[0], delays[1]);
    }
    std::printf(
        "(points breaking a rule in a stable normal process, from the run lengths: rule 1 one in 370 =\n"
        " 2.7 /1000; Western Electric 1-4 one in 92 = 10.9 /1000; the EWMA about one in 400 = 2.5 /1000.\n"
        " flag: the mean packages until the first point breaking a rule, 500 runs each)\n");
    return 0;
}

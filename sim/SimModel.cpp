/*
 * Steps a filling machine through key presses and elapsed time. Both change one shared state,
 * which is then rendered as a status line. A key press changes the state at once, while filling,
 * landing product and the timed calibration steps progress in the time step. That step also drives
 * an optional line of containers, which starts and stops fills through the same routines as the
 * keys. Random draws come from one seeded generator, so an added or reordered draw changes the
 * ones after it.
 */
#include "SimModel.h"

#include <algorithm>
#include <cmath>

namespace sim {

SimModel::SimModel(int32_t selfCheckCode, uint32_t seed) : m_rng(seed)
{
    m_s.selfCheck = selfCheckCode;
    m_s.tare = m_containerWeight;
    m_s.weight = m_containerWeight;
    // Index 0 is a placeholder: the slot number runs from 1 to 5 and indexes this array directly.
    m_slots = {0, 500, 750, 1000, 1500, 2000};
    m_s.savedLimit = m_slots[1];
    rawReadings(0);
    rawReadings(2);
}

// Fills two adjacent raw values, so first must be 0 or 2. Pair 0 sits near 8200; pair 2 adds 41
// per unit of calibration weight, so a weight of 1000 gives 49200, plus or minus 40.
void SimModel::rawReadings(int first)
{
    std::uniform_int_distribution<int32_t> d(-40, 40);
    const int32_t base = first == 0 ? 8200 : 8200 + m_s.calibrationWeight * 41;
    m_s.rawData[first] = base + d(m_rng);
    m_s.rawData[first + 1] = base + d(m_rng);
}

void SimModel::key(char command)
{
    if (m_s.selfCheck != 0) {
        // Only Set ends the power-on self-check.
        if (command == '3' || command == '4')
            m_s.selfCheck = 0;
        // The press that ends the self-check is used up here and does not also act as Set.
        return;
    }
    switch (command) {
    case '1': startStop(); break;
    case '2': menu(); break;
    case '3': setShort(); break;
    case '4': setLong(); break;
    default: break;
    }
}

void SimModel::beginAutoFill()
{
    m_s.autoFill = true;
    m_s.autoFillAborted = false;
    m_s.fillStatus = 1;
    m_s.startState = 1;
    // Hidden behind the start in this frame; moving to 2 once filling shows the progress view.
    m_s.stepCode = 0;
    m_s.duration = 0;
    m_fillMs = 0;
    m_net = 0;
}

// Shared end of a fill: status 0 is an abort, 3 a stopped manual fill, 4 an auto fill that reached
// its limit. The fill flags are read before they are cleared, because they decide whether product
// is still in flight and how the fill is recorded. The container number goes up after an abort
// too.
void SimModel::endFill(int32_t status)
{
    if (m_s.autoFill) {
        // The valve closes, but what is between it and the container still
        // falls in: a few grams, more or less each time.
        std::normal_distribution<double> flight(6.0, 3.0);
        m_inFlight = std::max(0.0, flight(m_rng));
    }
    m_wasAborted = status == 0;
    m_wasManual = m_s.manualFill;
    m_s.fillStatus = status;
    m_s.autoFill = false;
    m_s.manualFill = false;
    ++m_s.containerNumber;
}

void SimModel::startStop()
{
    State& s = m_s;
    if (s.autoFill) {
        s.autoFillAborted = true;
        s.startState = 0;
        endFill(0);
        return;
    }
    if (s.manualFill) {
        s.startState = 0;
        endFill(3);
        return;
    }
    s.autoFillAborted = false;
    // A completed auto fill leaves startState at 1, so the next press only clears it and a further
    // press starts a new fill.
    if (s.startState != 0) {
        s.startState = 0;
    } else if (s.menuItem == 1) {
        beginAutoFill();
    } else if (s.menuItem == 0) {
        s.manualFill = true;
        s.fillStatus = 1;
        s.startState = 1;
        s.duration = 0;
        m_fillMs = 0;
        m_net = 0;
    } else {
        s.startState = 1;
    }
}

// Steps through items 0 to 15 and wraps to 0. Dropping the step code and step time abandons a
// half-done calibration.
void SimModel::menu()
{
    if (m_s.autoFill || m_s.manualFill)
        return;
    m_s.menuItem = (m_s.menuItem + 1) % 16;
    m_s.stepCode = 0;
    m_s.weighing = m_s.menuItem == 2;
    m_s.autoFillAborted = false;
    m_stepMs = 0;
}

void SimModel::setShort()
{
    State& s = m_s;
    if (s.manualFill) {
        s.stepCode = StepNotAllowed;
        return;
    }
    const int32_t item = s.menuItem;
    if (item == 0) {
        s.stepCode = 1;
    } else if (item == 1) {
        // The fill itself is started with Start; Set shows its progress view.
        s.stepCode = s.autoFill ? StepNotAllowed : 2;
    } else if (item == 2) {
        s.stepCode = s.stepCode == 3 ? 0 : 3;
    } else if (item == 3) {
        s.tare = s.tare == 0 ? s.weight : 0;
        s.stepCode = 4;
    } else if (item >= 4 && item <= 11) {
        // Items 4 to 7 lower the limit and 8 to 11 raise it. Item 4 with a limit of 500 would give
        // -500, which is held at 0; the step code becomes 5.
        static const int32_t deltas[] = {-1000, -100, -10, -1, 1000, 100, 10, 1};
        s.weightLimit = std::max(0, s.weightLimit + deltas[item - 4]);
        s.stepCode = item + 1;
    } else if (item == 12) {
        // The first press only shows the current slot; further presses move on, with slot 5 going
        // back to 1. After a store the step code is 13, so the next press shows the same slot
        // again.
        if (s.stepCode == 14)
            s.savedLimitSlot = s.savedLimitSlot % 5 + 1;
        s.stepCode = 14;
    } else if (item == 13) {
        if (s.stepCode == 16)
            s.savedLimitSlot = s.savedLimitSlot % 5 + 1;
        s.savedLimit = m_slots[size_t(s.savedLimitSlot)];
        s.stepCode = 16;
    } else if (item == 14) {
        s.stepCode = 18;
    } else if (item == 15) {
        // Calibration runs 19, 20, then 21 and 23 by turns while the weight is chosen, a long
        // press to 22, then 24, 25, 26 and a long press to 27. Steps 19 and 24 are left by time in
        // advance(); a short press during them gives StepNotAllowed, and the next one starts again
        // at 19.
        switch (s.stepCode) {
        case 0:
        case 27:
        case StepNotAllowed:
            s.stepCode = 19;
            m_stepMs = 0;
            break;
        case 20: s.stepCode = 21; break;
        case 21:
        case 23:
            // Each short press offers the next calibration weight.
            s.calibrationWeight = s.calibrationWeight >= 5000 ? 500 : s.calibrationWeight + 500;
            // Alternating the code makes each new weight a step change as well.
            s.stepCode = s.stepCode == 21 ? 23 : 21;
            break;
        case 22:
            s.stepCode = 24;
            m_stepMs = 0;
            break;
        case 25: s.stepCode = 26; break;
        default: s.stepCode = StepNotAllowed; break;
        }
    }
}

// Long presses confirm what a short press has put on show, so each action requires its matching
// step code; anything else is answered with StepNotAllowed.
void SimModel::setLong()
{
    State& s = m_s;
    const int32_t item = s.menuItem;
    if (item == 12 && s.stepCode == 14) {
        m_slots[size_t(s.savedLimitSlot)] = s.weightLimit;
        s.savedLimit = s.weightLimit;
        s.stepCode = 13;
    } else if (item == 13 && s.stepCode == 16) {
        s.weightLimit = s.savedLimit;
        s.stepCode = 15;
    } else if (item == 14 && s.stepCode == 18) {
        m_slots = {0, 0, 0, 0, 0, 0};
        s.savedLimit = 0;
        s.weightLimit = 1000;
        s.stepCode = 17;
    } else if (item == 15 && (s.stepCode == 21 || s.stepCode == 23)) {
        s.stepCode = 22;
    } else if (item == 15 && s.stepCode == 26) {
        s.stepCode = 27;
    } else {
        s.stepCode = StepNotAllowed;
    }
}

// Order matters: product moves first, then the line may lift or replace the container, and the
// weight is computed last so that it reflects both.
void SimModel::advance(int64_t ms)
{
    State& s = m_s;
    std::normal_distribution<double> noise(0.0, 0.6);
    // What was in flight when the valve closed lands first (the stop's own frame shows the weight at the
    // stop).
    const bool landing = !s.autoFill && !s.manualFill && m_inFlight > 0;
    if (landing) {
        // Up to 30 g land per 100 ms, so 6 g in flight are down after one 100 ms step.
        const double landed = std::min(m_inFlight, 30.0 * (double(ms) / 100.0));
        m_net += landed;
        m_inFlight -= landed;
    }
    if (s.autoFill) {
        m_fillMs += ms;
        s.duration = m_fillMs / 100; // tenths of a second
        if (s.fillStatus == 1 && m_fillMs >= 500) {
            s.fillStatus = 2;
            s.stepCode = 2;
        }
        if (s.fillStatus == 2) {
            // Fast at first, slowing down as the product nears the limit.
            // The valve closes at the limit, shifted by the drift so far.
            const double stopAt = s.weightLimit + m_stopShift;
            const double remaining = stopAt - m_net;
            // The flow is 8 percent of the remainder per 100 ms: 80 g with 1000 g to go. The 0.3 g
            // floor takes over below 3.75 g; without it the net weight would creep towards the
            // limit without reaching it.
            m_net += std::max(0.3, remaining * 0.08) * (double(ms) / 100.0);
            if (m_net >= stopAt) {
                // A long time step can overshoot, so the net weight is set back to the closing
                // point.
                m_net = stopAt;
                // The shift applies from the following fill: with a start of 3 and a drift of 2 g,
                // fills 1 to 3 close at the limit and fill 4 closes 2 g above it. Aborted fills
                // are not counted.
                if (++m_autoFillsDone >= m_driftFrom)
                    m_stopShift += m_drift;
                s.stepCode = 0; // a step change: the screen shows the finished fill
                endFill(4);
            }
        }
    } else if (s.manualFill) {
        m_fillMs += ms;
        s.duration = m_fillMs / 100;
        s.fillStatus = 1;
        m_net += 25.0 * (double(ms) / 100.0);
    }
    if (s.menuItem == 15 && (s.stepCode == 19 || s.stepCode == 24)) {
        m_stepMs += ms;
        if (m_stepMs >= m_timedStepMs) {
            if (s.stepCode == 19) {
                rawReadings(0);
                s.stepCode = 20;
            } else {
                rawReadings(2);
                s.stepCode = 25;
            }
        }
    }
    cycle(ms, landing);
    const bool steady = !s.autoFill && !s.manualFill;
    // Noise is drawn only while filling, so a resting scale shows a constant weight.
    s.weight = int32_t(std::lround(m_containerWeight + m_net + (steady ? 0.0 : noise(m_rng))));
}

// Fields are identified by position alone, so their order is the protocol; flags are sent as 1 or
// 0.
std::string SimModel::frame() const
{
    const State& s = m_s;
    auto n = [](int64_t v) { return std::to_string(v); };
    auto f = [](bool b) { return std::string(b ? "1" : "0"); };
    std::string out = "#";
    out += n(s.containerNumber) + ',' + n(s.weight) + ',' + n(s.tare) + ',' + n(s.weightLimit) + ',' +
           n(s.fillStatus) + ',' + f(s.manualFill) + ',' + f(s.weighing) + ',' + f(s.autoFill) + ',' +
           f(s.autoFillAborted) + ',' + n(s.selfCheck) + ',' + n(s.startState) + ',' + n(s.menuItem) + ',' +
           n(s.stepCode) + ',' + n(s.duration) + ',' + n(s.savedLimitSlot) + ',' + n(s.savedLimit) + ',' +
           n(s.rawData[0]) + ',' + n(s.rawData[1]) + ',' + n(s.rawData[2]) + ',' + n(s.rawData[3]) + ',' +
           n(s.calibrationWeight) + '$';
    return out;
}

void SimModel::runCycle(long long fills, double abortChance, double manualChance)
{
    m_cycleLeft = fills;
    m_abortChance = abortChance;
    m_manualChance = manualChance;
    m_cycle = fills > 0 ? Cycle::Waiting : Cycle::Off;
    m_cycleMs = 0;
}

// Swapping hands over the collected records and leaves the member empty, so a record is returned
// once.
std::vector<SimModel::FillTruth> SimModel::takeTruths()
{
    std::vector<FillTruth> out;
    out.swap(m_truths);
    return out;
}

// While nobody listens the line's clock stands still and no stage changes, though a fill already
// running goes on in advance().
void SimModel::cycle(int64_t ms, bool landing)
{
    if (m_cycle == Cycle::Off || !m_listened)
        return;
    State& s = m_s;
    m_cycleMs += ms;
    switch (m_cycle) {
    case Cycle::Off: break;
    case Cycle::Waiting:
        if (m_cycleMs < 500 || s.autoFill || s.manualFill)
            break;
        // Cleared first because startStop() would otherwise take a leftover 1 as a stop and start
        // no manual fill.
        s.startState = 0;
        // Kept now, since endFill() raises the number before the record is written.
        m_cycleContainer = s.containerNumber;
        m_abortAtMs = -1;
        m_manualStopAt = -1;
        if (std::uniform_real_distribution<double>(0, 1)(m_rng) < m_manualChance) {
            // The operator fills this one by hand, and stops short of the limit.
            s.menuItem = 0;
            startStop();
            // With a limit of 1000 the stop falls between 600 and 900 g.
            m_manualStopAt = std::uniform_real_distribution<double>(0.6, 0.9)(m_rng) * s.weightLimit;
        } else {
            s.menuItem = 1;
            beginAutoFill();
            if (std::uniform_real_distribution<double>(0, 1)(m_rng) < m_abortChance)
                m_abortAtMs = std::uniform_int_distribution<int64_t>(1000, 4000)(m_rng);
        }
        m_cycle = Cycle::Filling;
        m_cycleMs = 0;
        break;
    case Cycle::Filling:
        if (s.autoFill && m_abortAtMs >= 0 && m_fillMs >= m_abortAtMs)
            startStop(); // the operator aborts it
        if (s.manualFill && m_net >= m_manualStopAt)
            startStop(); // the operator stops it
        // Checked after the two stops above, so a fill they end moves on to settling in the same
        // call.
        if (!s.autoFill && !s.manualFill) {
            m_cycle = Cycle::Settling;
            m_cycleMs = 0;
        }
        break;
    case Cycle::Settling:
        // The settled weight is lifted off only after a frame has shown it.
        if (m_inFlight > 0 || landing || m_cycleMs < 1000)
            break;
        // Recorded before the weights are cleared below. With container and tare at 150 and 1006 g
        // of product, the settled value is 1006.
        m_truths.push_back({m_cycleContainer, s.weightLimit,
                            int64_t(std::lround(m_containerWeight + m_net)) - s.tare, m_wasAborted,
                            m_wasManual});
        m_containerWeight = 0; // lifted off the scale
        m_net = 0;
        m_cycle = Cycle::Lifted;
        m_cycleMs = 0;
        break;
    case Cycle::Lifted:
        if (m_cycleMs < 500)
            break;
        m_containerWeight = 150; // the next, empty one
        m_cycle = --m_cycleLeft > 0 ? Cycle::Waiting : Cycle::Off;
        m_cycleMs = 0;
        // The count goes up only when pauses are on and another fill remains. With a pause every 3
        // fills, the line stands after 3, 6 and so on; even-numbered pauses are spent in the menu
        // at item 3.
        if (m_cycle == Cycle::Waiting && m_pauseEvery > 0 && ++m_fillsCycled % m_pauseEvery == 0) {
            m_cycle = Cycle::Paused;
            s.startState = 0;
            if (++m_pauses % 2 == 0) {
                s.menuItem = 3;
                s.stepCode = 0;
            }
        }
        break;
    case Cycle::Paused:
        if (m_cycleMs < m_pauseMs)
            break;
        s.menuItem = 1;
        s.stepCode = 0;
        m_cycle = Cycle::Waiting;
        m_cycleMs = 0;
        break;
    }
}

} // namespace sim

#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sim {

// A stand-in for the filling machine: its state as the status frames report
// it, driven by the command bytes "1" to "4" and by the passing of time.
class SimModel {
public:
    struct State {
        int64_t containerNumber = 1;
        int32_t weight = 150;
        int32_t tare = 150;
        int32_t weightLimit = 1000;
        int32_t fillStatus = 0;
        bool manualFill = false;
        bool weighing = false;
        bool autoFill = false;
        bool autoFillAborted = false;
        int32_t selfCheck = 0;
        int32_t startState = 0;
        int32_t menuItem = 0;
        int32_t stepCode = 0;
        int64_t duration = 0;
        int32_t savedLimitSlot = 1;
        int32_t savedLimit = 0;
        int32_t rawData[4] = {0, 0, 0, 0};
        int32_t calibrationWeight = 1000;
    };

    static constexpr int32_t StepNotAllowed = 28;
    static constexpr int64_t TimedStepMs = 10000; // the two timed calibration steps

    explicit SimModel(int32_t selfCheckCode = 1, uint32_t seed = 1);

    void setTimedStepMs(int64_t ms) { m_timedStepMs = ms; }

    // What was really filled: the container, its limit, the net weight once
    // the liquid in flight had landed, and whether the fill was aborted.
    struct FillTruth {
        int64_t container = 0;
        int32_t target = 0;
        int64_t settled = 0;
        bool aborted = false;
        bool manual = false; // a manual fill, stopped by the operator
    };
    // A filling line: `fills` containers, one after the other, each started,
    // filled (now and then aborted, with the given chance), left to settle,
    // lifted off and replaced. Runs only while `listened` is set.
    void runCycle(long long fills, double abortChance, double manualChance = 0);
    void setListened(bool listened) { m_listened = listened; }
    // A line that stands now and then: after every `everyFills` fills it
    // stands for `ms` of machine time, stopped at the machine, and the
    // next time in its menu, by turns.
    void setPauses(long long everyFills, int64_t ms)
    {
        m_pauseEvery = everyFills;
        m_pauseMs = ms;
    }
    // A line going out of adjustment: each auto fill's valve closes this many
    // grams later than the one before (negative: earlier).
    // The drift begins once `from` auto fills are done.
    void setDrift(double gramsPerFill, long long from = 0)
    {
        m_drift = gramsPerFill;
        m_driftFrom = from;
    }
    // Truths of fills that have settled since the last call.
    std::vector<FillTruth> takeTruths();
    void key(char command);
    // Lets machine time pass: fills, timed steps, scale noise. The simulator
    // calls it once per frame it sends.
    void advance(int64_t ms);

    const State& state() const { return m_s; }
    State& state() { return m_s; }

    // "#" f0 "," ... "," f20 "$", without the line end.
    std::string frame() const;

private:
    void startStop();
    void menu();
    void setShort();
    void setLong();
    void beginAutoFill();
    void endFill(int32_t status);
    void rawReadings(int first);
    void cycle(int64_t ms, bool landing);

    enum class Cycle { Off, Waiting, Filling, Settling, Lifted, Paused };

    State m_s;
    std::array<int32_t, 6> m_slots{}; // stored limits, slot 1..5
    int32_t m_containerWeight = 150;  // empty container on the scale
    double m_net = 0;                 // product in the container, grams
    int64_t m_fillMs = 0;
    int64_t m_stepMs = 0; // time spent in a timed calibration step
    int64_t m_timedStepMs = TimedStepMs;
    std::mt19937 m_rng;
    double m_inFlight = 0; // product still falling after the valve closed, grams
    bool m_wasAborted = false;
    bool m_wasManual = false;
    // The filling line.
    Cycle m_cycle = Cycle::Off;
    long long m_cycleLeft = 0;
    double m_abortChance = 0;
    double m_drift = 0, m_stopShift = 0;
    long long m_driftFrom = 0, m_autoFillsDone = 0;
    double m_manualChance = 0;
    double m_manualStopAt = -1; // grams at which the operator stops a manual fill
    int64_t m_cycleMs = 0;
    int64_t m_abortAtMs = -1;
    int64_t m_cycleContainer = 0;
    bool m_listened = true;
    long long m_pauseEvery = 0, m_fillsCycled = 0, m_pauses = 0;
    int64_t m_pauseMs = 0;
    std::vector<FillTruth> m_truths;
};

} // namespace sim

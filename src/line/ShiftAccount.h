#pragma once

#include "ShiftPlan.h"
#include "fill/FillTracker.h"
#include "frame/StatusFrame.h"
#include "lot/Lot.h"

#include <array>
#include <deque>
#include <optional>
#include <vector>

namespace ambrel {

// What the line does at a moment, from its frames: every second of a shift
// is in exactly one of these.
enum class LineState {
    Filling,  // a fill under way (auto or manual, started or filling)
    Ready,    // started, between fills
    Menu,     // in the machine's menu (other than its auto fill item), calibrating, or self-checking
    Stopped,  // stopped or aborted at the machine
    NoFrames, // the link down, or no frame for longer than the silence time
    Break,    // a planned break (whatever the line does then)
};
inline constexpr int LineStateCount = 6;
QString lineStateName(LineState state);
LineState lineStateOf(const DeviceStatus& status);

// A stretch without a fill completing, longer than the stop time: from the
// last fill's end to the next fill's start. Held per shift as its part
// inside that shift, planned breaks taken out.
struct LineStop {
    qint64 beginMs = 0, endMs = 0; // the whole stop
    qint64 lostMs = 0;             // of it inside this shift, breaks out
    QString reason;                // NotGiven until the operator gives one
};
inline const QString NotGiven = QStringLiteral("not given");

// A stretch of one state, for the shift's timeline.
struct StateSpan {
    qint64 fromMs = 0, toMs = 0;
    LineState state = LineState::NoFrames;
};

// A lot that closed in the shift, as its report names it.
struct ShiftLot {
    QString id;
    qint64 firstMs = 0, lastMs = 0;
    qint64 packages = 0;
    bool passed = false;
    QString verdict; // "PASS", or "FAIL" with the rules failed
};

struct ShiftTimes {
    ShiftPlan::Period period;
    // The part of the shift the run saw: from its first frame (or the
    // shift's start) to the end of the data (or the shift's end).
    qint64 fromMs = 0, toMs = 0;
    // Its planned breaks, found once when the shift began.
    std::vector<std::pair<qint64, qint64>> breaks;
    std::array<qint64, LineStateCount> ms{}; // by LineState
    std::vector<LineStop> stops;
    qint64 autoFills = 0, manualFills = 0, abortedFills = 0;
    qint64 judged = 0, good = 0; // fills judged against a product, and those that are good packages
    qint64 packages = 0, belowT1 = 0, belowT2 = 0, aboveUpper = 0;
    qint64 packageGrams = 0; // the packages' net weights, summed exactly
    // The complete auto fills (start, end), in order: what a cycle is learned from.
    std::vector<std::pair<qint64, qint64>> cycleFills;
    std::vector<StateSpan> spans; // the timeline, neighbours of one state joined
    std::vector<ShiftLot> lots;   // closed in the shift
    qint64 alarmsRaised = 0, alarmsAcknowledged = 0;
    // Fills not seen whole (under way at the first frame, or cut off by the
    // end of the link): neither units made nor rejects, left out and named.
    qint64 notSeenWhole = 0;
    // Planned break time the line worked through (fills made then): counted
    // as worked, in planned time, not as break.
    qint64 breakWorkedMs = 0;
    qint64 acknowledgeMs = 0; // summed over the alarms acknowledged: raised to acknowledged
    qint64 plannedMs() const { return toMs - fromMs - ms[size_t(LineState::Break)]; }
    qint64 stopMs() const;
};

// The shifts of a line as its frames and fills come: the time of each in
// its states, and its stops. A frame's state lasts until the next frame,
// for at most the silence time; beyond it, and while the link is down, the
// time is NoFrames. A shift is handed over once its figures are final: a
// stop time after its end (a stop found later may still reach back into it).
class ShiftAccount {
public:
    ShiftAccount(ShiftPlan plan, qint64 stopAfterMs, qint64 silenceMs = 5000);

    void frame(const DeviceStatus& status, qint64 ms);
    void linkDown(qint64 ms);
    // A fill, with its judgement when there is a product: counted in the
    // shift it ended in, or, when that one was handed over already, in the
    // shift under way.
    void fill(const FillRecord& record, const std::optional<PackageJudgement>& judged = std::nullopt);
    // Time accounted up to ms (nothing came since): the shifts final by then.
    std::vector<ShiftTimes> advance(qint64 ms);
    // The end of the data at ms: every shift, the last cut at ms.
    std::vector<ShiftTimes> finish(qint64 ms);

    // A lot that closed at its last package's end; an alarm raised, and one
    // acknowledged (it was raised at raisedMs), each in the shift of its time.
    void lot(const ShiftLot& lot);
    void alarmRaised(qint64 ms);
    void alarmAcknowledged(qint64 raisedMs, qint64 ms);

    // The stop under way: where it began (none while fills come).
    std::optional<qint64> openStop() const { return m_stopBegin; }
    // The shift under way as it stands: accounted up to the last frame or
    // advance, an open stop reaching to then; nothing before the first frame.
    std::optional<ShiftTimes> current() const;
    // The reason for the stop that began at beginMs, in every shift not yet
    // handed over it reaches into and its parts still to come; false when
    // no such stop is held any more.
    bool setReason(qint64 beginMs, const QString& reason);
    // The stops not yet handed over, whole (their parts joined), oldest first.
    std::vector<LineStop> stops() const;

private:
    void accountTo(qint64 ms);
    void account(qint64 from, qint64 to, LineState state);
    ShiftTimes& shiftAt(qint64 ms);
    ShiftTimes* heldAt(qint64 ms);
    void recordStop(qint64 from, qint64 to);
    // Break time in [from, to) the line worked through: moved from break to `state`.
    void reclaimBreak(qint64 from, qint64 to, LineState state);
    // Whether both moments fall in one planned break of a shift held.
    bool inOneBreak(qint64 a, qint64 b);
    std::vector<ShiftTimes> takeFinal(qint64 ms, bool all);

    ShiftPlan m_plan;
    qint64 m_stopAfterMs, m_silenceMs;
    std::deque<ShiftTimes> m_shifts; // not yet handed over, oldest first
    bool m_started = false;
    qint64 m_accountedTo = 0; // time accounted up to here
    qint64 m_lastFrameMs = 0;
    LineState m_state = LineState::NoFrames;
    bool m_linkDown = false;
    qint64 m_lastFillEnd = 0;
    std::optional<qint64> m_stopBegin;
    // The fill under way by the frames (its record comes once it settles):
    // a pause ends where it began, not where its record completes.
    std::optional<qint64> m_fillSince;
    qint64 m_lastFillingMs = 0;
    qint64 m_reclaimedTo = 0; // break time reclaimed as worked up to here
    qint64 m_firstFrameMs = 0;
    bool m_firstFrameFilling = false;
    qint64 m_stopRecordedTo = 0; // the open stop is in its shifts up to here
    QString m_openReason;        // given for the open stop, for its parts still to come
};

// A shift's stop time by reason, the largest first (Pareto order).
std::vector<std::pair<QString, qint64>> stopsByReason(const ShiftTimes& shift);

// A shift's figures, each with how it was made. A figure that lacks its
// inputs is not given; `missing` says why.
struct ShiftFigures {
    qint64 plannedMs = 0;               // the shift's time without planned breaks
    qint64 stopMs = 0;                  // lost to stops, breaks out
    qint64 runMs = 0;                   // planned minus stops
    qint64 fills = 0;                   // every fill completed: auto, manual, aborted
    std::optional<qint64> idealCycleMs; // as used
    std::optional<double> availability, performance, quality, oee;
    // The stops (their parts in this shift), and between them: mean time
    // between stops (run time / stops) and to restart (stop time / stops),
    // ISO 22400-2's MTBF and MTTR with each stop taken as a failure; not
    // given without a stop.
    qint64 stops = 0;
    std::optional<qint64> mtbfMs, mttrMs;
    QStringList missing;
};
// Availability = run time / planned time; performance = ideal cycle x fills
// / run time (the ideal cycle given, or nothing); quality = good packages /
// fills judged. OEE, their product, only when all three are known.
ShiftFigures shiftFigures(const ShiftTimes& shift, std::optional<qint64> idealCycleMs);
// The fastest sustained cycle: the shortest mean over `window` fills in a
// row, from their starts; nothing with fewer fills.
std::optional<qint64> fastestSustainedCycle(const std::vector<qint64>& fillStarts, int window = 20);
// The ideal cycle learned from complete auto fills: the fastest sustained
// cycle within a run free of stops (no pause from one fill's end to the
// next one's start longer than the stop time); nothing without such a run
// of more than `window` fills.
std::optional<qint64> learnedCycle(const std::vector<std::pair<qint64, qint64>>& fills, qint64 stopAfterMs,
                                   int window = 20);

} // namespace ambrel

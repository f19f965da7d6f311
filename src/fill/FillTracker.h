#pragma once

#include "frame/StatusFrame.h"

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace ambrel {

enum class FillKind { Auto, Manual };
enum class FillOutcome { ReachedLimit, StoppedByOperator, Aborted, LinkEnded };

QString fillKindText(FillKind kind);
QString fillOutcomeText(FillOutcome outcome);

// What a record says about how it was seen, beside its outcome.
enum FillFlag : quint8 {
    FillJoined = 1,        // resumed after a link gap (a reconnect, the next log file)
    FillGap = 2,           // frames missing for longer than GapMs while it filled
    FillNetBelowZero = 4,  // the net weight at the stop was below zero: not a fill
    FillLiftedEarly = 8,   // the container was off the scale at the stop: not a fill
    FillDamagedInput = 16, // a damaged log line was skipped while it filled
};

// One fill of one container, as the status frames showed it.
struct FillRecord {
    qint64 container = 0; // the container number while it filled
    qint64 startMs = 0;   // UTC, ms since the epoch
    qint64 endMs = 0;
    qint64 duration = 0; // the device's Duration at the stop
    FillKind kind = FillKind::Auto;
    FillOutcome outcome = FillOutcome::ReachedLimit;
    qint32 target = 0;       // WeightLimit at the start
    qint64 netAtStop = 0;    // Weight - Tare of the stop frame
    qint64 settledNet = 0;   // the highest net weight while the container settled
    qint64 fillingMs = 0;    // time seen filling, start to stop, without the gaps
    qint64 longestGapMs = 0; // the longest time between two of its frames
    quint8 flags = 0;        // FillFlag

    qint64 deviation() const { return settledNet - target; }
    // Deviation in percent of the target; 0 without a target.
    double deviationPercent() const { return target ? 100.0 * double(deviation()) / double(target) : 0.0; }
    // Whether its weights can be those of a fill at all.
    bool plausible() const { return !(flags & (FillNetBelowZero | FillLiftedEarly)); }
    // An auto fill that ran to its limit and was weighed: what the figures are about.
    bool reachedLimit() const
    {
        return kind == FillKind::Auto && outcome == FillOutcome::ReachedLimit && plausible();
    }
    bool operator==(const FillRecord&) const = default;
};

// Turns decoded frames into fill records.
//
// A fill runs from the first frame whose FillStatus is 1 or 2 to the first
// frame whose FillStatus is 0, 3 or 4, or that has AutoFillAborted set; or
// until a frame shows another container (other than the next one, which the
// machine counts on to at the stop): then it was cut short. After the stop the
// container settles: liquid still in flight lands in it, so its record is
// finished only when the container is lifted (the net weight falls below half
// of the highest seen), the next fill starts, or SettleMs have passed; the
// settled net weight is the highest net weight seen from the stop to then.
//
// A link gap (lost, disconnected, the end of one log file) does not end a
// fill: if the next frames show the same container still filling, or its
// stop, the parts are one fill (flagged as joined); anything else, or the end
// of everything (finish), cuts it short.
class FillTracker {
public:
    static constexpr qint64 SettleMs = 5000;
    // Frames further apart than this while a fill runs are a gap in the
    // record (the machine sends ten or more a second).
    static constexpr qint64 GapMs = 1000;

    // One decoded frame: utcMs is its time of arrival, as recorded;
    // steadyMs the same on a clock that never steps back, for spans.
    std::vector<FillRecord> feed(const DeviceStatus& status, qint64 utcMs, qint64 steadyMs);
    std::vector<FillRecord> feed(const DeviceStatus& status, qint64 timeMs)
    {
        return feed(status, timeMs, timeMs);
    }
    // The link went away: a settling fill is finished, one under way waits
    // for what the next frames show.
    std::vector<FillRecord> linkEnded();
    // No frame will follow: a fill under way or waiting is cut short.
    std::vector<FillRecord> finish();
    // The fill that the last frame stopped, once: settling starts, and its
    // record is complete but for the settled weight.
    std::optional<FillRecord> takeStopped() { return std::exchange(m_stopped, std::nullopt); }
    // A line of the log could not be read: the fill under way rests on it.
    void inputDamaged()
    {
        if (m_phase != Phase::Idle)
            m_fill.flags |= FillDamagedInput;
    }

private:
    enum class Phase { Idle, Filling, Interrupted, Settling };

    void start(const DeviceStatus& status, qint64 utcMs, qint64 steadyMs);
    void stop(const DeviceStatus& status, qint64 utcMs, qint64 steadyMs);
    FillRecord cutShort();
    bool resumes(const DeviceStatus& status) const;

    Phase m_phase = Phase::Idle;
    FillRecord m_fill;
    qint64 m_seenUtc = 0, m_seenSteady = 0; // the last frame of the fill under way
    qint64 m_stopSteady = 0;
    qint64 m_peakNet = 0; // the highest net weight while it filled
    std::optional<FillRecord> m_stopped;
};

} // namespace ambrel

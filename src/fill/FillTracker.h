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

// One fill of one container, as the status frames showed it.
struct FillRecord {
    qint64 container = 0;   // the container number while it filled
    qint64 startMs = 0;     // computer clock, ms since the epoch
    qint64 endMs = 0;
    qint64 duration = 0;    // the device's Duration at the stop
    FillKind kind = FillKind::Auto;
    FillOutcome outcome = FillOutcome::ReachedLimit;
    qint32 target = 0;      // WeightLimit at the start
    qint64 netAtStop = 0;   // Weight - Tare of the stop frame
    qint64 settledNet = 0;  // the highest net weight while the container settled

    qint64 deviation() const { return settledNet - target; }
    // Deviation in percent of the target; 0 without a target.
    double deviationPercent() const { return target ? 100.0 * double(deviation()) / double(target) : 0.0; }
    bool operator==(const FillRecord&) const = default;
};

// Turns decoded frames into fill records.
//
// A fill runs from the first frame whose FillStatus is 1 or 2 to the first
// frame whose FillStatus is 0, 3 or 4, or that has AutoFillAborted set, or
// until the link ends, or until a frame shows another container (other than
// the next one, which the machine counts on to at the stop): then it was cut
// short, as by the link. After the stop the container settles: liquid still in
// flight lands in it, so its record is finished only when the container is
// lifted (the net weight falls below half of the highest seen), the next fill
// starts, or SettleMs have passed; the settled net weight is the highest net
// weight seen from the stop to then.
class FillTracker {
public:
    static constexpr qint64 SettleMs = 5000;

    // One decoded frame, with the computer's time of its arrival. Returns the
    // record it completes, if any.
    std::vector<FillRecord> feed(const DeviceStatus& status, qint64 timeMs);
    // The link ended: a fill under way is cut short, a settling one is finished.
    std::vector<FillRecord> linkEnded(qint64 timeMs);
    // The fill that the last frame stopped, once: settling starts, and its
    // record is complete but for the settled weight.
    std::optional<FillRecord> takeStopped() { return std::exchange(m_stopped, std::nullopt); }
private:
    enum class Phase { Idle, Filling, Settling };

    void start(const DeviceStatus& status, qint64 timeMs);

    Phase m_phase = Phase::Idle;
    FillRecord m_fill;
    qint64 m_seenMs = 0; // the last frame of the fill under way
    std::optional<FillRecord> m_stopped;
};

} // namespace ambrel

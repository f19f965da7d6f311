#include "FillTracker.h"

namespace ambrel {

QString fillKindText(FillKind kind) { return kind == FillKind::Auto ? QStringLiteral("auto") : QStringLiteral("manual"); }

QString fillOutcomeText(FillOutcome outcome)
{
    switch (outcome) {
    case FillOutcome::ReachedLimit: return QStringLiteral("reached limit");
    case FillOutcome::StoppedByOperator: return QStringLiteral("stopped by operator");
    case FillOutcome::Aborted: return QStringLiteral("aborted");
    case FillOutcome::LinkEnded: return QStringLiteral("cut short by the link");
    }
    return {};
}

namespace {

bool isRunning(qint32 fillStatus) { return fillStatus == 1 || fillStatus == 2; }
qint64 netOf(const DeviceStatus& s) { return qint64(s.Weight) - qint64(s.Tare); }

} // namespace

void FillTracker::start(const DeviceStatus& s, qint64 timeMs)
{
    m_phase = Phase::Filling;
    m_fill = FillRecord{};
    m_fill.container = s.ContainerNumber;
    m_fill.startMs = timeMs;
    m_fill.kind = s.ManualFill ? FillKind::Manual : FillKind::Auto;
    m_fill.target = s.WeightLimit;
    m_fill.duration = s.Duration;
    m_fill.netAtStop = m_fill.settledNet = netOf(s);
    m_seenMs = timeMs;
}

std::vector<FillRecord> FillTracker::feed(const DeviceStatus& s, qint64 timeMs)
{
    std::vector<FillRecord> done;
    const qint64 net = netOf(s);
    if (m_phase == Phase::Settling) {
        const bool lifted = net * 2 < m_fill.settledNet;
        const bool late = timeMs - m_fill.endMs > SettleMs;
        if (lifted || late || (isRunning(s.FillStatus) && !s.AutoFillAborted)) {
            done.push_back(m_fill);
            m_phase = Phase::Idle;
        } else {
            m_fill.settledNet = std::max(m_fill.settledNet, net);
            return done;
        }
    }
    if (m_phase == Phase::Idle) {
        if (isRunning(s.FillStatus) && !s.AutoFillAborted)
            start(s, timeMs);
        return done;
    }
    // Filling.
    const bool stopped = s.AutoFillAborted || !isRunning(s.FillStatus);
    // The machine counts the container on at the stop; any other change of
    // number is another container (another machine on the link after a
    // reconnect): the fill seen so far was cut short.
    if (s.ContainerNumber != m_fill.container && !(stopped && s.ContainerNumber == m_fill.container + 1)) {
        m_fill.endMs = m_seenMs;
        m_fill.outcome = FillOutcome::LinkEnded;
        done.push_back(m_fill);
        m_phase = Phase::Idle;
        if (!stopped)
            start(s, timeMs);
        m_seenMs = timeMs;
        return done;
    }
    m_seenMs = timeMs;
    m_fill.duration = s.Duration;
    if (!stopped) {
        m_fill.netAtStop = m_fill.settledNet = net;  // the last seen, should the link end now
        return done;
    }
    m_fill.endMs = timeMs;
    m_fill.netAtStop = m_fill.settledNet = net;
    if (s.AutoFillAborted || s.FillStatus == 0)
        m_fill.outcome = FillOutcome::Aborted;
    else if (s.FillStatus == 3)
        m_fill.outcome = FillOutcome::StoppedByOperator;
    else if (s.FillStatus == 4)
        m_fill.outcome = FillOutcome::ReachedLimit;
    else
        m_fill.outcome = FillOutcome::Aborted;  // a stop code the device does not send
    m_phase = Phase::Settling;
    m_stopped = m_fill;
    return done;
}

std::vector<FillRecord> FillTracker::linkEnded(qint64 timeMs)
{
    std::vector<FillRecord> done;
    if (m_phase == Phase::Filling) {
        m_fill.endMs = timeMs;
        m_fill.outcome = FillOutcome::LinkEnded;
        done.push_back(m_fill);
    } else if (m_phase == Phase::Settling) {
        done.push_back(m_fill);
    }
    m_phase = Phase::Idle;
    return done;
}

} // namespace ambrel

#include "FillTracker.h"

namespace ambrel {

QString fillKindText(FillKind kind)
{
    return kind == FillKind::Auto ? QStringLiteral("auto") : QStringLiteral("manual");
}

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

bool isRunning(const DeviceStatus& s)
{
    return (s.FillStatus == 1 || s.FillStatus == 2) && !s.AutoFillAborted;
}
qint64 netOf(const DeviceStatus& s) { return qint64(s.Weight) - qint64(s.Tare); }

} // namespace

void FillTracker::start(const DeviceStatus& s, qint64 utcMs, qint64 steadyMs)
{
    m_phase = Phase::Filling;
    m_fill = FillRecord{};
    m_fill.container = s.ContainerNumber;
    m_fill.startMs = utcMs;
    m_fill.kind = s.ManualFill ? FillKind::Manual : FillKind::Auto;
    m_fill.target = s.WeightLimit;
    m_fill.duration = s.Duration;
    m_fill.netAtStop = m_fill.settledNet = m_peakNet = netOf(s);
    m_seenUtc = utcMs;
    m_seenSteady = steadyMs;
}

bool FillTracker::resumes(const DeviceStatus& s) const
{
    // Still filling the same container, or showing its stop (the machine
    // counts on to the next number at the stop).
    if (isRunning(s))
        return s.ContainerNumber == m_fill.container;
    return s.ContainerNumber == m_fill.container || s.ContainerNumber == m_fill.container + 1;
}

FillRecord FillTracker::cutShort()
{
    m_fill.endMs = m_seenUtc;
    m_fill.outcome = FillOutcome::LinkEnded;
    m_phase = Phase::Idle;
    return m_fill;
}

void FillTracker::stop(const DeviceStatus& s, qint64 utcMs, qint64 steadyMs)
{
    const qint64 net = netOf(s);
    m_fill.endMs = utcMs;
    m_fill.netAtStop = m_fill.settledNet = net;
    if (s.AutoFillAborted || s.FillStatus == 0)
        m_fill.outcome = FillOutcome::Aborted;
    else if (s.FillStatus == 3)
        m_fill.outcome = FillOutcome::StoppedByOperator;
    else if (s.FillStatus == 4)
        m_fill.outcome = FillOutcome::ReachedLimit;
    else
        m_fill.outcome = FillOutcome::Aborted; // a stop code the device does not send
    // Weights no fill can end with: the container was lifted off (gross
    // below the tare), or had lost half of what it held.
    if (net < 0)
        m_fill.flags |= FillNetBelowZero;
    else if (net * 2 < m_peakNet)
        m_fill.flags |= FillLiftedEarly;
    m_stopSteady = steadyMs;
    m_phase = Phase::Settling;
    m_stopped = m_fill;
}

std::vector<FillRecord> FillTracker::feed(const DeviceStatus& s, qint64 utcMs, qint64 steadyMs)
{
    std::vector<FillRecord> done;
    const qint64 net = netOf(s);
    if (m_phase == Phase::Settling) {
        const bool lifted = net * 2 < m_fill.settledNet;
        const bool late = steadyMs - m_stopSteady > SettleMs;
        if (!lifted && !late && !isRunning(s)) {
            m_fill.settledNet = std::max(m_fill.settledNet, net);
            return done;
        }
        done.push_back(m_fill);
        m_phase = Phase::Idle;
    }
    if (m_phase == Phase::Interrupted) {
        if (resumes(s)) {
            m_fill.flags |= FillJoined;
            m_phase = Phase::Filling;
        } else {
            done.push_back(cutShort());
        }
    }
    if (m_phase == Phase::Idle) {
        if (isRunning(s))
            start(s, utcMs, steadyMs);
        return done;
    }
    // Filling.
    const bool stopped = !isRunning(s);
    // Any other container than this one, or the next at the stop, is another
    // container (another machine on the link after a reconnect): the fill
    // seen so far was cut short.
    if (s.ContainerNumber != m_fill.container && !(stopped && s.ContainerNumber == m_fill.container + 1)) {
        done.push_back(cutShort());
        if (!stopped)
            start(s, utcMs, steadyMs);
        return done;
    }
    const qint64 gap = std::max<qint64>(0, steadyMs - m_seenSteady);
    m_fill.longestGapMs = std::max(m_fill.longestGapMs, gap);
    if (gap > GapMs)
        m_fill.flags |= FillGap;
    else
        m_fill.fillingMs += gap;
    m_seenUtc = utcMs;
    m_seenSteady = steadyMs;
    m_fill.duration = s.Duration;
    if (stopped) {
        stop(s, utcMs, steadyMs);
        return done;
    }
    m_fill.netAtStop = m_fill.settledNet = net; // the last seen, should the link end now
    m_peakNet = std::max(m_peakNet, net);
    return done;
}

std::vector<FillRecord> FillTracker::linkEnded()
{
    std::vector<FillRecord> done;
    if (m_phase == Phase::Filling) {
        m_phase = Phase::Interrupted;
    } else if (m_phase == Phase::Settling) {
        done.push_back(m_fill);
        m_phase = Phase::Idle;
    }
    return done;
}

std::vector<FillRecord> FillTracker::finish()
{
    std::vector<FillRecord> done = linkEnded();
    if (m_phase == Phase::Interrupted)
        done.push_back(cutShort());
    return done;
}

} // namespace ambrel

#include "ShiftAccount.h"

#include <algorithm>
#include <limits>

namespace ambrel {

QString lineStateName(LineState state)
{
    static const char* const names[] = {"filling", "ready", "menu", "stopped", "no frames", "planned break"};
    return QString::fromLatin1(names[int(state)]);
}

LineState lineStateOf(const DeviceStatus& s)
{
    if (s.SelfCheck != 0 || s.MenuItem >= 2)
        return LineState::Menu;
    if ((s.AutoFill || s.ManualFill) && (s.FillStatus == 1 || s.FillStatus == 2) && !s.AutoFillAborted)
        return LineState::Filling;
    if (s.StartState == 1)
        return LineState::Ready;
    return LineState::Stopped;
}

namespace {
// The part of [from, to) in a shift's planned breaks.
qint64 inBreaks(const ShiftTimes& shift, qint64 from, qint64 to)
{
    qint64 total = 0;
    for (const auto& [a, b] : shift.breaks)
        total += std::max<qint64>(0, std::min(b, to) - std::max(a, from));
    return total;
}

void addSpan(ShiftTimes& shift, qint64 from, qint64 to, LineState state)
{
    if (to <= from)
        return;
    if (!shift.spans.empty() && shift.spans.back().state == state && shift.spans.back().toMs == from)
        shift.spans.back().toMs = to;
    else
        shift.spans.push_back({from, to, state});
}
// The timeline's break in [from, to) as `state` instead: the line worked then.
void respan(ShiftTimes& shift, qint64 from, qint64 to, LineState state)
{
    std::vector<StateSpan> out;
    out.reserve(shift.spans.size() + 2);
    for (const StateSpan& sp : shift.spans) {
        if (sp.state != LineState::Break || sp.toMs <= from || sp.fromMs >= to) {
            out.push_back(sp);
            continue;
        }
        const qint64 a = std::max(sp.fromMs, from), b = std::min(sp.toMs, to);
        if (sp.fromMs < a)
            out.push_back({sp.fromMs, a, LineState::Break});
        out.push_back({a, b, state});
        if (b < sp.toMs)
            out.push_back({b, sp.toMs, LineState::Break});
    }
    // Neighbours of one state joined, as the timeline keeps them.
    shift.spans.clear();
    for (const StateSpan& sp : out)
        addSpan(shift, sp.fromMs, sp.toMs, sp.state);
}
} // namespace

qint64 ShiftTimes::stopMs() const
{
    qint64 total = 0;
    for (const LineStop& s : stops)
        total += s.lostMs;
    return total;
}

ShiftAccount::ShiftAccount(ShiftPlan plan, qint64 stopAfterMs, qint64 silenceMs)
    : m_plan(std::move(plan)), m_stopAfterMs(stopAfterMs), m_silenceMs(silenceMs)
{
}

ShiftTimes& ShiftAccount::shiftAt(qint64 ms)
{
    for (ShiftTimes& s : m_shifts)
        if (ms >= s.period.beginMs && ms < s.period.endMs)
            return s;
    ShiftTimes s;
    s.period = m_plan.periodAt(ms);
    s.fromMs = ms;
    s.toMs = s.period.endMs;
    s.breaks = m_plan.breaksWithin(s.period.beginMs, s.period.endMs);
    m_shifts.push_back(s);
    std::sort(m_shifts.begin(), m_shifts.end(),
              [](const ShiftTimes& a, const ShiftTimes& b) { return a.period.beginMs < b.period.beginMs; });
    for (ShiftTimes& t : m_shifts)
        if (t.period.beginMs == s.period.beginMs)
            return t;
    return m_shifts.back();
}

void ShiftAccount::account(qint64 from, qint64 to, LineState state)
{
    // Shift by shift, the planned breaks apart.
    while (from < to) {
        ShiftTimes& shift = shiftAt(from);
        const qint64 end = std::min(to, shift.period.endMs);
        const qint64 breaks = inBreaks(shift, from, end);
        shift.ms[size_t(LineState::Break)] += breaks;
        shift.ms[size_t(state)] += end - from - breaks;
        // The timeline, the breaks apart.
        qint64 at = from;
        for (const auto& [a, b] : shift.breaks) {
            if (b <= at || a >= end)
                continue;
            addSpan(shift, at, std::max(a, at), state);
            at = std::min(b, end);
            addSpan(shift, std::max(a, from), at, LineState::Break);
        }
        addSpan(shift, at, end, state);
        from = end;
    }
}

void ShiftAccount::accountTo(qint64 ms)
{
    if (!m_started || ms <= m_accountedTo)
        return;
    // A frame's state holds for the silence time at most; then nothing is known.
    const qint64 known =
        m_linkDown ? m_accountedTo : std::min(ms, std::max(m_accountedTo, m_lastFrameMs + m_silenceMs));
    account(m_accountedTo, known, m_state);
    account(known, ms, LineState::NoFrames);
    m_accountedTo = ms;
    // No fill for longer than the stop time: a stop since the last fill's
    // end, unless the next fill began before the stop time was up (and is
    // still under way: not heard of for longer than it takes to settle, as
    // through an outage, it is not).
    if (m_fillSince && ms - m_lastFillingMs > 2 * FillTracker::SettleMs)
        m_fillSince.reset();
    const qint64 pauseTo = m_fillSince ? std::min(ms, *m_fillSince) : ms;
    if (!m_stopBegin && pauseTo - m_lastFillEnd > m_stopAfterMs) {
        m_stopBegin = m_lastFillEnd;
        m_stopRecordedTo = m_lastFillEnd;
    }
}

void ShiftAccount::frame(const DeviceStatus& status, qint64 ms)
{
    const LineState state = lineStateOf(status);
    if (!m_started) {
        m_started = true;
        m_accountedTo = m_lastFillEnd = m_firstFrameMs = ms;
        m_firstFrameFilling = state == LineState::Filling;
    }
    // A fill's frames end a pause where the fill began; frames that show no
    // fill for longer than a fill takes to settle leave no fill under way
    // (one that made no record).
    if (state == LineState::Filling) {
        if (!m_fillSince)
            m_fillSince = ms;
        m_lastFillingMs = ms;
    } else if (m_fillSince && ms - m_lastFillingMs > 2 * FillTracker::SettleMs) {
        m_fillSince.reset();
    }
    accountTo(ms);
    m_state = state;
    m_lastFrameMs = ms;
    m_linkDown = false;
}

void ShiftAccount::linkDown(qint64 ms)
{
    accountTo(ms);
    m_linkDown = true;
}

void ShiftAccount::recordStop(qint64 from, qint64 to)
{
    // Each shift it falls in gets its part, without the planned breaks
    // (a shift handed over already keeps what it had).
    while (from < to) {
        auto held = std::find_if(m_shifts.begin(), m_shifts.end(), [&](const ShiftTimes& s) {
            return from >= s.period.beginMs && from < s.period.endMs;
        });
        if (held == m_shifts.end()) {
            from = to;
            break;
        }
        ShiftTimes& shift = *held;
        const qint64 end = std::min(to, shift.period.endMs);
        const qint64 lost = end - from - inBreaks(shift, from, end);
        auto same = std::find_if(shift.stops.begin(), shift.stops.end(),
                                 [&](const LineStop& s) { return s.beginMs == *m_stopBegin; });
        if (same == shift.stops.end()) {
            shift.stops.push_back({*m_stopBegin, 0, 0, m_openReason.isEmpty() ? NotGiven : m_openReason});
            same = shift.stops.end() - 1;
        }
        same->lostMs += lost;
        from = end;
    }
    m_stopRecordedTo = std::max(m_stopRecordedTo, to);
}

bool ShiftAccount::inOneBreak(qint64 a, qint64 b)
{
    // The shifts held, not the plan: a period of the plan is found in local
    // time, which costs far more than a fill should.
    for (const ShiftTimes& shift : m_shifts)
        for (const auto& [from, to] : shift.breaks)
            if (a >= from && a < to && b >= from && b < to)
                return true;
    return false;
}

void ShiftAccount::reclaimBreak(qint64 from, qint64 to, LineState state)
{
    from = std::max(from, m_reclaimedTo);
    to = std::min(to, m_accountedTo);
    if (from >= to)
        return;
    m_reclaimedTo = to;
    // Only in shifts still held (one handed over keeps what it had); most
    // fills touch no break, and the timeline is rebuilt only for one that does.
    for (ShiftTimes& shift : m_shifts) {
        const qint64 a = std::max(from, shift.period.beginMs), b = std::min(to, shift.period.endMs);
        if (a >= b)
            continue;
        if (const qint64 worked = inBreaks(shift, a, b); worked > 0) {
            shift.ms[size_t(LineState::Break)] -= worked;
            shift.ms[size_t(state)] += worked;
            shift.breakWorkedMs += worked;
            respan(shift, a, b, state);
        }
    }
}

void ShiftAccount::fill(const FillRecord& r, const std::optional<PackageJudgement>& judged)
{
    if (!m_started)
        return;
    accountTo(std::max(m_accountedTo, r.endMs));
    const bool afterAStop = m_stopBegin.has_value();
    if (m_stopBegin) {
        // The stop ends where this fill began.
        const qint64 end = std::max(*m_stopBegin, r.startMs);
        recordStop(m_stopRecordedTo, end);
        for (ShiftTimes& s : m_shifts)
            for (LineStop& stop : s.stops)
                if (stop.beginMs == *m_stopBegin)
                    stop.endMs = end;
        m_stopBegin.reset();
        m_openReason.clear();
    }
    // In the shift it ended in; one whose record came only after that shift
    // was handed over (cut off by an outage across its end, say) counts in
    // the shift under way rather than start that shift again.
    ShiftTimes* held = heldAt(r.endMs);
    ShiftTimes& shift = held ? *held : shiftAt(m_accountedTo);
    m_fillSince.reset();
    // A fill made in a planned break: the line worked then, so its time,
    // and the pause before it when the fill before ended in the same break
    // (no stop between), are worked time: the units and the time they took
    // stay in one interval. From the first fill in a break to the last one,
    // the line worked; before and after, it took its break.
    if (!afterAStop && r.startMs - m_lastFillEnd <= m_stopAfterMs && inOneBreak(m_lastFillEnd, r.startMs))
        reclaimBreak(m_lastFillEnd, r.startMs, LineState::Ready);
    reclaimBreak(r.startMs, r.endMs, LineState::Filling);
    m_lastFillEnd = std::max(m_lastFillEnd, r.endMs);
    // A fill not seen whole is neither a unit made nor a reject.
    if (r.outcome == FillOutcome::LinkEnded || (m_firstFrameFilling && r.startMs <= m_firstFrameMs)) {
        ++shift.notSeenWhole;
        return;
    }
    if (r.outcome == FillOutcome::Aborted)
        ++shift.abortedFills;
    else if (r.kind == FillKind::Manual)
        ++shift.manualFills;
    else
        ++shift.autoFills;
    if (judged) {
        ++shift.judged;
        shift.good += judged->good();
        if (judged->package) {
            ++shift.packages;
            shift.belowT1 += judged->belowT1;
            shift.belowT2 += judged->belowT2;
            shift.aboveUpper += judged->aboveUpper;
            shift.packageGrams += judged->grams;
        }
    }
    if (r.kind == FillKind::Auto && r.outcome == FillOutcome::ReachedLimit)
        shift.cycleFills.emplace_back(r.startMs, r.endMs);
}

std::vector<ShiftTimes> ShiftAccount::takeFinal(qint64 ms, bool all)
{
    std::vector<ShiftTimes> out;
    while (!m_shifts.empty()) {
        const ShiftPlan::Period& period = m_shifts.front().period; // no copy: this runs for every frame
        if (!all && period.endMs + m_stopAfterMs > ms)
            break;
        // An open stop reaches into the shift up to its end.
        if (m_stopBegin && m_stopRecordedTo < period.endMs)
            recordStop(std::max(m_stopRecordedTo, period.beginMs), std::min(ms, period.endMs));
        out.push_back(std::move(m_shifts.front()));
        m_shifts.pop_front();
    }
    return out;
}

std::vector<ShiftTimes> ShiftAccount::advance(qint64 ms)
{
    accountTo(ms);
    return takeFinal(ms, false);
}

std::vector<ShiftTimes> ShiftAccount::finish(qint64 ms)
{
    accountTo(ms);
    std::vector<ShiftTimes> out = takeFinal(ms, true);
    // The last shift seen ends with the data.
    if (!out.empty())
        out.back().toMs = std::clamp(ms, out.back().fromMs, out.back().period.endMs);
    return out;
}

void ShiftAccount::lot(const ShiftLot& lot)
{
    for (ShiftTimes& s : m_shifts)
        if (lot.lastMs >= s.period.beginMs && lot.lastMs < s.period.endMs)
            s.lots.push_back(lot);
}

ShiftTimes* ShiftAccount::heldAt(qint64 ms)
{
    // Never a shift handed over already: it would be handed over twice.
    if (!m_started)
        return nullptr;
    for (ShiftTimes& s : m_shifts)
        if (ms >= s.period.beginMs && ms < s.period.endMs)
            return &s;
    if (m_plan.periodAt(ms).endMs + m_stopAfterMs <= m_accountedTo)
        return nullptr;
    return &shiftAt(ms);
}

void ShiftAccount::alarmRaised(qint64 ms)
{
    if (ShiftTimes* s = heldAt(ms))
        ++s->alarmsRaised;
}

void ShiftAccount::alarmAcknowledged(qint64 raisedMs, qint64 ms)
{
    if (ShiftTimes* s = heldAt(ms)) {
        ++s->alarmsAcknowledged;
        s->acknowledgeMs += std::max<qint64>(0, ms - raisedMs);
    }
}

std::optional<ShiftTimes> ShiftAccount::current() const
{
    if (!m_started)
        return std::nullopt;
    ShiftAccount copy = *this;
    const qint64 now = m_accountedTo;
    std::vector<ShiftTimes> all = copy.takeFinal(now, true);
    if (all.empty())
        return std::nullopt;
    ShiftTimes t = std::move(all.back());
    t.toMs = std::clamp(now, t.fromMs, t.period.endMs);
    return t;
}

bool ShiftAccount::setReason(qint64 beginMs, const QString& reason)
{
    bool found = false;
    for (ShiftTimes& s : m_shifts)
        for (LineStop& stop : s.stops)
            if (stop.beginMs == beginMs) {
                stop.reason = reason;
                found = true;
            }
    if (m_stopBegin && *m_stopBegin == beginMs) {
        m_openReason = reason;
        found = true;
    }
    return found;
}

std::vector<LineStop> ShiftAccount::stops() const
{
    std::vector<LineStop> out;
    for (const ShiftTimes& s : m_shifts)
        for (const LineStop& stop : s.stops) {
            auto same = std::find_if(out.begin(), out.end(),
                                     [&](const LineStop& o) { return o.beginMs == stop.beginMs; });
            if (same == out.end())
                out.push_back(stop);
            else
                same->lostMs += stop.lostMs;
        }
    if (m_stopBegin &&
        std::none_of(out.begin(), out.end(), [&](const LineStop& o) { return o.beginMs == *m_stopBegin; }))
        out.push_back({*m_stopBegin, 0, 0, m_openReason.isEmpty() ? NotGiven : m_openReason});
    std::sort(out.begin(), out.end(),
              [](const LineStop& a, const LineStop& b) { return a.beginMs < b.beginMs; });
    return out;
}

std::vector<std::pair<QString, qint64>> stopsByReason(const ShiftTimes& shift)
{
    std::vector<std::pair<QString, qint64>> out;
    for (const LineStop& s : shift.stops) {
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.first == s.reason; });
        if (same == out.end())
            out.emplace_back(s.reason, s.lostMs);
        else
            same->second += s.lostMs;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

ShiftFigures shiftFigures(const ShiftTimes& t, std::optional<qint64> idealCycleMs)
{
    ShiftFigures f;
    f.plannedMs = t.plannedMs();
    f.stopMs = std::min(t.stopMs(), f.plannedMs);
    f.runMs = f.plannedMs - f.stopMs;
    f.fills = t.autoFills + t.manualFills + t.abortedFills;
    // An aborted fill is no unit made: the units are the fills completed.
    const qint64 units = t.autoFills + t.manualFills;
    f.idealCycleMs = idealCycleMs;
    if (f.plannedMs > 0)
        f.availability = double(f.runMs) / double(f.plannedMs);
    else
        f.missing << QStringLiteral("availability: no planned time");
    if (!idealCycleMs || *idealCycleMs <= 0)
        f.missing << QStringLiteral("performance: no ideal cycle set or learned");
    else if (f.runMs <= 0)
        f.missing << QStringLiteral("performance: no run time");
    else
        f.performance = double(*idealCycleMs) * double(units) / double(f.runMs);
    if (t.judged > 0)
        f.quality = double(t.good) / double(t.judged);
    else
        f.missing << QStringLiteral("quality: no fill judged against a product");
    if (f.availability && f.performance && f.quality)
        f.oee = *f.availability * *f.performance * *f.quality;
    f.stops = qint64(t.stops.size());
    if (f.stops > 0) {
        f.mtbfMs = f.runMs / f.stops;
        f.mttrMs = f.stopMs / f.stops;
    }
    // A figure above 100 % is never given bare: its cause is said.
    if (f.performance && *f.performance > 1.0)
        f.missing << QStringLiteral(
                         "performance above 100 %: the ideal cycle of %1 s is slower than the line "
                         "ran")
                         .arg(double(*idealCycleMs) / 1000.0, 0, 'f', 3);
    if (t.breakWorkedMs > 0)
        f.missing << QStringLiteral(
                         "the line worked through %1 s of its planned breaks: counted as planned time")
                         .arg(double(t.breakWorkedMs) / 1000.0, 0, 'f', 1);
    // A shift seen only in part says so, with how much of it was seen.
    const qint64 whole = t.period.endMs - t.period.beginMs;
    if (whole > 0 && t.toMs > t.fromMs && (t.fromMs > t.period.beginMs || t.toMs < t.period.endMs))
        f.missing << QStringLiteral("a partial shift: seen %1 of its %2 min (%3 %)")
                         .arg(double(t.toMs - t.fromMs) / 60000.0, 0, 'f', 1)
                         .arg(double(whole) / 60000.0, 0, 'f', 1)
                         .arg(100.0 * double(t.toMs - t.fromMs) / double(whole), 0, 'f', 0);
    if (t.notSeenWhole > 0)
        f.missing << QStringLiteral("%1 fill(s) not seen whole (under way at the first frame, or cut off by "
                                    "the end of the link): left out")
                         .arg(t.notSeenWhole);
    return f;
}

std::optional<qint64> learnedCycle(const std::vector<std::pair<qint64, qint64>>& fills, qint64 stopAfterMs,
                                   int window)
{
    std::optional<qint64> best;
    std::vector<qint64> run;
    auto take = [&] {
        if (const std::optional<qint64> c = fastestSustainedCycle(run, window); c && (!best || *c < *best))
            best = c;
        run.clear();
    };
    for (size_t i = 0; i < fills.size(); ++i) {
        if (i > 0 && fills[i].first - fills[i - 1].second > stopAfterMs)
            take(); // a stop ends the run
        run.push_back(fills[i].first);
    }
    take();
    return best;
}

std::optional<qint64> fastestSustainedCycle(const std::vector<qint64>& starts, int window)
{
    if (window < 1 || starts.size() <= size_t(window))
        return std::nullopt;
    qint64 best = std::numeric_limits<qint64>::max();
    for (size_t i = 0; i + size_t(window) < starts.size(); ++i)
        best = std::min(best, starts[i + size_t(window)] - starts[i]);
    return best / window;
}

} // namespace ambrel

/*
 * Passes each frame from the link to the log rows, the outputs, the heads and then the line
 * counter. What the counter finds (fills, lots, alarms, shifts) comes back through Heard, which
 * hands it to the outputs, emits it as a signal, or both. Beside this, a timer started when the
 * link comes up watches for silence, and any frame or the loss of the link resets it. A second
 * timer ticks the counter while there are lots, so that it moves on without frames.
 */
#include "Recording.h"

#include "output/Output.h"

#include <QDateTime>
#include <algorithm>

namespace ambrel {

namespace {
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }
} // namespace

// What the line counts goes to every output, and to the heads as signals.
class Recording::Heard : public LineListener {
public:
    explicit Heard(Recording& r) : m_r(r) {}
    void fillStopped(const FillRecord& record) override
    {
        m_r.tellOutputs([&](Output& o) { o.fillStopped(record); });
    }
    // Goes to the heads only; the outputs get their fills through fillStopped and fillRecorded.
    void fillCompleted(const FillRecord& record) override { emit m_r.fillCompleted(record); }
    void fillRecorded(const FillRecord& record) override
    {
        m_r.tellOutputs([&](Output& o) { o.fill(record); });
    }
    void lotClosed(const LotVerdict& lot) override
    {
        m_r.tellOutputs([&](Output& o) { o.lot(lot); });
        emit m_r.lotClosed(lot);
    }
    void limitsLearned(const ControlLimits& limits) override { emit m_r.limitsLearned(limits); }
    void alarmsChanged(const std::vector<Alarm>& alarms, qint64 timeMs, bool raisedOrCleared) override
    {
        emit m_r.alarmsChanged(alarms);
        // The heads hear of every change, even of a figure in an alarm's text; the outputs only
        // when an alarm is raised or cleared.
        if (raisedOrCleared)
            m_r.tellOutputs([&](Output& o) { o.alarms(alarms, timeMs); });
    }
    void shiftCounted(const ShiftUpdate& update) override
    {
        m_r.tellOutputs([&](Output& o) { o.shift(update); });
    }
    void journalTrouble(const QString& text) override { emit m_r.lotJournalTrouble(text); }
    void journalNote(const QString& text) override { emit m_r.lotJournalNote(text); }
    bool holdsLots() const override
    {
        return std::any_of(m_r.m_outputs.begin(), m_r.m_outputs.end(),
                           [](const Output* o) { return o->holdsLots(); });
    }

private:
    Recording& m_r;
};

// m_line keeps to the listener it is given here, so m_heard must stay declared before m_line in
// the class: members are built in that order and destroyed in reverse.
Recording::Recording(LogModel& rows, QObject* parent)
    : QObject(parent), m_rows(rows), m_heard(std::make_unique<Heard>(*this)), m_line(*m_heard)
{
}

// Defined here because the unique_ptr can delete a Heard only where that class is complete.
Recording::~Recording() = default;

void Recording::addOutput(Output* output)
{
    if (std::find(m_outputs.begin(), m_outputs.end(), output) == m_outputs.end())
        m_outputs.push_back(output);
}

// Not to be called from within an output's event: tellOutputs is then still walking this list.
void Recording::removeOutput(Output* output) { std::erase(m_outputs, output); }

void Recording::linkStarted(const QString& stamp)
{
    tellOutputs([&](Output& o) { o.linkUp(stamp); });
    watchSilence();
}

void Recording::linkBack()
{
    // The machine may be silent after a reconnect too: watched again as at the start.
    watchSilence();
}

void Recording::watchSilence()
{
    // Silence is counted from the port's opening until the first frame.
    if (!m_silenceClock) {
        m_silenceClock = new QTimer(this);
        connect(m_silenceClock, &QTimer::timeout, this, &Recording::checkSilence);
    }
    m_sinceFrame.start();
    m_lastFrameMs = QDateTime::currentMSecsSinceEpoch();
    // Looks four times per silence time, within 50 to 1000 ms. The default 5000 ms gives 1250, cut
    // to 1000, so silence is noticed roughly 5 to 6 seconds after the last frame.
    m_silenceClock->start(int(std::clamp<qint64>(m_silenceMs / 4, 50, 1000)));
}

void Recording::checkSilence()
{
    // m_silent makes one silence be told once, until a frame or linkDown clears it.
    if (m_silent || !m_sinceFrame.isValid() || !m_sinceFrame.hasExpired(m_silenceMs))
        return;
    m_silent = true;
    tellOutputs([&](Output& o) { o.machineSilent(m_lastFrameMs); });
    emit silenceChanged(true);
}

void Recording::linkDown()
{
    if (m_silenceClock)
        m_silenceClock->stop();
    m_sinceFrame.invalidate();
    if (std::exchange(m_silent, false))
        emit silenceChanged(false);
}

void Recording::takeFrame(const DeviceStatus& status, qint64 timeMs)
{
    m_sinceFrame.restart();
    m_lastFrameMs = timeMs;
    if (std::exchange(m_silent, false))
        emit silenceChanged(false);
    if (m_logging)
        AddLogEntry(status, timeMs);
    // The outputs get the frame before m_line does, so whatever is counted from it reaches them
    // after the frame itself.
    tellOutputs([&](Output& o) { o.frame(status, timeMs); });
    emit frameTaken(status, timeMs);
    m_line.frame(status, timeMs);
}

void Recording::AddLogEntry(const DeviceStatus& status, qint64 timeMs)
{
    m_rows.append(makeLogRow(status, timeMs, HoldPending));
    // Cleared only once a row has taken the mark, so a hold set while logging is off waits for the
    // next logged row.
    HoldPending = false;
    emit rowAdded();
}

void Recording::idle()
{
    tellOutputs([](Output& o) { o.idle(); });
    m_line.idle(nowMs());
}

void Recording::linkLost()
{
    linkDown();
    const qint64 now = nowMs();
    // The reverse of takeFrame's order: what the line reports on losing the link reaches the
    // outputs before linkLost does, and both get the same time.
    m_line.linkDown(now);
    tellOutputs([&](Output& o) { o.linkLost(now); });
}

void Recording::linkEnded(qint64 timeMs)
{
    linkDown();
    m_line.linkDown(timeMs);
    tellOutputs([&](Output& o) { o.linkEnded(timeMs); });
    m_line.linkEnded();
}

bool Recording::SaveLogFile()
{
    bool ok = true;
    // flush() stands before ok so that it runs for each output even after a failure: if the second
    // of three fails, the third still writes and the result is false.
    tellOutputs([&](Output& o) { ok = o.flush() && ok; });
    return ok;
}

void Recording::endFills() { m_line.finish(nowMs()); }

void Recording::setProduct(const std::optional<Product>& product)
{
    m_line.setProduct(product, nowMs());
    // The alarms of time (no link, no fill) are looked at each second while there are lots.
    if (m_line.lots() && !m_alarmClock) {
        m_alarmClock = new QTimer(this);
        connect(m_alarmClock, &QTimer::timeout, this, [this] { m_line.tick(nowMs()); });
    }
    // The timer is kept when the product is taken away, only stopped, and started again with the
    // next one.
    if (m_alarmClock) {
        if (m_line.lots())
            m_alarmClock->start(1000);
        else
            m_alarmClock->stop();
    }
}

void Recording::setControlLimits(const ControlLimits& limits) { m_line.setControlLimits(limits); }

void Recording::newLot() { m_line.newLot(nowMs()); }

void Recording::setLotJournal(const QString& fileName) { m_line.setLotJournal(fileName); }

void Recording::setShifts(const ShiftSettings& settings, const QString& machine)
{
    m_line.setShifts(settings, machine, nowMs());
}

} // namespace ambrel

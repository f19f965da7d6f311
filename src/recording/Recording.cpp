/*
 * Takes each frame of the link along one fixed path: log row, outputs, signal, then the fill
 * tracker. Fills that come out of it go through passOn to the outputs and, while a product is set,
 * into the lot book; lots closed there go on through closeLots, and the alarms are worked out
 * again. m_lots is the switch for both: without it no lot is kept and the alarm list is empty. A
 * one-second timer checks the alarms between frames, from the link's down time and the last fill's
 * end kept here.
 */
#include "Recording.h"

#include "output/Output.h"

#include <QDateTime>
#include <algorithm>

namespace ambrel {

Recording::Recording(LogModel& rows, QObject* parent) : QObject(parent), m_rows(rows) {}

Recording::~Recording() = default;

void Recording::addOutput(Output* output)
{
    // An output added twice keeps its first place and hears each event once; to move it to the
    // end, remove it first.
    if (std::find(m_outputs.begin(), m_outputs.end(), output) == m_outputs.end())
        m_outputs.push_back(output);
}

void Recording::removeOutput(Output* output) { std::erase(m_outputs, output); }

void Recording::linkStarted(const QString& stamp)
{
    tellOutputs([&](Output& o) { o.linkUp(stamp); });
}

void Recording::takeFrame(const DeviceStatus& status, qint64 timeMs)
{
    m_linkDownSinceMs = 0;
    if (m_logging)
        AddLogEntry(status, timeMs);
    tellOutputs([&](Output& o) { o.frame(status, timeMs); });
    emit frameTaken(status, timeMs);
    // Comes after the frame event, so an output has seen the frame before the fill it completes.
    passOn(m_fills.feed(status, timeMs));
    if (const auto stopped = m_fills.takeStopped())
        tellOutputs([&](Output& o) { o.fillStopped(*stopped); });
}

void Recording::AddLogEntry(const DeviceStatus& status, qint64 timeMs)
{
    m_rows.append(makeLogRow(status, timeMs, HoldPending));
    HoldPending = false;
    emit rowAdded();
}

void Recording::idle()
{
    tellOutputs([](Output& o) { o.idle(); });
}

void Recording::linkLost()
{
    m_linkDownSinceMs = QDateTime::currentMSecsSinceEpoch();
    // The fill under way goes on in the tracker, as in the log: the frames
    // after the reconnect decide, with the gap recorded on the fill.
    tellOutputs([&](Output& o) { o.linkLost(m_linkDownSinceMs); });
}

void Recording::linkEnded(qint64 timeMs)
{
    m_linkDownSinceMs = timeMs;
    tellOutputs([&](Output& o) { o.linkEnded(timeMs); });
    // A fill under way waits for the next connection: the same container
    // still filling makes it one fill.
    passOn(m_fills.linkEnded());
}

bool Recording::SaveLogFile()
{
    bool ok = true;
    // flush() stands left of && so that the outputs after a failed one are still flushed.
    tellOutputs([&](Output& o) { ok = o.flush() && ok; });
    return ok;
}

void Recording::endFills()
{
    passOn(m_fills.finish());
    if (m_lots)
        closeLots(m_lots->finish());
}

void Recording::setProduct(const std::optional<Product>& product)
{
    // Closed before the reset below, while the book of the old product still exists to give the
    // verdict.
    if (m_lots)
        closeLots(m_lots->newLot(QStringLiteral("product change")));
    m_lots.reset();
    if (product)
        m_lots.emplace(*product);
    if (m_lots && !m_alarmClock) {
        m_alarmClock = new QTimer(this);
        connect(m_alarmClock, &QTimer::timeout, this,
                [this] { updateAlarms(QDateTime::currentMSecsSinceEpoch()); });
    }
    if (m_alarmClock) {
        if (m_lots)
            m_alarmClock->start(1000);
        else
            m_alarmClock->stop();
    }
    // With no product left this empties the alarm list at once, as the timer that would do it has
    // just been stopped.
    updateAlarms(QDateTime::currentMSecsSinceEpoch());
}

void Recording::newLot()
{
    if (!m_lots)
        return;
    closeLots(m_lots->newLot());
    updateAlarms(QDateTime::currentMSecsSinceEpoch());
}

void Recording::closeLots(const std::vector<LotVerdict>& lots)
{
    for (const LotVerdict& lot : lots) {
        tellOutputs([&](Output& o) { o.lot(lot); });
        emit lotClosed(lot);
    }
}

void Recording::updateAlarms(qint64 timeMs)
{
    std::vector<Alarm> now = m_lots ? m_lots->packageAlarms() : std::vector<Alarm>{};
    if (m_lots) {
        const Product& p = m_lots->product();
        // Widened to 64 bits before the limits become milliseconds: 36000 minutes give 2160000000,
        // more than 32 bits hold.
        for (Alarm& a : timeAlarms(timeMs, m_linkDownSinceMs, qint64(p.linkDownAlarmS) * 1000, m_lastFillMs,
                                   qint64(p.noFillAlarmMin) * 60000))
            now.push_back(std::move(a));
    }
    // The timer comes here each second; without this check an unchanged list would be sent out
    // every time.
    if (now == m_alarms)
        return;
    m_alarms = std::move(now);
    emit alarmsChanged(m_alarms);
    tellOutputs([&](Output& o) { o.alarms(m_alarms, timeMs); });
}

void Recording::passOn(const std::vector<FillRecord>& fills)
{
    for (const FillRecord& fill : fills) {
        emit fillCompleted(fill);
        tellOutputs([&](Output& o) { o.fill(fill); });
        if (m_lots) {
            m_lastFillMs = fill.endMs;
            closeLots(m_lots->add(fill));
            updateAlarms(fill.endMs);
        }
    }
}

} // namespace ambrel

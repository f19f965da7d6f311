#pragma once

#include "ShiftCount.h"
#include "fill/FillTracker.h"
#include "lot/LotBook.h"
#include "lot/LotJournal.h"

#include <functional>
#include <optional>
#include <vector>

namespace ambrel {

// Who hears what the line counts, in the order it happens.
class LineListener {
public:
    virtual ~LineListener() = default;
    // A fill stopped and settles: its record so far, before the whole one.
    virtual void fillStopped(const FillRecord& record) = 0;
    // A fill the frames showed from its start to its settled weight, as it
    // completes (before its lot takes it).
    virtual void fillCompleted(const FillRecord& record) = 0;
    // A fill for the records, once its lot's journal holds it: a restart
    // hands the journal's last one on again (the same record, at least once).
    virtual void fillRecorded(const FillRecord& record) = 0;
    virtual void lotClosed(const LotVerdict& lot) = 0;
    // The product's control limits were learned from the run's first packages.
    virtual void limitsLearned(const ControlLimits& limits) = 0;
    // The active alarms changed; `raisedOrCleared` when an ID came or went,
    // not only a figure in a text ("No link for 61 s").
    virtual void alarmsChanged(const std::vector<Alarm>& alarms, qint64 timeMs, bool raisedOrCleared) = 0;
    virtual void shiftCounted(const ShiftUpdate& update) = 0;
    // The lots under way could not be kept on the disk (why), or can again (empty).
    virtual void journalTrouble(const QString& text) = 0;
    // Something to hear of the lots read back (damaged lines, a journal set aside).
    virtual void journalNote(const QString& text) = 0;
    // Whether someone still holds closed lots not yet written where they go.
    virtual bool holdsLots() const = 0;
};

// The line's figures, whether or not anything is written: its fills from
// the frames, the lots of the product with their journal on the disk, the
// alarms, and the shifts. The recording feeds it and hands on what it hears.
class Line {
public:
    explicit Line(LineListener& listener) : m_listener(listener) {}

    void frame(const DeviceStatus& status, qint64 timeMs);
    // Time goes on without a frame (the alarms of time, the shifts).
    void idle(qint64 nowMs);
    void tick(qint64 nowMs) { updateAlarms(nowMs); }
    void linkDown(qint64 timeMs);
    // The port was closed (after linkDown): a fill under way waits for the
    // next connection.
    void linkEnded();
    // The end of the run: a fill cut short is recorded, the lot under way
    // closes, the shifts are final.
    void finish(qint64 nowMs);

    // Lots of this product from the fills (nothing without one).
    void setProduct(const std::optional<Product>& product, qint64 nowMs);
    void newLot(qint64 nowMs);
    void setControlLimits(const ControlLimits& limits);
    const LotBook* lots() const { return m_lots ? &*m_lots : nullptr; }
    // See Recording::setLotJournal.
    void setLotJournal(const QString& fileName);
    void setWitness(WriteWitness* witness);
    void setReadBackCheck(std::function<QString(const QString& fileName)> check)
    {
        m_readBackCheck = std::move(check);
    }
    const std::vector<Alarm>& alarms() const { return m_alarms; }

    // See Recording::setShifts.
    void setShifts(const ShiftSettings& settings, const QString& machine, qint64 nowMs);
    ShiftCount* shifts() { return m_shifts ? &*m_shifts : nullptr; }
    const ShiftCount* shifts() const { return m_shifts ? &*m_shifts : nullptr; }

private:
    void passOn(const std::vector<FillRecord>& fills);
    void tellFill(const FillRecord& fill);
    void tellLot(const LotVerdict& lot);
    void tellShifts(const std::vector<ShiftUpdate>& updates);
    // The lots closed, on the disk first; then the fill that closed them (if
    // given) and the lots go to the listener.
    void closeLots(const std::vector<LotVerdict>& lots, const FillRecord* fill = nullptr);
    void closeLots(const std::vector<LotVerdict>& lots, std::vector<LotJournal::Block> blocks,
                   const FillRecord* fill = nullptr);
    void restoreJournal();
    void keepJournal(const FillRecord* added = nullptr);
    void updateAlarms(qint64 timeMs);
    void journalTrouble(const QString& text);

    LineListener& m_listener;
    FillTracker m_fills;
    std::optional<LotBook> m_lots;
    std::optional<ShiftCount> m_shifts;
    std::vector<Alarm> m_alarms;
    std::optional<LotJournal> m_journal;
    WriteWitness* m_witness = nullptr;
    std::function<QString(const QString&)> m_readBackCheck;
    std::vector<LotJournal::Block> m_pendingLots; // closed, perhaps not yet written
    bool m_journalHead = false;                   // the file holds its first lines
    bool m_journalRead = false;                   // what an earlier run left is taken
    QString m_journalError;
    qint64 m_linkDownSinceMs = 0; // 0 while the link is up
    qint64 m_lastFillMs = 0;
};

} // namespace ambrel

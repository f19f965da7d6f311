#include "Line.h"

#include "base/Errors.h"
#include "platform/OutputFiles.h"

#include <QFileInfo>
#include <algorithm>

namespace ambrel {

void Line::frame(const DeviceStatus& status, qint64 timeMs)
{
    m_linkDownSinceMs = 0;
    if (m_shifts)
        tellShifts(m_shifts->frame(status, timeMs));
    passOn(m_fills.feed(status, timeMs));
    if (const auto stopped = m_fills.takeStopped())
        m_listener.fillStopped(*stopped);
}

void Line::idle(qint64 nowMs)
{
    if (m_shifts)
        tellShifts(m_shifts->advance(nowMs));
    // Lots written on a later try leave the journal.
    if (!m_pendingLots.empty() && !m_listener.holdsLots()) {
        m_pendingLots.clear();
        keepJournal();
    }
}

void Line::linkDown(qint64 timeMs)
{
    // The fill under way goes on in the tracker, as in the log: the frames
    // after the reconnect decide, with the gap recorded on the fill.
    m_linkDownSinceMs = timeMs;
    if (m_shifts)
        m_shifts->linkDown(timeMs);
}

void Line::linkEnded()
{
    // A fill under way waits for the next connection: the same container
    // still filling makes it one fill.
    passOn(m_fills.linkEnded());
}

void Line::finish(qint64 nowMs)
{
    passOn(m_fills.finish());
    if (m_lots)
        closeLots(m_lots->finish());
    if (m_shifts)
        tellShifts(m_shifts->finish(nowMs));
}

void Line::setProduct(const std::optional<Product>& product, qint64 nowMs)
{
    if (m_lots)
        closeLots(m_lots->newLot(QStringLiteral("product change")));
    m_lots.reset();
    if (product) {
        m_lots.emplace(*product);
        m_lots->keepFills(true);
        restoreJournal();
    }
    if (m_shifts)
        m_shifts->setProduct(product);
    updateAlarms(nowMs);
}

void Line::setControlLimits(const ControlLimits& limits)
{
    if (m_lots)
        m_lots->setLimits(limits);
}

void Line::newLot(qint64 nowMs)
{
    if (!m_lots)
        return;
    closeLots(m_lots->newLot());
    updateAlarms(nowMs);
}

void Line::setShifts(const ShiftSettings& settings, const QString& machine, qint64 nowMs)
{
    if (m_shifts && !(settings.enabled && m_shifts->settings() == settings)) {
        tellShifts(m_shifts->finish(nowMs));
        m_shifts.reset();
    }
    if (settings.enabled && !m_shifts)
        m_shifts.emplace(settings, m_lots ? std::optional(m_lots->product()) : std::nullopt, machine);
    if (m_shifts)
        m_shifts->setMachine(machine);
}

void Line::closeLots(const std::vector<LotVerdict>& lots, const FillRecord* fill)
{
    std::vector<LotJournal::Block> blocks;
    if (m_lots) {
        std::vector<std::vector<FillRecord>> fills = m_lots->takeClosedFills();
        for (size_t i = 0; i < lots.size() && i < fills.size(); ++i)
            blocks.push_back({m_lots->product(), std::move(fills[i]), lots[i].closedBy});
    }
    closeLots(lots, std::move(blocks), fill);
}

void Line::closeLots(const std::vector<LotVerdict>& lots, std::vector<LotJournal::Block> blocks,
                     const FillRecord* fill)
{
    // On the disk before the outputs hear of them: a kill while they write
    // leaves the lots to be written at the next start.
    for (LotJournal::Block& b : blocks)
        m_pendingLots.push_back(std::move(b));
    keepJournal();
    if (fill)
        tellFill(*fill);
    for (const LotVerdict& lot : lots)
        tellLot(lot);
    if (!m_pendingLots.empty() && !m_listener.holdsLots()) {
        m_pendingLots.clear();
        keepJournal();
    }
}

void Line::setLotJournal(const QString& fileName)
{
    const QString before = m_journal ? m_journal->name() : QString();
    if (fileName == before)
        return;
    m_journal.reset();
    m_journalHead = false;
    m_journalRead = false;
    if (!fileName.isEmpty()) {
        m_journal.emplace(fileName, m_witness);
        restoreJournal();
        keepJournal();
    }
    // What the old file held is now in the new one (or, with none, the lot
    // goes on in memory only as the lot files are no longer written).
    if (!before.isEmpty() && m_journalError.isEmpty() && m_pendingLots.empty())
        LotJournal(before, m_witness).rewrite({}, {}, {});
}

void Line::setWitness(WriteWitness* witness)
{
    m_witness = witness;
    if (m_journal)
        m_journal->setWitness(witness);
}

void Line::journalTrouble(const QString& text)
{
    m_journalError = text;
    m_listener.journalTrouble(text);
}

void Line::restoreJournal()
{
    // Once a file: what it holds later is this run's own.
    if (!m_journal || !m_lots || m_journalRead)
        return;
    m_journalRead = true;
    LotJournal::Contents c;
    // A journal that does not hold what was written to it is not made into
    // records: it is set aside, named, and the lot under way begins anew. One
    // removed outside the program is named too (as the queue's is).
    if (const QString problem = m_readBackCheck ? m_readBackCheck(m_journal->name()) : QString();
        !problem.isEmpty()) {
        const bool there = QFileInfo::exists(m_journal->name());
        const QString aside = m_journal->name() + QStringLiteral(".refused-") + fileStamp();
        if (m_witness && there)
            m_witness->renaming(m_journal->name(), aside);
        const bool moved = !there || renameFile(m_journal->name(), aside) == 0;
        m_listener.journalNote(
            QStringLiteral("\"%1\" does not hold what was written to it (%2): not used, %3")
                .arg(m_journal->name(), problem,
                     !there  ? QStringLiteral("and it is not there")
                     : moved ? QStringLiteral("set aside as \"%1\"").arg(aside)
                             : QStringLiteral("and could not be set aside")));
        if (!moved)
            journalTrouble(QStringLiteral("\"%1\" is not used: it does not hold what was written to it")
                               .arg(m_journal->name()));
        return;
    }
    try {
        c = LotJournal::read(m_journal->name());
    } catch (const IoError& e) {
        journalTrouble(e.message());
        return;
    }
    if (!c.damaged.isEmpty())
        m_listener.journalNote(QStringLiteral("\"%1\": %2 not read")
                                   .arg(m_journal->name(), c.damaged.join(QStringLiteral("; "))));
    std::vector<LotVerdict> lots;
    std::vector<LotJournal::Block> blocks;
    auto closed = [&](LotBook& book, std::vector<LotVerdict> verdicts, bool fromJournal) {
        std::vector<std::vector<FillRecord>> fills = book.takeClosedFills();
        for (size_t i = 0; i < verdicts.size() && i < fills.size(); ++i) {
            verdicts[i].fromJournal = fromJournal;
            blocks.push_back({book.product(), std::move(fills[i]), verdicts[i].closedBy});
            lots.push_back(std::move(verdicts[i]));
        }
    };
    auto close = [&](const Product& product, const std::vector<FillRecord>& records, const QString& reason,
                     bool fromJournal) {
        LotBook book(product);
        book.keepFills(true);
        for (const FillRecord& r : records)
            closed(book, book.add(r), fromJournal);
        closed(book, book.newLot(reason), fromJournal);
    };
    for (const LotJournal::Block& b : c.closed)
        close(b.product, b.fills, b.closedBy, true);
    const bool carryOn = c.product && *c.product == m_lots->product() && m_lots->fillsUnderWay().empty();
    if (carryOn) {
        for (const FillRecord& r : c.open)
            closed(*m_lots, m_lots->add(r), false);
    } else if (c.product && !c.open.empty()) {
        close(*c.product, c.open, QStringLiteral("interrupted"), false);
    }
    // The last fill the journal took may not have reached the outputs
    // before the end: it goes to them again (the same record, at least once).
    const FillRecord* last = !c.open.empty() ? &c.open.back()
                             : !c.closed.empty() && !c.closed.back().fills.empty()
                                 ? &c.closed.back().fills.back()
                                 : nullptr;
    closeLots(lots, std::move(blocks), last);
}

void Line::keepJournal(const FillRecord* added)
{
    if (!m_journal || !m_lots || !m_lots->valid())
        return;
    try {
        if (added && m_journalHead) {
            m_journal->append(*added);
        } else {
            m_journal->rewrite(m_lots->product(), m_pendingLots, m_lots->fillsUnderWay());
            m_journalHead = !m_pendingLots.empty() || !m_lots->fillsUnderWay().empty();
        }
        if (!m_journalError.isEmpty())
            journalTrouble(QString());
    } catch (const IoError& e) {
        m_journalHead = false; // the next time the whole file
        if (e.message() != m_journalError)
            journalTrouble(e.message());
    }
}

void Line::updateAlarms(qint64 timeMs)
{
    std::vector<Alarm> now = m_lots ? m_lots->packageAlarms() : std::vector<Alarm>{};
    if (m_lots) {
        const Product& p = m_lots->product();
        for (Alarm& a : timeAlarms(timeMs, m_linkDownSinceMs, qint64(p.linkDownAlarmS) * 1000, m_lastFillMs,
                                   qint64(p.noFillAlarmMin) * 60000))
            now.push_back(std::move(a));
    }
    if (now == m_alarms)
        return;
    // The outputs hear of an alarm raised or cleared; a figure moving in
    // its text ("No link for 61 s") only updates what the window shows.
    auto ids = [](const std::vector<Alarm>& list) {
        QStringList out;
        for (const Alarm& a : list)
            out << a.id;
        return out;
    };
    const bool raisedOrCleared = ids(now) != ids(m_alarms);
    m_alarms = std::move(now);
    if (raisedOrCleared && m_shifts)
        m_shifts->alarms(m_alarms, timeMs);
    m_listener.alarmsChanged(m_alarms, timeMs, raisedOrCleared);
}

void Line::tellFill(const FillRecord& fill)
{
    if (m_shifts)
        m_shifts->fill(fill);
    m_listener.fillRecorded(fill);
}

void Line::tellLot(const LotVerdict& lot)
{
    if (m_shifts)
        m_shifts->lot(lot);
    m_listener.lotClosed(lot);
}

void Line::tellShifts(const std::vector<ShiftUpdate>& updates)
{
    for (const ShiftUpdate& u : updates)
        m_listener.shiftCounted(u);
}

void Line::passOn(const std::vector<FillRecord>& fills)
{
    for (const FillRecord& fill : fills) {
        m_listener.fillCompleted(fill);
        if (!m_lots) {
            tellFill(fill);
            continue;
        }
        // The lot's journal first, then the outputs: a kill between the two
        // leaves the package in its lot, and the next start sends the
        // journal's last fill again (at least once, the same record).
        m_lastFillMs = fill.endMs;
        if (const std::vector<LotVerdict> closed = m_lots->add(fill); closed.empty()) {
            keepJournal(&fill);
            tellFill(fill);
        } else {
            closeLots(closed, &fill);
        }
        if (const std::optional<ControlLimits> learned = m_lots->takeLearned())
            m_listener.limitsLearned(*learned);
        updateAlarms(fill.endMs);
    }
}

} // namespace ambrel

/*
 * Feeds frames, fills, lots and alarms into one ShiftAccount and turns the shifts it hands back
 * into updates with their figures. Finished shifts come out of the calls that move time on (frame,
 * advance, finish), while fills, lots and alarms only change what is held. Fills are judged as
 * they arrive, so a product has to be set before the fills it applies to.
 */
#include "ShiftCount.h"

#include "lot/LotReport.h"

#include <algorithm>

namespace ambrel {

// A cycle from the settings wins; only without one is it learned, from this shift's own auto
// fills. With neither, `learned` is false and the figures are made without a cycle.
ShiftFigures shiftFiguresOf(const ShiftTimes& t, const ShiftSettings& settings, bool* learned)
{
    std::optional<qint64> cycle = settings.idealCycleMs;
    if (!cycle)
        cycle = learnedCycle(t.cycleFills, settings.stopAfterMs);
    if (learned)
        *learned = !settings.idealCycleMs && cycle;
    return shiftFigures(t, cycle);
}

// Negative when the packages hold less than nominal on the whole. With a nominal of 1000 ml at
// density 0.8, each package counts 800 g, so 10 packages of 8050 g together give 0.05 kg.
double shiftGiveAwayKg(const ShiftTimes& t, const Product& product)
{
    // Grams over the nominal's grams (millilitres by the density).
    const double nominalGrams = product.byVolume ? product.nominal * product.density : product.nominal;
    return (double(t.packageGrams) - nominalGrams * double(t.packages)) / 1000.0;
}

ShiftCount::ShiftCount(const ShiftSettings& settings, const std::optional<Product>& product, QString machine)
    : m_settings(settings), m_machine(std::move(machine)), m_account(settings.plan, settings.stopAfterMs)
{
    setProduct(product);
}

void ShiftCount::setProduct(const std::optional<Product>& product)
{
    m_product = product;
    // Cleared first, so that limits of the previous product can't outlive it: with no product, or
    // one quantityLimits refuses, later fills go unjudged.
    m_exact.reset();
    QuantityLimits limits;
    if (product && quantityLimits(product->nominal, limits))
        m_exact.emplace(*product, limits);
}

ShiftUpdate ShiftCount::update(const ShiftTimes& shift, bool final) const
{
    ShiftUpdate u{shift, {}, false, final, m_product};
    u.figures = shiftFiguresOf(shift, m_settings, &u.cycleLearned);
    return u;
}

std::vector<ShiftUpdate> ShiftCount::finals(const std::vector<ShiftTimes>& shifts) const
{
    std::vector<ShiftUpdate> out;
    out.reserve(shifts.size());
    for (const ShiftTimes& t : shifts)
        out.push_back(update(t, true));
    return out;
}

std::optional<ShiftUpdate> ShiftCount::current() const
{
    const std::optional<ShiftTimes> t = m_account.current();
    if (!t)
        return std::nullopt;
    return update(*t, false);
}

std::vector<ShiftUpdate> ShiftCount::withCurrent(std::vector<ShiftUpdate> updates, qint64 timeMs)
{
    // The finals pass through whatever the interval says. Zero means nothing was handed on yet, so
    // the first shift under way goes out at once; after one at 120000, the next is due from
    // 180000.
    if (!m_interim || (m_toldAt != 0 && timeMs - m_toldAt < ShiftEveryMs))
        return updates;
    if (std::optional<ShiftUpdate> now = current()) {
        m_toldAt = timeMs;
        updates.push_back(std::move(*now));
    }
    return updates;
}

std::vector<ShiftUpdate> ShiftCount::frame(const DeviceStatus& status, qint64 timeMs)
{
    // The frame goes in before time is advanced to the same moment, so the shift handed on already
    // includes it.
    m_account.frame(status, timeMs);
    return withCurrent(finals(m_account.advance(timeMs)), timeMs);
}

std::vector<ShiftUpdate> ShiftCount::advance(qint64 timeMs)
{
    return withCurrent(finals(m_account.advance(timeMs)), timeMs);
}

std::vector<ShiftUpdate> ShiftCount::finish(qint64 timeMs) { return finals(m_account.finish(timeMs)); }

void ShiftCount::fill(const FillRecord& r)
{
    std::optional<PackageJudgement> judged;
    if (m_exact)
        judged = judgePackage(*m_exact, r);
    m_account.fill(r, judged);
}

void ShiftCount::lot(const LotVerdict& v)
{
    m_account.lot({lotId(m_machine, v), v.firstMs, v.lastMs, v.packages, v.pass, lotVerdictText(v)});
}

void ShiftCount::alarms(const std::vector<Alarm>& alarms, qint64 timeMs)
{
    // An alarm is raised when its ID comes to stand; one that clears
    // before it is acknowledged is no longer waited for.
    std::vector<std::pair<QString, qint64>> standing;
    // The list is the whole set standing now, so an alarm held keeps its first time: raised at
    // 1000 and listed again at 5000, it stays at 1000 and is not counted twice.
    for (const Alarm& a : alarms) {
        auto held =
            std::find_if(m_alarms.begin(), m_alarms.end(), [&](const auto& h) { return h.first == a.id; });
        if (held != m_alarms.end()) {
            standing.push_back(*held);
        } else {
            standing.emplace_back(a.id, timeMs);
            m_account.alarmRaised(timeMs);
        }
    }
    m_alarms = std::move(standing);
}

void ShiftCount::acknowledged(const QStringList& ids, qint64 timeMs)
{
    for (auto it = m_alarms.begin(); it != m_alarms.end();) {
        if (ids.contains(it->first)) {
            // The raise time must be read before the erase, which drops it. IDs not held here are
            // passed over.
            m_account.alarmAcknowledged(it->second, timeMs);
            it = m_alarms.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace ambrel

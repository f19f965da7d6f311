#pragma once

#include "ShiftAccount.h"
#include "ShiftSettings.h"
#include "lot/Lot.h"
#include "lot/LotBook.h"

#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace ambrel {

// The shift's figures as the settings make them: the ideal cycle set, or
// learned from the shift (`learned` says which).
ShiftFigures shiftFiguresOf(const ShiftTimes& shift, const ShiftSettings& settings, bool* learned);
// The give-away of a shift's packages: their quantity over Qn, in kg.
double shiftGiveAwayKg(const ShiftTimes& shift, const Product& product);

// A shift as the line counted it, for whoever records or shows it: the
// shift under way now and then, and each shift once its figures are final.
struct ShiftUpdate {
    ShiftTimes shift;
    ShiftFigures figures;
    bool cycleLearned = false;
    bool final = false;
    std::optional<Product> product; // its fills were judged against this one
};

// The shifts of the line, counted from its frames, fills, lots and alarms
// whether or not anything is written: the time in each state, the stops,
// the packages judged by the lots' own rule, the alarms and how soon they
// were acknowledged. Each event returns the updates it makes due.
class ShiftCount {
public:
    ShiftCount(const ShiftSettings& settings, const std::optional<Product>& product, QString machine = {});

    // The shift under way is handed on at most this often.
    static constexpr qint64 ShiftEveryMs = 60000;
    // Only the final shifts, no shift under way: for a count over saved logs,
    // where handing the shift on each minute of their time is only work.
    void finalsOnly() { m_interim = false; }

    std::vector<ShiftUpdate> frame(const DeviceStatus& status, qint64 timeMs);
    // Time goes on without a frame: the shifts final by then.
    std::vector<ShiftUpdate> advance(qint64 timeMs);
    // The end of the data: every shift held, the last cut at timeMs.
    std::vector<ShiftUpdate> finish(qint64 timeMs);
    void linkDown(qint64 timeMs) { m_account.linkDown(timeMs); }
    void fill(const FillRecord& record);
    void lot(const LotVerdict& lot);
    // The active alarms changed: an ID that comes to stand is raised.
    void alarms(const std::vector<Alarm>& alarms, qint64 timeMs);
    // The operator acknowledged these alarms (their IDs) at timeMs.
    void acknowledged(const QStringList& ids, qint64 timeMs);
    // The reason the operator gave for the stop that began at beginMs.
    bool setReason(qint64 beginMs, const QString& reason) { return m_account.setReason(beginMs, reason); }

    // The product the fills from now on are judged against (none: not judged).
    void setProduct(const std::optional<Product>& product);
    void setMachine(const QString& machine) { m_machine = machine; }

    const ShiftAccount& account() const { return m_account; }
    const ShiftSettings& settings() const { return m_settings; }
    const std::optional<Product>& product() const { return m_product; }
    // The shift under way as it stands, with its figures (none before a frame).
    std::optional<ShiftUpdate> current() const;

private:
    std::vector<ShiftUpdate> finals(const std::vector<ShiftTimes>& shifts) const;
    ShiftUpdate update(const ShiftTimes& shift, bool final) const;
    // The finals, and the shift under way when it is due.
    std::vector<ShiftUpdate> withCurrent(std::vector<ShiftUpdate> updates, qint64 timeMs);

    ShiftSettings m_settings;
    QString m_machine;
    std::optional<Product> m_product;
    std::optional<ExactQuantity> m_exact; // the product's limits, with one
    ShiftAccount m_account;
    std::vector<std::pair<QString, qint64>> m_alarms; // standing, not yet acknowledged: ID and raised at
    qint64 m_toldAt = 0;                              // when the shift under way was last handed on
    bool m_interim = true;
};

} // namespace ambrel

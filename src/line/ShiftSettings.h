#pragma once

#include "line/ShiftPlan.h"
#include "settings/IniFile.h"

#include <QStringList>
#include <optional>

namespace ambrel {

// How a run counts its shifts: the plan, the ideal cycle (none: learned
// from the fastest sustained rate of each shift), after how long without a
// fill a stop opens, and the reasons an operator picks for a stop.
struct ShiftSettings {
    bool enabled = false;
    ShiftPlan plan;
    std::optional<qint64> idealCycleMs;
    qint64 stopAfterMs = 120000;
    QStringList reasons = defaultStopReasons();

    static QStringList defaultStopReasons();
    // Reasons as given, one an item: trimmed, empty ones dropped.
    static QStringList reasonsFrom(const QStringList& items);
    // The settings a user chose (an ideal cycle of 0: learned); nothing,
    // with the reason, when the shifts or breaks are no plan.
    static std::optional<ShiftSettings> fromChoices(bool enabled, const QString& shifts,
                                                    const QString& breaks, double idealCycleS, int stopAfterS,
                                                    const QStringList& reasons, QString* problem);
    // The plan as it is typed: "06:00 Early, 14:00 Late" and "10:00-10:15".
    QString shiftsText() const;
    QString breaksText() const;
    bool operator==(const ShiftSettings& o) const;
};

// The shifts in Settings.ini, section [Shifts]: absent until a user defines
// them, so that everyone else finds the file as before; turned off again,
// they are kept with Enabled=0. A bad value is named in `problems` and the
// shifts stay off (a plan is never guessed).
ShiftSettings readShiftSettings(const IniFile& ini, QStringList* problems = nullptr);
void writeShiftSettings(IniFile& ini, const ShiftSettings& settings);
// The settings in words, for the audit trail.
QString shiftSettingsText(const ShiftSettings& settings);

} // namespace ambrel

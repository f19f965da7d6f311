/*
 * Moves shift settings between three forms: what a user typed, the entries in the ini file, and
 * the struct a run uses. Both ways in, from choices and from the file, hand the shift and break
 * texts to ShiftPlan::parse and clean the reasons with the same helper. On the way out, the plan
 * is turned back into text by two functions that also serve the comparison and the one-line
 * summary. Times are held in milliseconds but typed and stored in seconds.
 */
#include "ShiftSettings.h"

#include <cmath>

namespace ambrel {

namespace {
const QString Section = QStringLiteral("Shifts");
} // namespace

QStringList ShiftSettings::reasonsFrom(const QStringList& items)
{
    QStringList reasons;
    // Reasons are stored as one text split at semicolons, so one inside a reason would come back
    // as two: "jam; belt" is kept as "jam, belt".
    for (const QString& r : items)
        if (!r.trimmed().isEmpty())
            reasons << r.trimmed().replace(u';', u','); // ';' parts them in Settings.ini
    return reasons;
}

std::optional<ShiftSettings> ShiftSettings::fromChoices(bool enabled, const QString& shifts,
                                                        const QString& breaks, double idealCycleS,
                                                        int stopAfterS, const QStringList& reasons,
                                                        QString* problem)
{
    const std::optional<ShiftPlan> plan = ShiftPlan::parse(shifts, breaks, problem);
    if (!plan)
        return std::nullopt;
    ShiftSettings s;
    s.enabled = enabled;
    s.plan = *plan;
    // Zero leaves the optional empty, which means learned; 2.5 becomes 2500.
    if (idealCycleS > 0)
        s.idealCycleMs = qint64(std::llround(idealCycleS * 1000));
    // Widened before multiplying, so the product is not limited to the range of int.
    s.stopAfterMs = qint64(stopAfterS) * 1000;
    s.reasons = reasonsFrom(reasons);
    return s;
}

QStringList ShiftSettings::defaultStopReasons()
{
    return {QStringLiteral("changeover"),       QStringLiteral("material missing"),
            QStringLiteral("machine fault"),    QStringLiteral("cleaning"),
            QStringLiteral("quality check"),    QStringLiteral("no operator"),
            QStringLiteral("waiting upstream"), QStringLiteral("waiting downstream")};
}

QString ShiftSettings::shiftsText() const
{
    QStringList parts;
    for (const ShiftPlan::Shift& s : plan.shifts)
        parts << ShiftPlan::clockText(s.startSecond) + u' ' + s.name;
    return parts.join(QStringLiteral(", "));
}

QString ShiftSettings::breaksText() const
{
    QStringList parts;
    for (const auto& [from, to] : plan.breaks)
        parts << ShiftPlan::clockText(from) + u'-' + ShiftPlan::clockText(to);
    return parts.join(QStringLiteral(", "));
}

bool ShiftSettings::operator==(const ShiftSettings& o) const
{
    // ShiftPlan declares no equality, so plans are compared by their printed form. The order of
    // the reasons counts too.
    return enabled == o.enabled && shiftsText() == o.shiftsText() && breaksText() == o.breaksText() &&
           idealCycleMs == o.idealCycleMs && stopAfterMs == o.stopAfterMs && reasons == o.reasons;
}

ShiftSettings readShiftSettings(const IniFile& ini, QStringList* problems)
{
    ShiftSettings s;
    if (!ini.hasSection(Section))
        return s;
    // Only switches the shifts off and notes the text; reading goes on, so one pass can report
    // several bad values and still keep the good ones.
    auto problem = [&](const QString& text) {
        if (problems)
            problems->append(QStringLiteral("[%1] %2; the shifts are off").arg(Section, text));
        s.enabled = false;
    };
    const QString shifts = ini.readString(Section, QStringLiteral("Shifts"), QString());
    const QString breaks = ini.readString(Section, QStringLiteral("Breaks"), QString());
    QString why;
    const std::optional<ShiftPlan> plan = ShiftPlan::parse(shifts, breaks, &why);
    // Must come before the first call of problem(), or this assignment would turn the shifts on
    // again after a bad plan. A missing key, or anything but exactly "0", counts as on.
    s.enabled =
        ini.readString(Section, QStringLiteral("Enabled"), QStringLiteral("1")) != QStringLiteral("0");
    if (plan)
        s.plan = *plan;
    else
        problem(QStringLiteral("Shifts=%1, Breaks=%2: %3").arg(shifts, breaks, why));
    const QString cycle = ini.readString(Section, QStringLiteral("IdealCycleS"), QString());
    if (!cycle.isEmpty()) {
        bool ok = false;
        const double v = cycle.toDouble(&ok);
        if (ok && std::isfinite(v) && v > 0 && v <= 86400)
            s.idealCycleMs = qint64(std::llround(v * 1000));
        else
            problem(QStringLiteral("IdealCycleS=%1: not seconds above 0").arg(cycle));
    }
    const QString after = ini.readString(Section, QStringLiteral("StopAfterS"), QString());
    // "90" gives 90000; "0" or "1.5" is refused and the default of 120000 stays in place.
    if (!after.isEmpty()) {
        bool ok = false;
        const qint64 v = after.toLongLong(&ok);
        if (ok && v >= 1 && v <= 86400)
            s.stopAfterMs = v * 1000;
        else
            problem(QStringLiteral("StopAfterS=%1: not whole seconds from 1 to 86400").arg(after));
    }
    // Asks for the key, not for a non-empty text: without the key the default reasons stay, while
    // an empty entry yields an empty list.
    if (ini.hasKey(Section, QStringLiteral("StopReasons"))) {
        s.reasons = ShiftSettings::reasonsFrom(
            ini.readString(Section, QStringLiteral("StopReasons"), QString()).split(u';'));
    }
    return s;
}

void writeShiftSettings(IniFile& ini, const ShiftSettings& s)
{
    // Nothing is written for a user who never defined shifts.
    if (!s.enabled && !ini.hasSection(Section))
        return;
    ini.writeString(Section, QStringLiteral("Enabled"),
                    s.enabled ? QStringLiteral("1") : QStringLiteral("0"));
    ini.writeString(Section, QStringLiteral("Shifts"), s.shiftsText());
    ini.writeString(Section, QStringLiteral("Breaks"), s.breaksText());
    // No ideal cycle is written as an empty text, which the reader takes as none; 2500 is written
    // as "2.5".
    ini.writeString(Section, QStringLiteral("IdealCycleS"),
                    s.idealCycleMs ? QString::number(double(*s.idealCycleMs) / 1000.0) : QString());
    ini.writeString(Section, QStringLiteral("StopAfterS"), QString::number(s.stopAfterMs / 1000));
    // The blank after each semicolon is trimmed off again when the list is read.
    ini.writeString(Section, QStringLiteral("StopReasons"), s.reasons.join(QStringLiteral("; ")));
}

QString shiftSettingsText(const ShiftSettings& s)
{
    if (!s.enabled)
        return QStringLiteral("off");
    return QStringLiteral("shifts %1; breaks %2; ideal cycle %3; a stop after %4 s; reasons %5")
        .arg(s.shiftsText().isEmpty() ? QStringLiteral("none (a day is one period)") : s.shiftsText(),
             s.breaksText().isEmpty() ? QStringLiteral("none") : s.breaksText(),
             s.idealCycleMs ? QString::number(double(*s.idealCycleMs) / 1000.0) + QStringLiteral(" s")
                            : QStringLiteral("learned"))
        .arg(s.stopAfterMs / 1000)
        .arg(s.reasons.join(QStringLiteral(", ")));
}

} // namespace ambrel

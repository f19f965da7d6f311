#pragma once

#include <QDate>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace ambrel {

// When the line works: shifts that begin at times of the local day, one
// after another round the clock, and planned breaks. Without shifts a day,
// midnight to midnight, is one period. Times are the local clock's, so a
// shift across a clock change is an hour longer or shorter.
struct ShiftPlan {
    struct Shift {
        int startSecond = 0; // after local midnight
        QString name;
    };
    std::vector<Shift> shifts; // by start; empty: a day is one period
    // Planned breaks, [from, to) in seconds after local midnight; one that
    // ends before it begins runs over midnight.
    std::vector<std::pair<int, int>> breaks;

    // "06:00 Early, 14:00 Late, 22:00 Night" (a name is optional: "06:00"
    // alone is named by its time; HH:MM:SS for a second) and
    // "10:00-10:15, 18:00-18:30". Nothing,
    // with the reason, for text that is not such a list.
    static std::optional<ShiftPlan> parse(const QString& shifts, const QString& breaks, QString* problem);
    // A second of the local day as it is typed: "06:00", or "06:00:30".
    static QString clockText(int second);

    // A shift as it happened: from its start to the next one's, in ms since
    // the epoch, and the local day it began on.
    struct Period {
        qint64 beginMs = 0, endMs = 0;
        QString name;
        QDate day;
        bool operator==(const Period&) const = default;
    };
    Period periodAt(qint64 utcMs) const;
    // The planned breaks' parts inside [fromMs, toMs), in order.
    std::vector<std::pair<qint64, qint64>> breaksWithin(qint64 fromMs, qint64 toMs) const;
};

} // namespace ambrel

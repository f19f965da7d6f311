#pragma once

#include "line/ShiftCount.h"
#include "lot/LotBook.h"

#include "fill/FillTracker.h"
#include "frame/StatusFrame.h"

#include <QByteArray>
#include <QString>

namespace ambrel {

// The version of the JSON payloads' layout, as each carries it ("schema"):
// raised when a field changes its meaning or goes, not when one is added.
inline constexpr int JsonSchema = 1;

// ISO 8601 in UTC with milliseconds: "2026-12-16T06:28:26.123Z".
QString isoUtc(qint64 ms);

// A fill record's identity for subscribers: the machine, the fill's start and
// its container, the same for every copy of the record that is sent.
QString fillId(const QString& machine, const FillRecord& record);

// The JSON object of a decoded frame: the 21 values by their field names,
// the net weight, the action and fill status texts and the arrival time.
QByteArray frameJson(const QString& machine, const DeviceStatus& status, qint64 timeMs, qint64 seq);

// The JSON object of a fill record; "settled" says whether its settled
// weight was seen (false: the program ended while the fill settled).
QByteArray fillJson(const QString& machine, const FillRecord& record, bool settled = true);
// A closed lot's record: its figures and verdict, "kind":"lot", with `id` =
// machine/lot/first package's start.
QByteArray lotJson(const QString& machine, const LotVerdict& lot);
// Whether a queued record is a lot's (it goes to the lot topic).
bool isLotJson(const QByteArray& json);
// The active alarms, each with what happened and what to do.
QByteArray alarmsJson(const QString& machine, const std::vector<Alarm>& alarms, qint64 timeMs);
// A shift's figures: of the shift under way, or `final` once the shift ended.
QByteArray shiftJson(const QString& machine, const ShiftUpdate& update);

} // namespace ambrel

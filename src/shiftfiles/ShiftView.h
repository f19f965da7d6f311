#pragma once

#include "ShiftFilesOutput.h"

#include <optional>

namespace ambrel {

// The stop to ask the operator about: the one under way, else the latest
// not yet written without a reason; none when every stop has one.
std::optional<LineStop> stopToAsk(const ShiftAccount& account);
// The banner's words on it: "The line has stood since 10:42:05 (12 min): why?"
QString stopBannerText(const LineStop& stop, bool open, qint64 nowMs);
// The Shift pane's text: the shift under way with its figures, or why
// there is none yet.
QString shiftPaneText(const ShiftFilesOutput& shifts);

} // namespace ambrel

#pragma once

#include "ShiftFilesOutput.h"

#include <optional>

namespace ambrel {

// The stop to ask the operator about: the one under way, else the latest
// not yet written without a reason; none when every stop has one.
struct StopToAsk {
    LineStop stop;
    bool open = false; // under way
};
std::optional<StopToAsk> stopToAsk(const ShiftAccount& account);
// The banner's words on it: "The line has stood since 10:42:05 (12 min): why?"
QString stopBannerText(const StopToAsk& asked, qint64 nowMs);
// The Shift pane's text: the shift under way (`now`, the count's current
// one) with its figures, or why there is none; without shifts counted, what
// they wait for.
QString shiftPaneText(const ShiftCount* shifts, const std::optional<ShiftUpdate>& now);

} // namespace ambrel

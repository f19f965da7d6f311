#pragma once

#include "StatusFrame.h"

#include <QString>
#include <optional>

namespace ambrel {

// Command bytes understood by the device, each sent alone.
inline constexpr char KeyStartStop = '1';
inline constexpr char KeyMenu = '2';
inline constexpr char KeySetShort = '3';
inline constexpr char KeySetLong = '4';

// A command byte as the operator knows its key ("Start/Stop", "Set (long)"); empty for another byte.
QString keyName(char key);

// Set held through the third timer tick is a long press.
inline char setKeyForTicks(qint32 ticks) { return ticks > 2 ? KeySetLong : KeySetShort; }

// What one frame does to the three key buttons; an empty optional leaves that property alone.
struct KeyButtons {
    std::optional<QString> startStopCaption;
    std::optional<bool> startStopEnabled;
    std::optional<bool> menuEnabled;
    std::optional<bool> setEnabled;
    bool resetPanelColour = false;

    bool operator==(const KeyButtons&) const = default;
};

KeyButtons keyButtonsFor(const DeviceStatus& status, qint32 pendingNotice);

} // namespace ambrel

#pragma once

#include "frame/DeviceKeys.h"
#include "screen/ScreenText.h"

#include <QString>

namespace ambrel {

enum class LinkStatus { Connected, ConnectionError, ConnectionLost, Disconnected };

// "Status : CONNECTED" and its kin, as the status bar shows them.
QString linkStatusText(LinkStatus status);

// What the link shows of itself and of the device. The link calls it on the
// GUI thread, inside its steps; a head shows what it has room for.
class LinkView {
public:
    virtual ~LinkView() = default;

    virtual void showLinkStatus(LinkStatus status) = 0;
    // "Code : <line> [valid]" for every line read.
    virtual void showFrameCode(const QString&) {}
    // Every line read, as it came (for a line monitor).
    virtual void lineRead(const QString&) {}
    virtual void applyScreen(const ScreenView&) {}
    virtual void applyKeyButtons(const KeyButtons&) {}
};

} // namespace ambrel

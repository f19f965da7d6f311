#pragma once

#include "fill/FillTracker.h"
#include "link/DeviceKeys.h"
#include "screen/ScreenText.h"

#include <QString>

namespace ambrel {

// What the link steps read from and show in the main window. The steps run on
// the GUI thread, so every call here does too.
class LinkHost {
public:
    virtual ~LinkHost() = default;

    virtual void showLinkStatus(const QString& text) = 0;  // first status panel
    virtual void showFrameCode(const QString& text) = 0;   // second status panel
    virtual bool showDetails() const = 0;
    virtual void applyScreen(const ScreenView& view) = 0;
    virtual void applyKeyButtons(const KeyButtons& buttons) = 0;
    virtual bool loggingEnabled() const = 0;
    virtual int autosaveThreshold() const = 0;
    virtual QString outputPath() const = 0;
    virtual void logRowAdded() = 0;
    // A save finished: an empty error means it succeeded.
    virtual void logSaveResult(const QString& error, int rowsWaiting) = 0;
    virtual bool graphEnabled() const = 0;
    virtual void addGraphPoint(double y) = 0;
    // Every decoded frame, with the time of its arrival (ms since the epoch).
    virtual void frameDecoded(const DeviceStatus&, qint64 /*timeMs*/) {}
    // A fill the frames showed from its start to its settled weight.
    virtual void fillCompleted(const FillRecord&) {}
    // A fill stopped; its settled weight follows with fillCompleted().
    virtual void fillStopped(const FillRecord&) {}
    // Whether a port that fails while connected is opened again, about once a second.
    virtual bool reconnectEnabled() const { return false; }
    // Whether the screen logic may press Set by itself (a recorder only listens).
    virtual bool mayPressKeys() const { return true; }
};

} // namespace ambrel

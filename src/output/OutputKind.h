#pragma once

#include "output/Output.h"

#include <QString>
#include <functional>
#include <memory>

namespace ambrel {

// For an output with no settings of its own (what it needs is the place).
struct NoSettings {
    bool operator==(const NoSettings&) const = default;
};

// An output as it declares itself to a run: its id, when it runs, what makes
// it begin anew, and how one is made. `Settings` is its part of the run's
// description. The run lists the kinds it makes (run/RunOutputs.cpp).
template <class Settings>
struct OutputKind {
    QString id; // "lot files", "broker": for lookups and messages
    // Whether one runs at this place with these settings.
    std::function<bool(const RunPlace&, const Settings&)> wanted;
    // Whether one made with `before` carries on with `now`, told of the
    // place as it changes; otherwise one is made anew (none: when equal).
    std::function<bool(const Settings& before, const Settings& now)> carriesOn;
    // Made, remade and ended only when the run is asked to (its settings
    // set), not as the place changes (a folder typed a key at a time).
    bool madeWhenAsked = false;
    // Which of the place, once changed, makes one anew.
    bool followsFolder = false;
    bool followsMachine = false;
    // How long one that retires may take for what is still to go.
    int retireWaitMs = 0;
    // One for the place and settings; throws AppError when it cannot be.
    std::function<std::unique_ptr<Output>(const RunPlace&, const Settings&, const RecordServices&)> make;
};

} // namespace ambrel

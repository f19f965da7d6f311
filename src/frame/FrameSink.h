#pragma once

#include "StatusFrame.h"

#include <QString>

namespace ambrel {

// Where the link hands what it reads: decoded frames and the moments of a
// connection. The link calls it on the GUI thread, inside its steps.
class FrameSink {
public:
    virtual ~FrameSink() = default;

    // A connection began polling; stamp is its "yyyy-mm-dd-hh-nn-ss" moment.
    virtual void linkStarted(const QString& /*stamp*/) {}
    // A frame that decoded, with the time of its arrival (ms since the epoch).
    virtual void takeFrame(const DeviceStatus& status, qint64 timeMs) = 0;
    // A pass of the link that found nothing to read.
    virtual void idle() {}
    // The port failed and is being looked for again.
    virtual void linkLost() {}
    // The port lost is open again (the same connection goes on).
    virtual void linkBack() {}
    // The port was closed (a Disconnect, or the end of the program).
    virtual void linkEnded(qint64 timeMs) = 0;
};

} // namespace ambrel

#pragma once

#include "fill/FillTracker.h"
#include "frame/StatusFrame.h"
#include "line/ShiftCount.h"
#include "lot/LotBook.h"

#include <QDeadlineTimer>
#include <QString>
#include <functional>
#include <vector>

namespace ambrel {

// Where the chain over the records stands: its file, its saves and its link.
struct ChainHead {
    QString file;
    qint64 saves = 0;
    QByteArray link;
    bool operator==(const ChainHead&) const = default;
};

// One place a run's records go: the CSV log, the lot files, a broker. The
// recording calls every output for every event, on the GUI thread, in the
// order they happen; an output takes what it needs and leaves the rest.
// A new kind of output is a class of this interface in a folder of its own,
// built from the run's description (see run/Run.h).
class Output {
public:
    virtual ~Output() = default;

    // What it is, for messages: "CSV log", "lot files", "broker".
    virtual QString name() const = 0;

    // A connection began; stamp is its "yyyy-mm-dd-hh-nn-ss" moment.
    virtual void linkUp(const QString& /*stamp*/) {}
    // A decoded frame, with its arrival time (ms since the epoch).
    virtual void frame(const DeviceStatus& /*status*/, qint64 /*timeMs*/) {}
    // A pass of the link that found nothing to read: a moment for retries.
    virtual void idle() {}
    // The port failed and is being looked for again.
    virtual void linkLost(qint64 /*timeMs*/) {}
    // The port was closed (a Disconnect, or the end of the run).
    virtual void linkEnded(qint64 /*timeMs*/) {}
    // The port is open but no frame came since lastFrameMs, for longer than
    // the recording's silence time (a machine switched off behind its
    // adapter, a cut cable). The next frame ends it.
    virtual void machineSilent(qint64 /*lastFrameMs*/) {}
    // A fill stopped and settles: its record so far, before the whole one.
    virtual void fillStopped(const FillRecord& /*record*/) {}
    virtual void fill(const FillRecord& /*record*/) {}
    virtual void lot(const LotVerdict& /*lot*/) {}
    // The active alarms changed (empty: none).
    virtual void alarms(const std::vector<Alarm>& /*alarms*/, qint64 /*timeMs*/) {}
    // A shift's figures, while shifts are counted: of the one under way now
    // and then, and of each one once final.
    virtual void shift(const ShiftUpdate& /*update*/) {}
    // The chain over the records moved (a save went into it, or it ended),
    // while one is kept.
    virtual void chainMoved(const ChainHead& /*head*/) {}
    // Writes what it holds now; false when that failed (it keeps it).
    virtual bool flush() { return true; }
    // The end of the run: what is still to go gets until the deadline.
    virtual void stop(QDeadlineTimer /*deadline*/) {}

    // Whether it holds closed lots it has not yet written where they go.
    virtual bool holdsLots() const { return false; }

    // One line for a status panel while there is something to say, else empty.
    virtual QString statusLine() const { return {}; }
    // Lines for the recorder's closing summary.
    virtual QStringList summary() const { return {}; }

    // Set by whoever shows the output: called (on the GUI thread) when the
    // status line may have changed, and with a line for the event log when
    // something happened that the operator should hear of.
    std::function<void()> onChanged;
    std::function<void(const QString&)> onEvent;

protected:
    void changed() const
    {
        if (onChanged)
            onChanged();
    }
    void tell(const QString& text) const
    {
        if (onEvent)
            onEvent(text);
        else
            qWarning("%s", qPrintable(text));
    }
};

} // namespace ambrel

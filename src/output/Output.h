#pragma once

#include "base/WriteWitness.h"
#include "fill/FillTracker.h"
#include "frame/StatusFrame.h"
#include "line/ShiftCount.h"
#include "lot/LotBook.h"

#include <QDeadlineTimer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace ambrel {

// Where the chain over the records stands: its file, its saves and its link.
struct ChainHead {
    QString file;
    qint64 saves = 0;
    QByteArray link;
    bool operator==(const ChainHead&) const = default;
};

// How long the end of a run waits for records still to go.
inline constexpr int RunEndWaitMs = 2000;

// What every output may know of the run it records, told as it changes.
struct RunPlace {
    QString folder;       // the log's folder, where record files go
    bool logging = false; // the log is written (without it, no record files)
    QString machine;      // the machine's ID
    bool lots = false;    // lots of a product are counted
    bool operator==(const RunPlace&) const = default;
};

// What the run lends every output for its record files: whom its writers
// tell of each write (the run hands that on to every output that keeps a
// record of writes), and what says whether a record file read back still
// holds what was written to it (empty: nothing against it).
struct RecordServices {
    WriteWitness* witness = nullptr;
    std::function<QString(const QString& fileName)> readBack;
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
    // Where the run stands changed: its folder, the machine, whether lots are counted.
    virtual void placeChanged(const RunPlace& /*place*/) {}
    // The lots an earlier run left are read back (with the product): the
    // fills they took whole are told, and what settles may go out.
    virtual void lotsRestored() {}
    // The lot under way cannot be kept beside the lots (why), or can again (empty).
    virtual void lotJournalTrouble(const QString& /*why*/) {}
    // What of a journal an earlier run left was not used.
    virtual void lotJournalNote(const QString& /*text*/) {}
    // Writes what it holds now; false when that failed (it keeps it).
    virtual bool flush() { return true; }
    // The end of the run: what is still to go gets until the deadline.
    virtual void stop(QDeadlineTimer /*deadline*/) {}

    // Its life in a run. Started once the run hears it (false, with the
    // reason; an empty reason: it stands aside, said in its events).
    virtual bool start(QString& /*error*/) { return true; }
    // Another output of its kind takes its place (another folder, machine
    // ID or settings): what it has not yet written goes on to that one.
    virtual void handOver(Output& /*successor*/) {}
    // Its settings changed or it is no longer wanted: it ends.
    virtual void retire(QDeadlineTimer deadline) { stop(deadline); }
    // The output that keeps a record of every record file written (any
    // output's), or none; and, for a file read back, what is wrong with it
    // against that record.
    virtual WriteWitness* keepsRecordOfWrites() { return nullptr; }
    virtual QString readBackProblem(const QString& /*fileName*/) const { return {}; }
    // Where the chain over the records stands, while it keeps one.
    virtual std::optional<ChainHead> chainKept() const { return std::nullopt; }
    // Whether what it says in its events is of its record files' writing (a
    // line of the trail too).
    virtual bool tellsOfRecordFiles() const { return false; }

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
    // Set by the run: the chain over the records moved (see chainKept()).
    std::function<void(const ChainHead&)> onChainMoved;
    // Set by the run: a stop's reason given from afar (a command in JSON);
    // returns why it was refused (empty: taken).
    std::function<QString(const QByteArray& command)> onStopReason;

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

#pragma once

#include "frame/FrameSink.h"
#include "line/Line.h"
#include "log/LogRows.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

namespace ambrel {

class Output;

// What happens to every frame the link reads, whichever head shows it: its
// log row, its part in a fill record and a lot, the alarms; and every event
// of the run handed to each output (CSV log, lot files, broker, ...) in the
// order it happened. Heads subscribe to the signals; everything runs on the
// GUI thread.
class Recording : public QObject, public FrameSink {
    Q_OBJECT
public:
    explicit Recording(LogModel& rows, QObject* parent = nullptr);
    ~Recording() override;

    // No frame for this long while the port is open: the machine is silent.
    static constexpr qint64 DefaultSilenceMs = 5000;
    void setSilenceMs(qint64 ms) { m_silenceMs = ms; }

    // Whether frames become log rows.
    void setLogging(bool on) { m_logging = on; }
    bool logging() const { return m_logging; }
    LogModel& rows() { return m_rows; }

    // The outputs told of every event, in this order; not owned.
    void addOutput(Output* output);
    void removeOutput(Output* output);
    const std::vector<Output*>& outputs() const { return m_outputs; }

    // Marks the next logged row (the Hold key); kept until a row takes it.
    bool HoldPending = false;

    // Appends the frame's row to the list (logging on, or not).
    void AddLogEntry(const DeviceStatus& status, qint64 timeMs);

    // Has every output write what it holds (the CSV log its rows, to the
    // connection's file); false when one failed, which keeps what it holds.
    bool SaveLogFile();

    // The end of the run: a fill cut by the last Disconnect is recorded as
    // cut short, with no next connection to continue it; the lot under way
    // closes.
    void endFills();

    // Lots of this product from the fills (nothing without one).
    void setProduct(const std::optional<Product>& product);
    // The operator starts a new lot: the one under way closes.
    void newLot();
    // Control limits learned for the product elsewhere: the lot under way
    // goes on, checked against them.
    void setControlLimits(const ControlLimits& limits);
    const LotBook* lots() const { return m_line.lots(); }
    // Keeps the lot under way, and closed lots until the outputs hold none,
    // in this file (empty: in memory only). A file left by an earlier run is
    // read first: its closed lots are closed again, its lot under way is
    // carried on when it is of this product (else closed as interrupted).
    void setLotJournal(const QString& fileName);
    // Who hears of the journal's writes (the chain over the records), and
    // what checks a journal an earlier run left against what was written to
    // it (empty: it holds; else why not, and it is set aside unread).
    void setWitness(WriteWitness* witness) { m_line.setWitness(witness); }
    void setReadBackCheck(std::function<QString(const QString& fileName)> check)
    {
        m_line.setReadBackCheck(std::move(check));
    }
    const std::vector<Alarm>& alarms() const { return m_line.alarms(); }

    // Counts the shifts so defined, for this machine's lot IDs (disabled:
    // none). A new definition counts afresh: the shift under way so far is
    // handed to the outputs as final first.
    void setShifts(const ShiftSettings& settings, const QString& machine);
    // The shifts counted, while they are defined.
    ShiftCount* shifts() { return m_line.shifts(); }
    const ShiftCount* shifts() const { return m_line.shifts(); }

    // FrameSink
    void linkStarted(const QString& stamp) override;
    void takeFrame(const DeviceStatus& status, qint64 timeMs) override;
    void idle() override;
    void linkLost() override;
    void linkBack() override;
    void linkEnded(qint64 timeMs) override;

signals:
    void rowAdded();
    // Every frame, after its row: for a graph, a console's count.
    void frameTaken(const ambrel::DeviceStatus& status, qint64 timeMs);
    // A fill the frames showed from its start to its settled weight.
    void fillCompleted(const ambrel::FillRecord& record);
    // A lot closed, with its verdict.
    void lotClosed(const ambrel::LotVerdict& lot);
    // The product's control limits were learned from the run's first packages.
    void limitsLearned(const ambrel::ControlLimits& limits);
    // The active alarms changed (empty: none).
    void alarmsChanged(const std::vector<ambrel::Alarm>& alarms);
    // The port is open and no frame came for the silence time (true), or
    // frames come again (false).
    void silenceChanged(bool silent);
    // The lots under way could not be kept on the disk (why), or can again (empty).
    void lotJournalTrouble(const QString& text);
    // Something the operator should hear of the lots read back (damaged lines).
    void lotJournalNote(const QString& text);

private:
    template <typename Event>
    void tellOutputs(Event&& event)
    {
        for (Output* o : m_outputs)
            event(*o);
    }
    void watchSilence();
    void checkSilence();
    void linkDown();

    // What the line counted, to the outputs and the heads.
    class Heard;
    friend class Heard;

    LogModel& m_rows;
    bool m_logging = true;
    std::vector<Output*> m_outputs;
    std::unique_ptr<Heard> m_heard;
    Line m_line;
    QTimer* m_alarmClock = nullptr;   // the alarms of time, while there are lots
    QTimer* m_silenceClock = nullptr; // while the port is open
    QElapsedTimer m_sinceFrame;       // since the last frame, or the port opened
    qint64 m_lastFrameMs = 0;
    qint64 m_silenceMs = DefaultSilenceMs;
    bool m_silent = false;
};

} // namespace ambrel

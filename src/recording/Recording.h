#pragma once

#include "fill/FillTracker.h"
#include "frame/FrameSink.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"
#include "lot/LotBook.h"
#include "publish/PublishSettings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>

namespace ambrel {

class MqttPublisher;

// How the rows are kept: whether at all, how many rows make a save, and where.
struct LogSettings {
    bool enabled = true;
    int every = 1;
    QString folder;
    bool operator==(const LogSettings&) const = default;
};

// What one save did.
struct SaveResult {
    QString error;       // empty: the rows are in the file
    int rowsWaiting = 0; // rows still held after it
    QString fileName;    // the connection's file, once a save has written it
    QString takenName;   // the stamp's own name, when another program has it and fileName got a suffix
};

// What happens to every frame the link reads, whichever head shows it: its
// log row and the CSV file with its retry clock, its part in a fill record,
// and, when set up, its way to the broker. Heads subscribe to the signals;
// everything runs on the GUI thread.
class Recording : public QObject, public FrameSink {
    Q_OBJECT
public:
    // After a failed save (a full disk, a folder gone) the next try waits this
    // long, so that frames do not each pay for a save that fails.
    static constexpr qint64 SaveRetryMs = 1000;

    explicit Recording(LogModel& rows, QObject* parent = nullptr);
    ~Recording() override;

    void setLogSettings(const LogSettings& settings) { m_log = settings; }
    const LogSettings& logSettings() const { return m_log; }
    LogModel& rows() { return m_rows; }

    // Marks the next logged row (the Hold key); kept until a row takes it.
    bool HoldPending = false;

    // Appends the frame's row to the list (logging on, or not).
    void AddLogEntry(const DeviceStatus& status, qint64 timeMs);

    // Writes the rows held to the connection's CSV file and empties the list;
    // false when that failed, which leaves the rows waiting.
    bool SaveLogFile();
    bool saveFailing() const { return m_saveFailed.isValid(); }

    // The end of the run: a fill cut by the last Disconnect is recorded as
    // cut short, with no next connection to continue it; the lot under way
    // closes.
    void endFills();

    // Lots of this product from the fills (nothing without one).
    void setProduct(const std::optional<Product>& product);
    // The operator starts a new lot: the one under way closes.
    void newLot();
    const LotBook* lots() const { return m_lots ? &*m_lots : nullptr; }
    const std::vector<Alarm>& alarms() const { return m_alarms; }
    // Where closed lots go, beside the logs: "lots.csv" (a line each) and,
    // where fonts can be drawn, a PDF report each.
    static QString lotsFileName(const QString& folder);

    // Starts publishing with these settings, its fill queue in queueFolder,
    // after stopping what ran before; false with the reason.
    bool startPublishing(const PublishSettings& settings, const QString& queueFolder, QString& error);
    // Waits up to waitMs for fill records still to go, and leaves the broker.
    void stopPublishing(int waitMs = 2000);
    MqttPublisher* publisher() const { return m_publisher.get(); }
    // "Broker : connected, 0 fills queued" while publishing, else empty.
    QString brokerLine() const;

    // FrameSink
    void linkStarted(const QString& stamp) override { m_stamp = stamp; }
    void takeFrame(const DeviceStatus& status, qint64 timeMs) override;
    void idle() override;
    void linkLost() override;
    void linkEnded(qint64 timeMs) override;

signals:
    void rowAdded();
    void saved(const ambrel::SaveResult& result);
    // Every frame, after its row: for a graph, a console's count.
    void frameTaken(const ambrel::DeviceStatus& status, qint64 timeMs);
    // A fill the frames showed from its start to its settled weight.
    void fillCompleted(const ambrel::FillRecord& record);
    // A lot closed, with its verdict.
    void lotClosed(const ambrel::LotVerdict& lot);
    // The active alarms changed (empty: none).
    void alarmsChanged(const std::vector<ambrel::Alarm>& alarms);
    void brokerChanged();

private:
    void autosaveIfDue();
    void passOn(const std::vector<FillRecord>& fills);
    void closeLots(const std::vector<LotVerdict>& lots);
    void updateAlarms(qint64 timeMs);
    void writeLotFiles(const LotVerdict& lot);

    LogModel& m_rows;
    LogSettings m_log;
    QString m_stamp;
    LogFileWriter m_writer;
    QElapsedTimer m_saveFailed; // running since the last failed save, until one succeeds
    FillTracker m_fills;
    std::optional<LotBook> m_lots;
    std::vector<Alarm> m_alarms;
    QTimer* m_alarmClock = nullptr; // the alarms of time, while there are lots
    qint64 m_linkDownSinceMs = 0;   // 0 while the link is up
    qint64 m_lastFillMs = 0;
    std::unique_ptr<MqttPublisher> m_publisher;
};

} // namespace ambrel

#pragma once

#include "log/CsvWriter.h"
#include "log/LogRows.h"
#include "output/Output.h"

#include <QElapsedTimer>
#include <QObject>

namespace ambrel {

// How the rows are kept: whether at all, how many rows make a save, and where.
struct LogSettings {
    bool enabled = true;
    int every = 1;
    QString folder;
    bool operator==(const LogSettings&) const = default;
};
// The settings in words, for the audit trail: "FOLDER, a save every N rows", or "off".
QString logSettingsText(const LogSettings& settings);

// What one save did.
struct SaveResult {
    QString error;       // empty: the rows are in the file
    int rowsWaiting = 0; // rows still held after it
    QString fileName;    // the connection's file, once a save has written it
    QString takenName;   // the stamp's own name, when another program has it and fileName got a suffix
};

// The CSV log: the rows the recording appends are written to the
// connection's file every `every` rows, when the link goes down or ends,
// and on flush(). A failed save leaves the rows in the list and is tried
// again on a schedule, so that frames do not each pay for a save that fails.
class CsvLogOutput : public QObject, public Output {
    Q_OBJECT
public:
    static constexpr qint64 SaveRetryMs = 1000;

    explicit CsvLogOutput(LogModel& rows, QObject* parent = nullptr);

    void setSettings(const LogSettings& settings) { m_log = settings; }
    const LogSettings& settings() const { return m_log; }
    bool saveFailing() const { return m_saveFailed.isValid(); }
    // Who hears of each save's bytes (the chain over the records), or nobody.
    void setWitness(WriteWitness* witness) { m_writer.setWitness(witness); }

    QString name() const override { return QStringLiteral("CSV log"); }
    void linkUp(const QString& stamp) override { m_stamp = stamp; }
    void frame(const DeviceStatus& status, qint64 timeMs) override;
    void idle() override;
    void linkLost(qint64 timeMs) override;
    void linkEnded(qint64 timeMs) override;
    bool flush() override;

signals:
    void saved(const ambrel::SaveResult& result);

private:
    void saveIfDue();

    LogModel& m_rows;
    LogSettings m_log;
    QString m_stamp;
    LogFileWriter m_writer;
    QElapsedTimer m_saveFailed; // running since the last failed save, until one succeeds
};

} // namespace ambrel

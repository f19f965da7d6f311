#pragma once

#include "audit/AuditOutput.h"
#include "csvlog/CsvLogOutput.h"
#include "lot/Lot.h"
#include "publish/PublishSettings.h"
#include "run/OutputSlot.h"
#include "run/RecordRelay.h"
#include "shiftfiles/ShiftFilesOutput.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace ambrel {

class Recording;
class PublishOutput;

// What a run records and where it goes, whichever front end started it.
struct RunDescription {
    QString machine;                // the machine's ID: in lot reports, and the broker's edge node or topics
    LogSettings log;                // the CSV log; its folder also holds the lot files and the record queue
    std::optional<Product> product; // lots of this product (none: no lots)
    PublishSettings publish;        // the broker, when enabled
    qint64 silenceMs = 5000;        // no frame this long with the port open: the machine is silent
    AuditSettings audit;            // the audit trail and the chain over the records, when enabled
    ShiftSettings shifts;           // the shifts and their figures, when defined
};

// The kinds of output a run makes beside the CSV log, in the order each
// hears every event: the lot and shift files, then the audit trail, so that
// its end follows every save it covers, and the broker last, so that it
// publishes where the chain ended. A new output is one line here.
OutputSlots runOutputs();

// The outputs of a run, made from its description by the kinds in its list
// and handed to the recording, and the one way a run ends.
class Run {
public:
    static constexpr int EndWaitMs = RunEndWaitMs;

    explicit Run(Recording& recording, OutputSlots kinds = runOutputs());
    ~Run();
    // One more kind at the end of the list (a test's own output).
    void addKind(std::unique_ptr<OutputSlot> kind);
    // The output of that kind the run has now, or none.
    Output* output(const QString& id) const;

    // Who hears of the outputs: a line for the event log, and a nudge when
    // a status line may have changed.
    std::function<void(const Output& from, const QString& text)> onEvent;
    std::function<void()> onChanged;

    // Everything at once; false with the reason when an output cannot start.
    bool start(const RunDescription& description, QString& error);
    // One part at a time, as a window's settings change.
    void setLog(const LogSettings& log);
    void setMachine(const QString& machine);
    void setProduct(const std::optional<Product>& product);
    void setShifts(const ShiftSettings& shifts);
    // Stops what published before (records still to go get EndWaitMs), and
    // starts with these settings when they are enabled.
    bool setPublishing(const PublishSettings& publish, QString& error);
    // Starts or ends the audit trail and the chain over the records, in the
    // log's folder as it is now (a trail already there ends first).
    bool setAudit(const AuditSettings& audit, QString& error);
    AuditOutput* audit() const;
    const RunDescription& description() const { return m_description; }

    // What the operator does, each a line of the audit trail while there is
    // one; the changes are made after their line.
    // A line for what only the front end knows.
    void record(const QString& event, const QString& detail, const QString& oldValue = {},
                const QString& newValue = {});
    void keySent(char key);
    void portOpened(const QString& port);
    void changeProduct(const std::optional<Product>& product);
    void askNewLot();
    void changeShifts(const ShiftSettings& shifts);
    // The reason for the stop that began at beginMs (with the operator's
    // note); false when no such stop is held any more.
    bool giveStopReason(qint64 beginMs, const QString& reason, const QString& note, const QString& from = {});
    // The same from afar (`from`: who brought it, "broker"): a command
    // checked against the reasons and the stops held; every one is a line of
    // the trail. Returns why it was refused (empty: taken).
    QString stopReasonFrom(const QString& from, const QByteArray& command);
    // Acknowledged at timeMs (the click, not the end of the note asked for).
    void acknowledgeAlarms(const QStringList& ids, qint64 timeMs, const QString& note);
    // The operator at the line, named at a connect, and the log as it is
    // then: a line of the trail when it changed since the last connect.
    void operatorAtTheLine(const QString& name, const LogSettings& log);
    // Publishing turned on or off (the settings already in force).
    void publishingTurned(const PublishSettings& before, const PublishSettings& after);
    // The audit's own settings changed: `restart` starts its trail anew
    // with `next` first (a trail that ends says so in itself).
    bool changeAudit(const AuditSettings& before, const AuditSettings& next, bool restart, QString& error);
    // Whether `password` opens the QA lock of that hash to change `what`
    // (an empty hash: no lock); the trail says which.
    bool qaUnlock(const QByteArray& passwordHash, const QString& what, const QString& password);

    // The end: a fill cut short is recorded, the lot under way closes, and
    // every output gets until the deadline for what is still to go.
    void end(int waitMs = EndWaitMs);

    CsvLogOutput& csvLog() { return *m_csvLog; }
    PublishOutput* broker() const;
    // The outputs' status lines that say something.
    QStringList statusLines() const;
    // Their closing figures.
    QStringList summary() const;

private:
    // The settings that decide the records, into the trail when there is one.
    void stateSettings();
    RunPlace place() const;
    // Brings every kind in line with the description: those that follow
    // the place, and `asked` (made anew when wanted). False with the reason
    // when one asked for cannot start.
    bool relist(const QString& asked, QString& error);
    void relist()
    {
        QString ignored;
        relist(QString(), ignored);
    }
    // Lists the outputs with the recording, and the keepers of writes with the relay.
    void list();
    void hear(Output& output);
    OutputSlot* slot(const QString& id) const;

    Recording& m_recording;
    RunDescription m_description;
    RecordRelay m_relay;
    RecordServices m_services;
    std::unique_ptr<CsvLogOutput> m_csvLog;
    OutputSlots m_kinds;
    RunPlace m_placeTold;
    QMetaObject::Connection m_journalTrouble, m_journalNote;
    // Until the product is first set, the lots an earlier run left are not
    // yet read: the broker holds back that run's settling records.
    bool m_productSet = false;
    QMetaObject::Connection m_saved, m_learned;
    QString m_saveError;                       // of the CSV log's last save
    std::optional<LogSettings> m_logAtConnect; // the log as the last connect had it, for the trail
    bool m_starting = false;                   // in start(): the settings are stated once it is done
};

} // namespace ambrel

#pragma once

#include "platform/File.h"

#include "integrity/Chain.h"
#include "output/OutputKind.h"
#include "settings/IniFile.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <QString>
#include <map>
#include <memory>
#include <optional>

namespace ambrel {

// Whether a run keeps an audit trail and a chain over its records, and who
// is at the line.
struct AuditSettings {
    bool enabled = false;
    QString signingKeyFile; // empty: the chain is not signed
    QString operatorName;   // empty: none given
    QString program;        // who keeps it, said in its first line ("ambrel-logger --record 1.2")
    // The QA lock: the Argon2id hash of the QA password (empty: nothing is
    // locked). It locks the product, its limits and lot rules, and these settings.
    QByteArray qaPasswordHash;
    bool operator==(const AuditSettings&) const = default;
};

// The window's [Audit] section of Settings.ini, there only once the audit
// was set up: Enabled, SigningKey, Operator (the last one given), QaPassword.
bool hasAuditSettings(const IniFile& ini);
AuditSettings readAuditSettings(const IniFile& ini, QStringList* problems = nullptr);
void writeAuditSettings(IniFile& ini, const AuditSettings& settings);

// The settings that decide what the records mean, each by its name in the
// trail ("product", "shifts", "audit", ...), as the trail states them.
using SettingsInForce = std::vector<std::pair<QString, QString>>;

// The audit trail: an append-only CSV beside the logs
// ("audit-<start>-<pid>.csv") of everything that changes what the records
// mean, each line with its time and offset, the system's user and the
// operator. It keeps the run's chain (integrity/Chain.h), which every record
// file written while it is on goes into, the trail's own lines too.
class AuditOutput : public Output, private WriteWitness {
public:
    static inline const QByteArray Header = "TIME,OS USER,OPERATOR,EVENT,DETAIL,OLD,NEW\r\n";

    // Begins the trail and the chain in `folder`; throws AppError (a key
    // that cannot be read, a folder that takes nothing).
    AuditOutput(const QString& folder, const QString& machine, const AuditSettings& settings);
    ~AuditOutput() override;

    // Whoever writes records tells the run, and the run this, of each save
    // (keepsRecordOfWrites): into the chain, and a rename into the trail as well.
    const ChainWriter& chain() const { return *m_chain; }
    // Where the chain stands now; onChainMoved hears each time it moves (on
    // this thread: after a frame, in an idle pass, at the end).
    ChainHead chainHead() const;
    std::optional<ChainHead> chainKept() const override { return chainHead(); }
    WriteWitness* keepsRecordOfWrites() override { return this; }
    QString fileName() const { return m_fileName; }
    const QString& folder() const { return m_folder; }
    // What is wrong with a record file of the folder read back (empty: it
    // holds what the chains say was written to it).
    QString readBackProblem(const QString& fileName) const override;
    // Turned off, or moved to another folder: the trail says so as it ends.
    void retire(QDeadlineTimer) override
    {
        end(QStringLiteral("trail end"),
            QStringLiteral("the audit was turned off, or moved to another folder"));
    }

    // An entry the front ends make: a key sent, a setting changed, an alarm
    // acknowledged. `oldValue` and `newValue` when something changed.
    void record(const QString& event, const QString& detail, const QString& oldValue = {},
                const QString& newValue = {});
    void setOperator(const QString& name);
    // The settings the run records with, each a line "settings in force".
    // The first time in a trail, a value the folder's last trail of this
    // machine saw otherwise is first recorded as "changed outside the
    // program", old and new: Settings.ini edited while no program ran.
    void recordSettings(const SettingsInForce& settings);

    QString name() const override { return QStringLiteral("audit trail"); }
    void linkUp(const QString& stamp) override;
    void frame(const DeviceStatus& status, qint64 timeMs) override;
    void linkLost(qint64 timeMs) override;
    void linkEnded(qint64 timeMs) override;
    void machineSilent(qint64 lastFrameMs) override;
    void lot(const LotVerdict& lot) override;
    void alarms(const std::vector<Alarm>& alarms, qint64 timeMs) override;
    void idle() override;
    bool flush() override;
    void stop(QDeadlineTimer deadline) override;
    // The trail's last line (its event and why) and the chain's closing one.
    void end(const QString& event, const QString& why);
    QString statusLine() const override;
    QStringList summary() const override;

    // The system clock it watches (tests set one that steps).
    void setWallClock(std::function<qint64()> clock) { m_wallClock = std::move(clock); }

    // How far the system clock may move against a steady one before it
    // counts as set (by hand, or by NTP stepping it).
    static constexpr qint64 ClockStepMs = 2000;

private:
    // Tells onChainMoved when the chain moved since it last heard.
    void tellChain();
    std::optional<ChainHead> m_chainTold;
    void wrote(const QString& fileName, qint64 offset, const QByteArray& bytes, Kind kind) override;
    void replaced(const QString& fileName, const QByteArray& bytes) override;
    void renaming(const QString& from, const QString& to) override;
    void removed(const QString& fileName) override { m_chain->removed(fileName); }
    void replacedMarked(const QString& fileName, qint64 length, qint64 lines,
                        const QByteArray& sha256) override
    {
        m_chain->replacedMarked(fileName, length, lines, sha256);
    }
    QString position() const override { return m_chain->position(); }
    void writeWaiting();
    void watchClock();

    QString m_folder, m_machine, m_fileName, m_user, m_operator;
    std::unique_ptr<ChainWriter> m_chain;
    File m_file;
    qint64 m_size = 0;    // the trail's bytes on the disk
    QByteArray m_waiting; // lines a full disk keeps back
    QString m_trouble;
    qint64 m_entries = 0;
    std::optional<qint32> m_target;
    // The system clock against a steady one: a step of the clock is recorded.
    QElapsedTimer m_steady;
    std::function<qint64()> m_wallClock = &QDateTime::currentMSecsSinceEpoch;
    qint64 m_clockOffset = 0; // wall ms minus steady ms when last looked at
    std::vector<Alarm> m_active;
    bool m_stopped = false;
    std::map<QString, QString> m_settingsSeen; // as the trail last stated them
    bool m_settingsStated = false;
    QString m_lastTrail; // the folder's last trail of this machine before this one
};

// What changed in the audit settings themselves, for the trail: the
// signing key and the QA password (never the hash itself). Turning the
// trail on or off is said by the trail that begins or ends.
struct AuditChange {
    QString detail, oldValue, newValue;
};
std::vector<AuditChange> auditSettingsChanges(const AuditSettings& before, const AuditSettings& after);

// Why a QA password is refused (empty: it is not): one that a guess at
// the line finds in minutes locks nothing.
inline constexpr int ShortestQaPassword = 8;
QString qaPasswordProblem(const QString& password);
// Which QA password is set, as the trail may show it: a digest of its salted
// hash, from which nothing of the password follows.
QString qaPasswordMark(const QByteArray& hash);

// A product as the trail states it, old and new: every value that decides
// its lots ("none" without a product).
QString productText(const std::optional<Product>& product);

// Beside the logs while the audit is on; made anew only when its settings are set.
OutputKind<AuditSettings> auditKind();

} // namespace ambrel

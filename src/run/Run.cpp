#include "Run.h"

#include "base/Errors.h"

#include <QDateTime>
#include <QFileInfo>
#include <QScopeGuard>

#include "fill/FillReport.h"
#include "frame/DeviceKeys.h"
#include "integrity/Crypto.h"
#include "lot/LotJournal.h"
#include "lotfiles/LotFilesOutput.h"
#include "publish/PublishOutput.h"
#include "recording/Recording.h"

namespace ambrel {

Run::Run(Recording& recording)
    : m_recording(recording), m_csvLog(std::make_unique<CsvLogOutput>(recording.rows()))
{
    hear(*m_csvLog);
    // Rows held in memory because a save failed (a full disk), and their
    // writing once there is room, are lines of the trail.
    m_saved = QObject::connect(m_csvLog.get(), &CsvLogOutput::saved, [this](const SaveResult& result) {
        if (result.error == m_saveError)
            return;
        if (m_audit)
            m_audit->record(QStringLiteral("record files"),
                            result.error.isEmpty()
                                ? QStringLiteral("the CSV log is written again, no rows wait")
                                : QStringLiteral("the CSV log is not written, %1 rows wait in memory: %2")
                                      .arg(result.rowsWaiting)
                                      .arg(result.error));
        m_saveError = result.error;
    });
    relist();
    m_journalTrouble =
        QObject::connect(&recording, &Recording::lotJournalTrouble, [this](const QString& why) {
            if (m_lotFiles)
                m_lotFiles->setJournalTrouble(why);
        });
    m_learned = QObject::connect(&recording, &Recording::limitsLearned, [this](const ControlLimits& limits) {
        record(QStringLiteral("limits learned"),
               QStringLiteral("the control chart's, from %1 packages").arg(limits.from), QString(),
               QStringLiteral("centre %1, sigma %2").arg(limits.centre).arg(limits.sigma));
    });
    m_journalNote = QObject::connect(&recording, &Recording::lotJournalNote, [this](const QString& text) {
        // What of a journal an earlier run left was not used is a line of the trail too.
        if (m_audit)
            m_audit->record(QStringLiteral("lot journal"), text);
        if (m_lotFiles)
            m_lotFiles->journalNote(text);
    });
}

Run::~Run()
{
    QObject::disconnect(m_saved);
    QObject::disconnect(m_learned);
    QObject::disconnect(m_journalTrouble);
    QObject::disconnect(m_journalNote);
    for (Output* o : {static_cast<Output*>(m_csvLog.get()), static_cast<Output*>(m_lotFiles.get()),
                      static_cast<Output*>(m_shifts.get()), static_cast<Output*>(m_broker.get()),
                      static_cast<Output*>(m_audit.get())})
        if (o)
            m_recording.removeOutput(o);
    stopBroker(0);
}

void Run::hear(Output& output)
{
    output.onEvent = [this, &output](const QString& text) {
        // What the lot and shift files say of their writing (lots waiting
        // on a full disk, written again) is a line of the trail too.
        if (m_audit && (&output == m_lotFiles.get() || &output == m_shifts.get()))
            m_audit->record(QStringLiteral("record files"),
                            QStringLiteral("%1: %2").arg(output.name(), text));
        if (onEvent)
            onEvent(output, text);
        else
            qWarning("%s", qPrintable(text));
    };
    output.onChanged = [this] {
        if (onChanged)
            onChanged();
    };
}

void Run::relist()
{
    // The lot files follow the log's folder, the machine and the product.
    // Lots still waiting to be written go on to the output that takes the
    // old one's place; with none wanted any more, the old one stays until
    // they are written.
    const RunDescription& d = m_description;
    const bool wanted = d.product && d.log.enabled && !d.log.folder.isEmpty();
    const bool same =
        m_lotFiles && m_lotFiles->folder() == d.log.folder && m_lotFiles->machine() == d.machine;
    if (!(wanted && same)) {
        std::unique_ptr<LotFilesOutput> next;
        if (wanted) {
            next = std::make_unique<LotFilesOutput>(d.log.folder, d.machine);
            hear(*next);
        }
        if (m_lotFiles) {
            m_recording.removeOutput(m_lotFiles.get());
            if (next)
                next->adopt(m_lotFiles->takeWaiting());
            else if (m_lotFiles->waiting() > 0)
                next = std::move(m_lotFiles);
        }
        m_lotFiles = std::move(next);
    }
    // The shifts are counted by the line whether or not anything is
    // written; their files go beside the logs.
    m_recording.setShifts(d.shifts, d.machine);
    const bool shiftsWanted = d.shifts.enabled && d.log.enabled && !d.log.folder.isEmpty();
    if (shiftsWanted && m_shifts && m_shifts->folder() != d.log.folder) {
        m_shifts->stop(QDeadlineTimer(0));
        m_recording.removeOutput(m_shifts.get());
        m_shifts.reset();
    }
    if (shiftsWanted && !m_shifts) {
        m_shifts = std::make_unique<ShiftFilesOutput>(d.log.folder, d.machine);
        hear(*m_shifts);
    } else if (!shiftsWanted && m_shifts) {
        m_shifts->stop(QDeadlineTimer(0));
        m_recording.removeOutput(m_shifts.get());
        m_shifts.reset();
    }
    if (m_shifts)
        m_shifts->setMachine(d.machine);
    // The chain covers its own folder's files; a window moves it to another
    // with setAudit() when it connects (the folder is typed a key at a time).
    wireChain();
    // In a fixed order: the log and the lot files, then the audit trail, so
    // that its end follows every save it covers, and the broker last, so that
    // it publishes where the chain ended.
    for (Output* o : {static_cast<Output*>(m_csvLog.get()), static_cast<Output*>(m_lotFiles.get()),
                      static_cast<Output*>(m_shifts.get()), static_cast<Output*>(m_audit.get()),
                      static_cast<Output*>(m_broker.get())})
        if (o) {
            m_recording.removeOutput(o);
            m_recording.addOutput(o);
        }
    if (m_audit) {
        const ChainHead head = m_audit->chainHead();
        for (Output* o : m_recording.outputs())
            o->chainMoved(head);
    }
    // The lot under way is kept beside the lot files it will go to; lots
    // left there by an earlier run go to the outputs listed now.
    m_recording.setLotJournal(wanted ? LotJournal::fileName(d.log.folder, d.machine) : QString());
}

void Run::wireChain()
{
    // Whoever writes records tells the chain of each save, while there is one.
    WriteWitness* witness = m_audit ? &m_audit->witness() : nullptr;
    m_csvLog->setWitness(witness);
    // The journal of the lot under way, written into the chain and read back
    // only when it holds what was written to it.
    m_recording.setWitness(witness);
    m_recording.setReadBackCheck(readBackCheck());
    if (m_lotFiles)
        m_lotFiles->setWitness(witness);
    if (m_shifts)
        m_shifts->setWitness(witness);
    if (m_broker)
        m_broker->publisher().setRecordWitness(witness, {});
    // Where the chain stands is an event every output hears each time it
    // moves (and once they are listed, where it stands now: relist).
    if (m_audit)
        m_audit->onChainMoved = [this](const ChainHead& head) {
            for (Output* o : m_recording.outputs())
                o->chainMoved(head);
        };
}

bool Run::startAudit(QString& error)
{
    try {
        auto audit = std::make_unique<AuditOutput>(m_description.log.folder, m_description.machine,
                                                   m_description.audit);
        hear(*audit);
        m_audit = std::move(audit);
        return true;
    } catch (const AppError& e) {
        error = e.message();
        return false;
    }
}

void Run::endAudit()
{
    m_recording.removeOutput(m_audit.get());
    std::unique_ptr<AuditOutput> ending = std::move(m_audit);
    wireChain();
    ending->end(QStringLiteral("trail end"),
                QStringLiteral("the audit was turned off, or moved to another folder"));
}

bool Run::setAudit(const AuditSettings& audit, QString& error)
{
    if (m_audit)
        endAudit();
    m_description.audit = audit;
    if (audit.enabled && m_description.log.enabled && !m_description.log.folder.isEmpty() &&
        !startAudit(error))
        return false;
    relist();
    stateSettings();
    return true;
}

namespace {

SettingsInForce settingsInForce(const RunDescription& d)
{
    QString audit = d.audit.signingKeyFile.isEmpty()
                        ? QStringLiteral("not signed")
                        : QStringLiteral("signed with %1").arg(d.audit.signingKeyFile);
    // Whether the QA lock holds, and a mark of which password (a digest of its
    // salted hash, from which nothing of the password follows).
    audit += d.audit.qaPasswordHash.isEmpty()
                 ? QStringLiteral("; no QA password")
                 : QStringLiteral("; a QA password (%1)").arg(qaPasswordMark(d.audit.qaPasswordHash));
    return {{QStringLiteral("machine"), d.machine.isEmpty() ? QStringLiteral("none") : d.machine},
            {QStringLiteral("product"), productText(d.product)},
            {QStringLiteral("shifts"),
             d.shifts.enabled ? shiftSettingsText(d.shifts) : QStringLiteral("not counted")},
            {QStringLiteral("audit"), audit}};
}

} // namespace

std::function<QString(const QString&)> Run::readBackCheck() const
{
    if (!m_audit)
        return {};
    return [audit = m_audit.get()](const QString& name) { return audit->readBackProblem(name); };
}

void Run::stateSettings()
{
    if (m_audit && !m_starting)
        m_audit->recordSettings(settingsInForce(m_description));
}

bool Run::start(const RunDescription& description, QString& error)
{
    m_starting = true;
    auto stated = qScopeGuard([this] {
        m_starting = false;
        stateSettings();
    });
    m_description.machine = description.machine;
    m_description.shifts = description.shifts;
    m_description.silenceMs = description.silenceMs;
    m_recording.setSilenceMs(description.silenceMs);
    setLog(description.log);
    // The audit trail before the first frame: it hears of the first save.
    if (!setAudit(description.audit, error))
        return false;
    PublishSettings publish = description.publish;
    if (publish.enabled)
        publish.machine = description.machine;
    // The broker first: lots left by an earlier run, read back with the
    // product, go to it too; it is born knowing there are lots.
    m_description.product = description.product;
    const bool ok = setPublishing(publish, error);
    setProduct(description.product);
    return ok;
}

void Run::setLog(const LogSettings& log)
{
    m_csvLog->setSettings(log);
    m_recording.setLogging(log.enabled);
    if (log == m_description.log)
        return;
    m_description.log = log;
    relist();
}

void Run::setMachine(const QString& machine)
{
    if (machine == m_description.machine)
        return;
    m_description.machine = machine;
    relist();
    stateSettings();
}

void Run::setShifts(const ShiftSettings& shifts)
{
    // A new definition counts afresh (see Recording::setShifts).
    m_description.shifts = shifts;
    relist();
    stateSettings();
}

void Run::setProduct(const std::optional<Product>& product)
{
    // The lot under way closes into the files of the product it belongs to.
    m_recording.setProduct(product);
    m_description.product = product;
    if (m_broker)
        m_broker->publisher().setLots(bool(product));
    relist();
    // The lots restored have told the broker of the fills they took whole.
    m_productSet = true;
    if (m_broker)
        m_broker->publisher().releaseSettling();
    stateSettings();
}

void Run::stopBroker(int waitMs)
{
    if (!m_broker)
        return;
    m_recording.removeOutput(m_broker.get());
    m_broker->stop(QDeadlineTimer(waitMs));
    m_broker.reset();
}

bool Run::setPublishing(const PublishSettings& publish, QString& error)
{
    // Settings changed or set anew: the old publisher says goodbye first.
    stopBroker(EndWaitMs);
    m_description.publish = publish;
    if (!publish.enabled)
        return true;
    auto broker = std::make_unique<PublishOutput>(publish, m_description.log.folder);
    broker->publisher().setLots(bool(m_description.product));
    // The record queue is in the chain, and read back only when it holds what was written to it.
    if (m_audit)
        broker->publisher().setRecordWitness(&m_audit->witness(), readBackCheck());
    hear(*broker);
    if (!broker->start(error)) {
        // A queue refused stops publishing, not the run: the logs go on.
        if (broker->publisher().queueRefused()) {
            error.clear();
            return true;
        }
        return false;
    }
    m_broker = std::move(broker);
    relist();
    if (m_productSet)
        m_broker->publisher().releaseSettling();
    if (onChanged)
        onChanged();
    return true;
}

void Run::record(const QString& event, const QString& detail, const QString& oldValue,
                 const QString& newValue)
{
    if (m_audit)
        m_audit->record(event, detail, oldValue, newValue);
}

void Run::keySent(char key)
{
    if (const QString name = keyName(key); !name.isEmpty())
        record(QStringLiteral("key sent"), name);
}

void Run::portOpened(const QString& port) { record(QStringLiteral("port opened"), port); }

void Run::changeProduct(const std::optional<Product>& product)
{
    const std::optional<Product>& before = m_description.product;
    if (before != product)
        record(QStringLiteral("product changed"), product ? product->name : QStringLiteral("none"),
               productText(before), productText(product));
    setProduct(product);
}

void Run::askNewLot()
{
    record(QStringLiteral("new lot"), QStringLiteral("asked by the operator"));
    m_recording.newLot();
}

void Run::changeShifts(const ShiftSettings& shifts)
{
    record(QStringLiteral("shift settings"), QStringLiteral("the shifts, their breaks and stops"),
           shiftSettingsText(m_description.shifts), shiftSettingsText(shifts));
    setShifts(shifts);
}

bool Run::giveStopReason(qint64 beginMs, const QString& reason, const QString& note)
{
    ShiftCount* shifts = m_recording.shifts();
    if (!shifts)
        return false;
    QString before = NotGiven;
    for (const LineStop& s : shifts->account().stops())
        if (s.beginMs == beginMs)
            before = s.reason;
    if (!shifts->setReason(beginMs, reason))
        return false;
    record(QStringLiteral("stop reason"), QStringLiteral("the stop from %1").arg(isoLocalTime(beginMs)),
           before, note.isEmpty() ? reason : QStringLiteral("%1 (%2)").arg(reason, note));
    return true;
}

void Run::acknowledgeAlarms(const QStringList& ids, qint64 timeMs, const QString& note)
{
    if (ShiftCount* shifts = m_recording.shifts())
        shifts->acknowledged(ids, timeMs);
    record(QStringLiteral("alarm acknowledged"), ids.join(QStringLiteral(", ")), QString(), note);
}

void Run::operatorAtTheLine(const QString& name, const LogSettings& log)
{
    if (m_audit) {
        m_audit->setOperator(name);
        if (m_logAtConnect != log)
            record(QStringLiteral("log settings"), QStringLiteral("logging, its folder"),
                   m_logAtConnect ? logSettingsText(*m_logAtConnect) : QString(), logSettingsText(log));
    }
    m_logAtConnect = log;
}

void Run::publishingTurned(const PublishSettings& before, const PublishSettings& after)
{
    if (before.enabled != after.enabled)
        record(QStringLiteral("publishing"), after.machine, before.enabled ? "on" : "off",
               after.enabled ? "on" : "off");
}

bool Run::changeAudit(const AuditSettings& before, const AuditSettings& next, bool restart, QString& error)
{
    if (before.enabled && !next.enabled)
        record(QStringLiteral("audit settings"), QStringLiteral("the audit trail"), QStringLiteral("on"),
               QStringLiteral("off"));
    const bool ok = !restart || setAudit(next, error);
    for (const AuditChange& c : auditSettingsChanges(before, next))
        record(QStringLiteral("audit settings"), c.detail, c.oldValue, c.newValue);
    return ok;
}

bool Run::qaUnlock(const QByteArray& passwordHash, const QString& what, const QString& password)
{
    if (passwordHash.isEmpty())
        return true;
    if (!passwordMatches(passwordHash, password)) {
        record(QStringLiteral("QA unlock refused"), what);
        return false;
    }
    record(QStringLiteral("QA unlock"), what);
    return true;
}

void Run::end(int waitMs)
{
    m_recording.endFills();
    const QDeadlineTimer deadline(waitMs);
    for (Output* o : m_recording.outputs())
        o->stop(deadline);
}

QStringList Run::statusLines() const
{
    QStringList lines;
    for (const Output* o : m_recording.outputs())
        if (const QString line = o->statusLine(); !line.isEmpty())
            lines << line;
    return lines;
}

QStringList Run::summary() const
{
    QStringList lines;
    for (const Output* o : m_recording.outputs())
        lines << o->summary();
    return lines;
}

} // namespace ambrel

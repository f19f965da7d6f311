#include "Run.h"

#include "base/Errors.h"

#include <QDateTime>
#include <QFileInfo>
#include <QScopeGuard>

#include "fill/FillReport.h"
#include "frame/DeviceKeys.h"
#include "integrity/Crypto.h"
#include "line/StopReasonCommand.h"
#include "lot/LotJournal.h"
#include "publish/PublishOutput.h"
#include "recording/Recording.h"

namespace ambrel {

Run::Run(Recording& recording, OutputSlots kinds)
    : m_recording(recording), m_csvLog(std::make_unique<CsvLogOutput>(recording.rows())),
      m_kinds(std::move(kinds))
{
    // Whoever writes records tells the relay of each write, and it tells the
    // outputs that keep a record of them (the chain, while there is one); a
    // file read back is checked against what they kept.
    m_services.witness = &m_relay;
    m_services.readBack = [this](const QString& name) {
        for (const Output* o : m_recording.outputs())
            if (QString problem = o->readBackProblem(name); !problem.isEmpty())
                return problem;
        return QString();
    };
    m_csvLog->setWitness(&m_relay);
    // The journal of the lot under way, written into the chain and read back
    // only when it holds what was written to it.
    m_recording.setWitness(&m_relay);
    m_recording.setReadBackCheck(m_services.readBack);
    hear(*m_csvLog);
    // Rows held in memory because a save failed (a full disk), and their
    // writing once there is room, are lines of the trail.
    m_saved = QObject::connect(m_csvLog.get(), &CsvLogOutput::saved, [this](const SaveResult& result) {
        if (result.error == m_saveError)
            return;
        record(QStringLiteral("record files"),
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
            for (Output* o : m_recording.outputs())
                o->lotJournalTrouble(why);
        });
    m_learned = QObject::connect(&recording, &Recording::limitsLearned, [this](const ControlLimits& limits) {
        record(QStringLiteral("limits learned"),
               QStringLiteral("the control chart's, from %1 packages").arg(limits.from), QString(),
               QStringLiteral("centre %1, sigma %2").arg(limits.centre).arg(limits.sigma));
    });
    m_journalNote = QObject::connect(&recording, &Recording::lotJournalNote, [this](const QString& text) {
        // What of a journal an earlier run left was not used is a line of the trail too.
        record(QStringLiteral("lot journal"), text);
        for (Output* o : m_recording.outputs())
            o->lotJournalNote(text);
    });
}

Run::~Run()
{
    QObject::disconnect(m_saved);
    QObject::disconnect(m_learned);
    QObject::disconnect(m_journalTrouble);
    QObject::disconnect(m_journalNote);
    m_recording.removeOutput(m_csvLog.get());
    for (const auto& k : m_kinds)
        if (k->output)
            m_recording.removeOutput(k->output.get());
    m_relay.setKeepers({});
}

void Run::addKind(std::unique_ptr<OutputSlot> kind)
{
    m_kinds.push_back(std::move(kind));
    QString error;
    if (!relist(m_kinds.back()->id(), error))
        qWarning("%s", qPrintable(error));
}

OutputSlot* Run::slot(const QString& id) const
{
    for (const auto& k : m_kinds)
        if (k->id() == id)
            return k.get();
    return nullptr;
}

Output* Run::output(const QString& id) const
{
    const OutputSlot* k = slot(id);
    return k ? k->output.get() : nullptr;
}

AuditOutput* Run::audit() const { return dynamic_cast<AuditOutput*>(output(QStringLiteral("audit"))); }

PublishOutput* Run::broker() const { return dynamic_cast<PublishOutput*>(output(QStringLiteral("broker"))); }

void Run::hear(Output& output)
{
    output.onEvent = [this, &output](const QString& text) {
        // What the lot and shift files say of their writing (lots waiting
        // on a full disk, written again) is a line of the trail too.
        if (output.tellsOfRecordFiles())
            record(QStringLiteral("record files"), QStringLiteral("%1: %2").arg(output.name(), text));
        if (onEvent)
            onEvent(output, text);
        else
            qWarning("%s", qPrintable(text));
    };
    output.onChanged = [this] {
        if (onChanged)
            onChanged();
    };
    // Where the chain stands is an event every output hears each time it
    // moves (and once they are listed, where it stands now: list()).
    output.onStopReason = [this, &output](const QByteArray& command) {
        return stopReasonFrom(output.name(), command);
    };
    output.onChainMoved = [this](const ChainHead& head) {
        for (Output* o : m_recording.outputs())
            o->chainMoved(head);
    };
}

RunPlace Run::place() const
{
    const RunDescription& d = m_description;
    return {d.log.folder, d.log.enabled, d.machine, bool(d.product)};
}

bool Run::relist(const QString& asked, QString& error)
{
    // The shifts are counted by the line whether or not anything is written.
    m_recording.setShifts(m_description.shifts, m_description.machine);
    const RunPlace now = place();
    bool ok = true;
    for (const auto& k : m_kinds) {
        const bool ask = k->id() == asked;
        if (k->madeWhenAsked() && !ask)
            continue;
        const bool wanted = k->wanted(m_description, now);
        if (!ask && k->output && wanted && k->carriesOn(m_description, now))
            continue;
        if (!ask && !k->output && !wanted)
            continue;
        // The one there ends first (a trail's end comes before the next
        // trail's start, one broker session at a time), then what it has
        // not written goes on to its successor; with none, it stays until
        // that is written.
        std::unique_ptr<Output> leaving = std::move(k->output);
        if (leaving) {
            m_recording.removeOutput(leaving.get());
            list();
            leaving->retire(QDeadlineTimer(k->retireWaitMs()));
        }
        if (wanted) {
            try {
                std::unique_ptr<Output> next = k->make(m_description, now, m_services);
                hear(*next);
                next->placeChanged(now);
                QString why;
                if (next->start(why)) {
                    k->output = std::move(next);
                } else if (!why.isEmpty()) {
                    error = why;
                    ok = false;
                }
            } catch (const AppError& e) {
                error = e.message();
                ok = false;
            }
        }
        if (leaving && k->output)
            leaving->handOver(*k->output);
        else if (leaving && leaving->holdsLots())
            k->output = std::move(leaving);
    }
    list();
    if (now != m_placeTold) {
        m_placeTold = now;
        for (Output* o : m_recording.outputs())
            o->placeChanged(now);
    }
    if (m_productSet)
        for (const auto& k : m_kinds)
            if (k->output && k->id() == asked)
                k->output->lotsRestored();
    // The lot under way is kept beside the lot files it will go to; lots
    // left there by an earlier run go to the outputs listed now.
    const RunDescription& d = m_description;
    m_recording.setLotJournal(d.product && d.log.enabled && !d.log.folder.isEmpty()
                                  ? LotJournal::fileName(d.log.folder, d.machine)
                                  : QString());
    return ok;
}

void Run::list()
{
    // In the order of the list, the CSV log first; re-added, so that one
    // made anew takes its place in that order.
    std::vector<WriteWitness*> keepers;
    std::vector<Output*> listed{m_csvLog.get()};
    for (const auto& k : m_kinds)
        if (k->output)
            listed.push_back(k->output.get());
    for (Output* o : listed) {
        m_recording.removeOutput(o);
        m_recording.addOutput(o);
        if (WriteWitness* w = o->keepsRecordOfWrites())
            keepers.push_back(w);
    }
    m_relay.setKeepers(std::move(keepers));
    for (Output* o : listed)
        if (const std::optional<ChainHead> head = o->chainKept())
            for (Output* to : m_recording.outputs())
                to->chainMoved(*head);
}

bool Run::setAudit(const AuditSettings& audit, QString& error)
{
    m_description.audit = audit;
    const bool ok = relist(QStringLiteral("audit"), error);
    stateSettings();
    return ok;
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

void Run::stateSettings()
{
    if (AuditOutput* a = audit(); a && !m_starting)
        a->recordSettings(settingsInForce(m_description));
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
    relist();
    // The lots restored have told the broker of the fills they took whole.
    m_productSet = true;
    for (Output* o : m_recording.outputs())
        o->lotsRestored();
    stateSettings();
}

bool Run::setPublishing(const PublishSettings& publish, QString& error)
{
    // Settings changed or set anew: the old publisher says goodbye first.
    m_description.publish = publish;
    const bool ok = relist(QStringLiteral("broker"), error);
    if (onChanged)
        onChanged();
    return ok;
}

void Run::record(const QString& event, const QString& detail, const QString& oldValue,
                 const QString& newValue)
{
    if (AuditOutput* a = audit())
        a->record(event, detail, oldValue, newValue);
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

bool Run::giveStopReason(qint64 beginMs, const QString& reason, const QString& note, const QString& from)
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
    record(QStringLiteral("stop reason"),
           QStringLiteral("the stop from %1%2")
               .arg(isoLocalTime(beginMs),
                    from.isEmpty() ? QString() : QStringLiteral(", given through the %1").arg(from)),
           before, note.isEmpty() ? reason : QStringLiteral("%1 (%2)").arg(reason, note));
    return true;
}

QString Run::stopReasonFrom(const QString& from, const QByteArray& command)
{
    QString problem;
    const std::optional<StopReasonCommand> c =
        parseStopReasonCommand(command, m_description.shifts.reasons, problem);
    if (c && !m_description.shifts.enabled)
        problem = QStringLiteral("no shifts are counted");
    else if (c && !giveStopReason(c->beginMs, c->reason, c->note, from))
        problem = QStringLiteral("no stop from %1 is held").arg(isoLocalTime(c->beginMs));
    if (!problem.isEmpty())
        record(QStringLiteral("stop reason refused"), QStringLiteral("from the %1: %2").arg(from, problem));
    return problem;
}

void Run::acknowledgeAlarms(const QStringList& ids, qint64 timeMs, const QString& note)
{
    if (ShiftCount* shifts = m_recording.shifts())
        shifts->acknowledged(ids, timeMs);
    record(QStringLiteral("alarm acknowledged"), ids.join(QStringLiteral(", ")), QString(), note);
}

void Run::operatorAtTheLine(const QString& name, const LogSettings& log)
{
    if (AuditOutput* a = audit()) {
        a->setOperator(name);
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

/*
 * Turns what happens in a run into lines of a CSV trail and passes the writes of the run's record
 * files on to a hash chain. Events from the link, the lots, the alarms and the settings end in
 * record(), which queues a line and has writeWaiting() append it; once the bytes are in the file,
 * the chain is told of them as of any other record. Lines that cannot be written stay queued, and
 * a later record, idle pass or flush tries them again. A new trail also reads the previous trail
 * of the same machine, so that recordSettings() can tell which settings changed between runs.
 * end() writes the last line, after which record() takes nothing more.
 */
#include "AuditOutput.h"

#include "platform/System.h"

#include <QCoreApplication>

#include "base/Errors.h"
#include "fill/FillReport.h"
#include "integrity/Verify.h"
#include "lot/LotReport.h"
#include "platform/OutputFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace ambrel {

namespace {
const QString Section = QStringLiteral("Audit");
} // namespace

bool hasAuditSettings(const IniFile& ini) { return ini.hasSection(Section); }

// Without the section the defaults stand, so the audit is off. `program` is not a setting of the
// file: it is neither read here nor written by writeAuditSettings(), and the caller has to fill it
// in before the trail starts.
AuditSettings readAuditSettings(const IniFile& ini, QStringList* problems)
{
    AuditSettings s;
    if (!ini.hasSection(Section))
        return s;
    s.enabled = readBoolOr(ini, Section, "Enabled", false, problems);
    s.signingKeyFile = ini.readText(Section, "SigningKey", "");
    s.operatorName = ini.readText(Section, "Operator", "");
    s.qaPasswordHash = ini.readText(Section, "QaPassword", "").toLatin1();
    // Only a hash of ours locks anything; anything else in its place is named.
    if (!s.qaPasswordHash.isEmpty() && !s.qaPasswordHash.startsWith("$argon2id$")) {
        if (problems)
            *problems << QStringLiteral("[Audit] QaPassword is not a password hash of this program: "
                                        "nothing is locked until a QA password is set again");
        // Cleared so that the rest of the program sees no password set, instead of a lock that no
        // password could open.
        s.qaPasswordHash.clear();
    }
    return s;
}

void writeAuditSettings(IniFile& ini, const AuditSettings& s)
{
    ini.writeString(Section, QStringLiteral("Enabled"), boolSetting(s.enabled));
    ini.writeString(Section, QStringLiteral("SigningKey"), quotedSetting(s.signingKeyFile));
    ini.writeString(Section, QStringLiteral("Operator"), quotedSetting(s.operatorName));
    ini.writeString(Section, QStringLiteral("QaPassword"),
                    quotedSetting(QString::fromLatin1(s.qaPasswordHash)));
}

// Gives an empty list when neither the key nor the password changed. An operator's change is not
// among the results, as setOperator() records that itself.
std::vector<AuditChange> auditSettingsChanges(const AuditSettings& before, const AuditSettings& after)
{
    std::vector<AuditChange> out;
    if (before.signingKeyFile != after.signingKeyFile)
        out.push_back({QStringLiteral("the signing key"), before.signingKeyFile, after.signingKeyFile});
    // The hashes are compared, but only words go out: replacing one password by another reads
    // "set" to "set anew", and removing it reads "set" to "none".
    if (before.qaPasswordHash != after.qaPasswordHash)
        out.push_back({QStringLiteral("the QA password"),
                       before.qaPasswordHash.isEmpty() ? QStringLiteral("none") : QStringLiteral("set"),
                       after.qaPasswordHash.isEmpty() ? QStringLiteral("none") : QStringLiteral("set anew")});
    return out;
}

// The length is counted in UTF-16 units, as QString does: seven are refused and eight pass.
QString qaPasswordProblem(const QString& password)
{
    if (password.size() < ShortestQaPassword)
        return QStringLiteral("A QA password has at least %1 characters").arg(ShortestQaPassword);
    return {};
}

// Twelve hex digits are the first six bytes of the digest: enough to tell two passwords' marks
// apart by eye, and short enough for a cell.
QString qaPasswordMark(const QByteArray& hash) { return QString::fromLatin1(sha256(hash).toHex().left(12)); }

namespace {

// The settings a trail last stated, read as it streams past (a trail of a
// long run is large): each "settings in force" line's name and value.
std::map<QString, QString> settingsStatedIn(const QString& trail)
{
    // The parser's state lives outside the block loop, because a cell, a quoted passage or a
    // record may run on from one block into the next. Cells are decoded from UTF-8 only when
    // complete, so a character split between two blocks is still read whole.
    std::map<QString, QString> out;
    constexpr qint64 Block = 1 << 20;
    constexpr qsizetype LongestCell = 1 << 16; // longer: not a line of ours
    QStringList cells;
    QByteArray cell;
    bool quoted = false, tooLong = false;
    auto endRecord = [&] {
        cells << QString::fromUtf8(cell);
        // The cell numbers follow the order record() writes: 3 is the event, 4 the setting's name,
        // 6 the new value. Changing the columns there means changing them here. A later line for
        // the same name overwrites the earlier one, so the map ends with the last value stated.
        if (!tooLong && cells.size() == 7 && cells[3] == u"settings in force")
            out[cells[4]] = cells[6];
        cells.clear();
        cell.clear();
        tooLong = false;
    };
    for (qint64 offset = 0;; offset += Block) {
        const std::optional<QByteArray> block = readRegularFile(trail, offset, Block);
        // A trail that cannot be read ends the loop like its end does; what was gathered up to
        // then is returned.
        if (!block || block->isEmpty())
            break;
        for (qsizetype i = 0; i < block->size(); ++i) {
            const char c = block->at(i);
            // Inside quotes a comma or line break belongs to the text, so this case comes before
            // those that split cells and records. A doubled quote stands for one quote: "a ""b"""
            // is read as a "b".
            if (quoted) {
                if (c == '"') {
                    if (i + 1 < block->size() && block->at(i + 1) == '"') {
                        cell += '"';
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else if (cell.size() < LongestCell) {
                    cell += c;
                } else {
                    // The rest of the cell is dropped but still scanned, so that the record's end
                    // is found; endRecord() then ignores the whole record instead of taking a cut
                    // value for a real one.
                    tooLong = true;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                cells << QString::fromUtf8(cell);
                cell.clear();
            } else if (c == '\n') {
                // Records end in CR LF, and the CR would otherwise stay on the last cell, the new
                // value, and make each setting look changed.
                if (cell.endsWith('\r'))
                    cell.chop(1);
                // Only a line feed completes a record, so a last line cut short by a killed run is
                // not taken.
                endRecord();
            } else if (cell.size() < LongestCell) {
                cell += c;
            } else {
                tooLong = true;
            }
        }
    }
    return out;
}

// A text cell as the trail wrote it, without the quote that keeps a
// spreadsheet from taking it for a formula.
QString unguarded(const QString& cell)
{
    // '=1+2 becomes =1+2, while 'abc keeps its quote, since the character after it is none that
    // needs a guard. The size check keeps at(1) in range for a lone quote.
    return cell.size() > 1 && cell.front() == u'\'' && QStringLiteral("=+-@\t\r").contains(cell.at(1))
               ? cell.mid(1)
               : cell;
}

} // namespace

void AuditOutput::recordSettings(const SettingsInForce& settings)
{
    // The old trail is read only on the first call, and only if there is one. Its values are
    // unguarded because they are compared below with the plain text of the settings.
    if (!m_settingsStated && !m_lastTrail.isEmpty())
        for (const auto& [name, text] : settingsStatedIn(m_lastTrail))
            m_settingsSeen[unguarded(name)] = unguarded(text);
    for (const auto& [name, value] : settings) {
        const auto seen = m_settingsSeen.find(name);
        // A value that differs on the first call gets two lines. If the last trail said A and the
        // run now has B, the first says A became B outside the program, the second that B is in
        // force. A name the last trail did not have is only stated.
        if (!m_settingsStated && seen != m_settingsSeen.end() && seen->second != value)
            record(QStringLiteral("changed outside the program"),
                   QStringLiteral("%1, since %2").arg(name, QFileInfo(m_lastTrail).fileName()), seen->second,
                   value);
        // Skips unchanged values only after the first call, so that each trail states all its
        // settings once and can be read without the one before.
        if (m_settingsStated && seen != m_settingsSeen.end() && seen->second == value)
            continue;
        record(QStringLiteral("settings in force"), name, QString(), value);
        m_settingsSeen[name] = value;
    }
    // Set after the loop, since both tests in it must see the first call as the first for all
    // settings.
    m_settingsStated = true;
}

// Parts that do not apply are left out, not written as zero. recordSettings() compares texts
// exactly, so if this text is given to it, a change of wording or order here shows up as a changed
// product at the next start.
QString productText(const std::optional<Product>& p)
{
    if (!p)
        return QStringLiteral("none");
    QStringList parts{p->name, QStringLiteral("Qn %1 %2").arg(p->nominal).arg(p->unit())};
    if (p->byVolume)
        parts << QStringLiteral("density %1 g/ml").arg(p->density);
    parts << (p->rule == Product::LotRule::Hour ? QStringLiteral("a lot an hour")
                                                : QStringLiteral("lots of %1").arg(p->lotSize));
    if (p->pricePerKg > 0)
        parts << QStringLiteral("price %1 a kg").arg(p->pricePerKg);
    if (p->upperLimit > 0)
        parts << QStringLiteral("upper limit %1").arg(p->upperLimit);
    parts << QStringLiteral("subgroup %1").arg(p->subgroup) << ruleSetName(p->rules);
    // Known limits win over learning: centre 500 and sigma 2 give "limits 500 / 2" even when
    // learnFrom is 25. Only without known limits does 25 give "limits learned from 25".
    parts << (p->limits.known()  ? QStringLiteral("limits %1 / %2").arg(p->limits.centre).arg(p->limits.sigma)
              : p->learnFrom > 0 ? QStringLiteral("limits learned from %1").arg(p->learnFrom)
                                 : QStringLiteral("no limits"));
    parts << QStringLiteral("alarms after %1 s without link, %2 min without fill")
                 .arg(p->linkDownAlarmS)
                 .arg(p->noFillAlarmMin);
    return parts.join(QStringLiteral("; "));
}

AuditOutput::AuditOutput(const QString& folder, const QString& machine, const AuditSettings& settings)
    : m_folder(folder), m_machine(machine), m_user(accountName()), m_operator(settings.operatorName)
{
    std::optional<SigningKey> key;
    // The key is read before the chain is made, so a key that cannot be read throws before
    // anything is begun in the folder.
    if (!settings.signingKeyFile.isEmpty())
        key = readSigningKey(settings.signingKeyFile);
    m_chain = std::make_unique<ChainWriter>(folder, machine, key);
    // The folder's last trail of this machine, whose settings this one's are
    // compared with, from the chains the new one found.
    const QDir dir(outputFolderPath(folder));
    // Starts below any real time so that the first match is taken; the latest start wins. A chain
    // counts only if it names this machine ("-" when there is no name) and its trail is still
    // there as a file.
    qint64 newest = -1;
    for (const auto& [name, ends] : m_chain->earlier()) {
        const QString trail =
            dir.filePath(QStringLiteral("audit-%1.csv").arg(QFileInfo(name).completeBaseName().mid(6)));
        if (ends.startMs >= newest && ends.machine == (machine.isEmpty() ? QStringLiteral("-") : machine) &&
            QFileInfo(trail).isFile()) {
            newest = ends.startMs;
            m_lastTrail = trail;
        }
    }
    const QString chainName = QFileInfo(m_chain->fileName()).completeBaseName();
    // The trail takes its name from the chain: chain-7-41 goes with audit-7-41.csv. The search
    // above relies on this pairing to get from an earlier chain to its trail.
    m_fileName = QDir(outputFolderPath(folder))
                     .filePath(QStringLiteral("audit-%1.csv").arg(chainName.mid(int(qstrlen("chain-")))));
    bool created = false;
    m_file = File::open(m_fileName, File::Access::Write, File::From::End, &created, &m_size);
    m_steady.start();
    // The steady timer must be running before this first offset is taken, because watchClock()
    // measures every step against it.
    m_clockOffset = QDateTime::currentMSecsSinceEpoch() - m_steady.elapsed();
    // The header waits for the first record and goes out in the same append; a file that already
    // has bytes gets no second one.
    m_waiting = m_size == 0 ? Header : QByteArray();
    record(QStringLiteral("program start"),
           QStringLiteral("%1, pid %2, chain %3%4")
               .arg(settings.program)
               .arg(QCoreApplication::applicationPid())
               .arg(QFileInfo(m_chain->fileName()).fileName(),
                    key ? QStringLiteral(", signed by %1").arg(QString::fromLatin1(key->publicKey.toHex()))
                        : QStringLiteral(", not signed")));
    for (const QString& chain : m_chain->uncleanBefore())
        record(QStringLiteral("unclean end found"),
               QStringLiteral("%1 ends without its closing line: that run was killed or lost its power")
                   .arg(chain));
}

AuditOutput::~AuditOutput() = default;

void AuditOutput::record(const QString& event, const QString& detail, const QString& oldValue,
                         const QString& newValue)
{
    if (m_stopped)
        return;
    QStringList cells{isoLocalTime(QDateTime::currentMSecsSinceEpoch()),
                      m_user,
                      m_operator,
                      event,
                      detail,
                      oldValue,
                      newValue};
    QByteArray line;
    for (int i = 0; i < cells.size(); ++i)
        line += (i ? "," : "") + csvTextCell(cells[i]).toUtf8();
    // The line is queued before any write is tried, so a failed write loses nothing and the order
    // of events is kept. The entry counts from here on, written or not.
    m_waiting += line + "\r\n";
    ++m_entries;
    writeWaiting();
}

void AuditOutput::writeWaiting()
{
    if (m_waiting.isEmpty() || !m_file.isOpen())
        return;
    // On failure neither m_size nor m_waiting changes, so the next try writes the same lines, and
    // any added since, at the same offset. The user is told only of the first failure in a row; a
    // write that succeeds clears the trouble, so a later one is told again.
    if (const int error = m_file.appendWhole(m_waiting, m_size)) {
        const bool first = m_trouble.isEmpty();
        m_trouble =
            QStringLiteral("Cannot write \"%1\": %2; its lines wait").arg(m_fileName, systemError(error));
        if (first)
            tell(m_trouble);
        changed();
        return;
    }
    // The chain hears of the bytes only now that they are in the file, with the offset they begin
    // at; hence m_size grows and the queue is emptied after this call.
    m_chain->wrote(m_fileName, m_size, m_waiting, WriteWitness::Kind::Record);
    m_size += m_waiting.size();
    m_waiting.clear();
    if (!m_trouble.isEmpty()) {
        m_trouble.clear();
        changed();
    }
}

void AuditOutput::wrote(const QString& fileName, qint64 offset, const QByteArray& bytes, Kind kind)
{
    m_chain->wrote(fileName, offset, bytes, kind);
}

void AuditOutput::replaced(const QString& fileName, const QByteArray& bytes)
{
    m_chain->replaced(fileName, bytes);
}

void AuditOutput::renaming(const QString& from, const QString& to)
{
    // The chain hears of the rename first, and then of the trail's own line about it through
    // record().
    m_chain->renaming(from, to);
    record(QStringLiteral("file renamed"), QStringLiteral("a record file set aside by the program"),
           QFileInfo(from).fileName(), QFileInfo(to).fileName());
}

QString AuditOutput::readBackProblem(const QString& fileName) const
{
    // The qualified name is needed: inside the class the plain one finds this member, which hides
    // the free function of the same name.
    return ambrel::readBackProblem(m_folder, fileName);
}

void AuditOutput::setOperator(const QString& name)
{
    if (name == m_operator)
        return;
    const QString before = m_operator;
    // Set before recording, so the line about the change already carries the new name in its
    // OPERATOR column and the old one under OLD.
    m_operator = name;
    record(QStringLiteral("operator"), QString(), before, name);
}

void AuditOutput::linkUp(const QString& stamp)
{
    record(QStringLiteral("connect"), QStringLiteral("log stamp %1").arg(stamp));
}

void AuditOutput::frame(const DeviceStatus& status, qint64 /*timeMs*/)
{
    // The clock is looked at first, so that a step stands in the trail before any line this frame
    // causes, which already carries the new time.
    watchClock();
    // The machine's target set at its panel: what the lots are filled to.
    if (m_target && *m_target != status.WeightLimit)
        record(QStringLiteral("target changed"), QStringLiteral("the machine's weight limit, g"),
               QString::number(*m_target), QString::number(status.WeightLimit));
    // The first frame of a connection only sets the value to compare with. After that, 500
    // followed by 510 gives one line, old 500 and new 510, and further frames with 510 give none.
    m_target = status.WeightLimit;
    tellChain();
}

ChainHead AuditOutput::chainHead() const
{
    return {QFileInfo(m_chain->fileName()).fileName(), m_chain->saves(), m_chain->head()};
}

void AuditOutput::tellChain()
{
    // After every frame and idle pass: the head is made only when the
    // chain took a save since (one chain for this trail's life).
    if (!onChainMoved || (m_chainTold && m_chainTold->saves == m_chain->saves()))
        return;
    // Kept before the call, so that if the listener leads back here, no save is told twice.
    m_chainTold = chainHead();
    onChainMoved(*m_chainTold);
}

void AuditOutput::linkLost(qint64 /*timeMs*/)
{
    record(QStringLiteral("link lost"), QStringLiteral("the port failed; looked for again"));
}

void AuditOutput::linkEnded(qint64 /*timeMs*/)
{
    record(QStringLiteral("disconnect"), QString());
    // After a disconnect the next connection starts with no target to compare. linkLost() keeps
    // it, so a target changed while the port was away is recorded when frames return.
    m_target.reset();
}

void AuditOutput::machineSilent(qint64 lastFrameMs)
{
    record(QStringLiteral("machine silent"),
           QStringLiteral("no frame since %1 with the port open").arg(isoLocalTime(lastFrameMs)));
}

void AuditOutput::lot(const LotVerdict& lot)
{
    if (lot.fromJournal)
        return; // said by the run that closed it
    record(QStringLiteral("lot closed"), QStringLiteral("%1: %2 packages, %3, closed by %4")
                                             .arg(lotId(m_machine, lot))
                                             .arg(lot.packages)
                                             .arg(lotVerdictText(lot), lot.closedBy));
}

// Gets `now` as the full list of active alarms and compares it with the last one by id. With A and
// B active before and B and C now, it records C as raised, then A as cleared. A new text under the
// same id gives no line.
void AuditOutput::alarms(const std::vector<Alarm>& now, qint64 /*timeMs*/)
{
    auto has = [](const std::vector<Alarm>& list, const QString& id) {
        return std::any_of(list.begin(), list.end(), [&](const Alarm& a) { return a.id == id; });
    };
    for (const Alarm& a : now)
        if (!has(m_active, a.id))
            record(QStringLiteral("alarm raised"), QStringLiteral("%1: %2").arg(a.id, a.text));
    for (const Alarm& a : m_active)
        if (!has(now, a.id))
            record(QStringLiteral("alarm cleared"), a.id);
    m_active = now;
}

void AuditOutput::watchClock()
{
    const qint64 now = m_wallClock();
    // Wall time minus steady time stays constant while the clock runs evenly. If it was 1,000,000
    // and the wall now reads 1,015,000 at 10,000 steady ms, the offset is 1,005,000: a step of 5.0
    // s, recorded with 1,010,000 as the old time, the one the clock would have shown, and
    // 1,015,000 as the new.
    const qint64 offset = now - m_steady.elapsed();
    if (std::abs(offset - m_clockOffset) >= ClockStepMs) {
        // Times in every record after this differ from the ones before by the step.
        record(QStringLiteral("clock stepped"),
               QStringLiteral("the system clock moved %1 s against a steady one")
                   .arg(double(offset - m_clockOffset) / 1000.0, 0, 'f', 1),
               isoLocalTime(now - (offset - m_clockOffset)), isoLocalTime(now));
    }
    // Taken over on every look, step or not, so slow drift never adds up to a step; only a jump of
    // ClockStepMs or more between two looks counts, in either direction.
    m_clockOffset = offset;
}

// Retries the queued lines even when nothing new happens, and tells of the chain last, so that the
// head includes a save just made.
void AuditOutput::idle()
{
    watchClock();
    writeWaiting();
    tellChain();
}

// True only when no line is left waiting.
bool AuditOutput::flush()
{
    writeWaiting();
    return m_waiting.isEmpty();
}

void AuditOutput::stop(QDeadlineTimer /*deadline*/)
{
    end(QStringLiteral("program end"), QStringLiteral("a clean end"));
}

void AuditOutput::end(const QString& event, const QString& why)
{
    if (m_stopped)
        return;
    // The order matters: record() refuses lines once m_stopped is set, and the last line must
    // reach the chain before the chain is closed. A second call does nothing, so a retire()
    // followed by stop() leaves the reason given first.
    record(event, why);
    m_stopped = true;
    m_file.sync();
    m_chain->end();
    tellChain();
}

QString AuditOutput::statusLine() const
{
    // The trail's own trouble hides the chain's; an empty text means that neither has any.
    if (!m_trouble.isEmpty())
        return QStringLiteral("Audit trail : ") + m_trouble;
    if (!m_chain->trouble().isEmpty())
        return QStringLiteral("Audit trail : ") + m_chain->trouble();
    return {};
}

QStringList AuditOutput::summary() const
{
    return {QStringLiteral("audit trail: %1 entries in %2; chain %3, %4 saves, head %5")
                .arg(m_entries)
                .arg(QFileInfo(m_fileName).fileName(), QFileInfo(m_chain->fileName()).fileName())
                .arg(m_chain->saves())
                .arg(QString::fromLatin1(m_chain->head().left(16)))};
}

OutputKind<AuditSettings> auditKind()
{
    OutputKind<AuditSettings> kind;
    kind.id = QStringLiteral("audit");
    // An empty folder rules the audit out even when it is enabled, since the trail and its chain
    // are files in that folder.
    kind.wanted = [](const RunPlace& p, const AuditSettings& s) {
        return s.enabled && p.logging && !p.folder.isEmpty();
    };
    kind.madeWhenAsked = true;
    kind.make = [](const RunPlace& p, const AuditSettings& s, const RecordServices&) {
        return std::unique_ptr<Output>(std::make_unique<AuditOutput>(p.folder, p.machine, s));
    };
    return kind;
}

} // namespace ambrel

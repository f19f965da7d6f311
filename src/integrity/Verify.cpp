#include "Verify.h"

#include "Chain.h"
#include "platform/OutputFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace ambrel {

bool VerifyReport::intact() const
{
    return std::none_of(findings.begin(), findings.end(), [](const VerifyFinding& f) { return f.problem; });
}

namespace {

QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString exactTimeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

} // namespace

QString VerifyReport::verdict() const
{
    const QString counts =
        QStringLiteral("%1 chain(s), %2 record file(s), %3 bytes read").arg(chains).arg(files).arg(bytes);
    if (!intact())
        return QStringLiteral("NOT INTACT: ") + counts;
    if (unsignedTails.empty())
        return QStringLiteral("intact: ") + counts;
    QStringList ends;
    for (const UnsignedTail& t : unsignedTails)
        ends << QStringLiteral("%1 to save %2 of %3, %4 unsigned save(s) after it")
                    .arg(t.chain)
                    .arg(t.lastSigned)
                    .arg(exactTimeText(t.lastSignedMs))
                    .arg(t.saves);
    return QStringLiteral("intact up to the last signed save, and not vouched for after it (%1): %2")
        .arg(ends.join(QStringLiteral("; ")), counts);
}

namespace {

// One save a chain holds.
struct Save {
    int chain = 0; // its index in the chains read
    qint64 seq = 0, ms = 0;
    qint64 offset = 0, length = 0, lines = 0;
    std::array<char, 32> sha{};
    // The file put whole (a report drawn anew): the saves before it are done with.
    bool fresh = false;
    // The last save of this file by a chain that ended without its closing
    // line: bytes after it may be the save that end cut off before its line.
    bool lastBeforeUncleanEnd = false;
    // Not a save: the program removed the file (fresh too: what it held is done with).
    bool removed = false;
    // Of marked lines: hashed with each line's mark masked.
    bool marked = false;
};

// A file the program renamed (said before it did).
struct Rename {
    int chain = 0;
    qint64 seq = 0, ms = 0;
    QString from, to;
};

// A name of a file directly in the folder: nothing a chain names can reach beyond it.
bool plainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
}

bool regularFile(const QString& path, qint64* size = nullptr)
{
    // Not through a link: what lstat says.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return false;
    if (size)
        *size = info.size();
    return true;
}

// The records whose every save the program signs: a log's rows are the
// only saves an unclean end may leave unsigned.
bool signedEverySave(const QString& name)
{
    return !name.endsWith(QLatin1String(".csv")) || name == QLatin1String("lots.csv") ||
           name == QLatin1String("shifts.csv") || name.startsWith(QLatin1String("audit-")) ||
           name.startsWith(QLatin1String("lots-until-"));
}

constexpr int MostPerFile = 50;        // then "and N more"
constexpr int MostRenameSearches = 20; // missing files looked for under other names

// 64 hex digits into 32 bytes; false for anything else. Chains hold
// hundreds of thousands of them: a table, not a general parser.
bool hex32(QByteArrayView text, char* out)
{
    static const auto table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 10; ++i)
            t['0' + i] = char(i);
        for (int i = 0; i < 6; ++i)
            t['a' + i] = t['A' + i] = char(10 + i);
        return t;
    }();
    if (text.size() != 64)
        return false;
    for (int i = 0; i < 32; ++i) {
        const int hi = table[uchar(text[2 * i])], lo = table[uchar(text[2 * i + 1])];
        if (hi < 0 || lo < 0)
            return false;
        out[i] = char(hi << 4 | lo);
    }
    return true;
}

bool sameDigest(const QByteArray& digest, const std::array<char, 32>& sha)
{
    return digest.size() == 32 && std::memcmp(digest.constData(), sha.data(), 32) == 0;
}

// Where a chain says it began: after a save of another.
struct Follows {
    QString chain;
    qint64 save = -1;
    QByteArray link; // hex
};

std::optional<Follows> followsOf(QByteArrayView field)
{
    if (field == "-")
        return Follows{};
    const QList<QByteArray> parts = field.toByteArray().split(':');
    if (parts.size() != 3)
        return std::nullopt;
    bool ok = false;
    Follows f{QString::fromUtf8(parts[0]), parts[1].toLongLong(&ok), parts[2]};
    if (!ok || f.save < 0 || f.link.size() != 64 || !plainName(f.chain))
        return std::nullopt;
    return f;
}

class Verifier {
public:
    Verifier(const QString& folder, const std::optional<QByteArray>& key, VerifyReport& report,
             const std::vector<ChainCopy>& copies = {})
        : m_dir(outputFolderPath(folder)), m_key(key), m_report(report), m_copies(copies)
    {
    }

    void run()
    {
        const QStringList names = m_dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        QStringList chains;
        for (const QString& n : names)
            if (n.endsWith(QLatin1String(".chain")))
                chains << n;
        // Who follows whom, from the first lines, before any chain is read whole.
        for (const QString& n : chains)
            readFollows(n);
        // A copy kept elsewhere is asked of its chain as a chain that follows it is.
        for (const ChainCopy& c : m_copies)
            if (std::any_of(m_machines.begin(), m_machines.end(),
                            [&](const ChainMachine& m) { return m.machine == c.machine; }))
                m_wanted[c.chain].push_back({c.save, c.link, c.where});
        for (const QString& n : chains)
            readChain(n);
        if (m_report.chains == 0)
            problem(m_dir.path(), QStringLiteral("no chain in the folder: nothing to verify"));
        checkFollows();
        noteMachines();
        applyRenames();
        for (auto& [name, saves] : m_saves)
            if (!saves.empty())
                checkFile(name, saves);
        for (const QString& n : names)
            if ((n.endsWith(QLatin1String(".csv")) || n.endsWith(QLatin1String(".pdf"))) && !m_saves.count(n))
                note(n, QStringLiteral(
                            "not covered by any chain (written while the audit was off, or by another "
                            "program)"));
    }

    // Only `only` (a file of the folder, by name) against the chains'
    // saves of it, as the program reads it back.
    void runFor(const QString& only)
    {
        m_only = only;
        for (const QString& n :
             m_dir.entryList({QStringLiteral("*.chain")}, QDir::Files | QDir::System, QDir::Name))
            readChain(n);
        applyRenames();
        if (auto it = m_saves.find(only); it != m_saves.end() && !it->second.empty())
            checkFile(only, it->second);
    }

private:
    void problem(const QString& where, const QString& text)
    {
        m_report.findings.push_back({where, text, true});
    }
    void note(const QString& where, const QString& text)
    {
        m_report.findings.push_back({where, text, false});
    }
    QString at(const QString& file, qint64 line) const { return QStringLiteral("%1:%2").arg(file).arg(line); }

    // A chain's place after another, as its first line says, to be found
    // when that one is read.
    struct Want {
        qint64 save = 0;
        QByteArray link; // hex
        QString follower;
        bool met = false, seen = false;
    };

    void readFollows(const QString& name)
    {
        const std::optional<QByteArray> head = readRegularFile(m_dir.filePath(name), 0, MaxChainLine + 1);
        const qsizetype end = head ? head->indexOf('\n') : -1;
        if (end < 0)
            return;
        const QList<QByteArray> f = head->first(end).split('\t');
        if (f.value(0) != ChainMagic || f.size() != 8)
            return;
        if (const std::optional<Follows> after = followsOf(f[6]); after && !after->chain.isEmpty())
            m_wanted[after->chain].push_back({after->save, after->link, name});
        m_machines.push_back({name, QString::fromUtf8(f[1]), f[2].toLongLong()});
    }

    void checkFollows()
    {
        for (auto& [chain, wants] : m_wanted)
            for (const Want& w : wants) {
                const bool copy = !w.follower.endsWith(QLatin1String(".chain"));
                if (!m_chainNames.contains(chain))
                    problem(
                        w.follower,
                        copy ? QStringLiteral(
                                   "holds the head of %1 (save %2), which is not in the folder: its "
                                   "run was removed")
                                   .arg(chain)
                                   .arg(w.save)
                             : QStringLiteral("follows %1, which is not in the folder: a run was removed (or "
                                              "moved elsewhere) after this one began")
                                   .arg(chain));
                else if (!w.met)
                    problem(w.follower,
                            QStringLiteral("%1 %2 at its save %3, which it no longer holds as it was: that "
                                           "chain was cut back or changed")
                                .arg(copy ? QStringLiteral("holds the head of") : QStringLiteral("follows"),
                                     chain)
                                .arg(w.save));
            }
    }

    // Two machines may share a folder; a chain of another is named.
    void noteMachines()
    {
        std::map<QString, std::pair<int, qint64>> count; // machine: chains, earliest start
        for (const auto& m : m_machines)
            if (m.machine != u"-") {
                auto [it, added] = count.try_emplace(m.machine, 0, m.startMs);
                ++it->second.first;
                it->second.second = std::min(it->second.second, m.startMs);
            }
        if (count.size() < 2)
            return;
        auto most = std::max_element(count.begin(), count.end(), [](const auto& a, const auto& b) {
            return a.second.first < b.second.first ||
                   (a.second.first == b.second.first && a.second.second > b.second.second);
        });
        for (const auto& m : m_machines)
            if (m.machine != u"-" && m.machine != most->first)
                note(m.chain,
                     QStringLiteral("a chain of machine %1, where the folder's other chains are of %2: "
                                    "two machines on one folder, or a run copied in from another")
                         .arg(m.machine, most->first));
    }

    void applyRenames()
    {
        std::stable_sort(m_renames.begin(), m_renames.end(),
                         [](const Rename& a, const Rename& b) { return a.ms < b.ms; });
        for (const Rename& r : m_renames) {
            if (!regularFile(m_dir.filePath(r.to))) {
                note(r.from,
                     QStringLiteral("the program was about to rename it to \"%1\" at %2, which did not "
                                    "happen: it is checked where it was")
                         .arg(r.to, timeText(r.ms)));
                continue;
            }
            auto found = m_saves.find(r.from);
            if (found == m_saves.end())
                continue;
            std::vector<Save>& from = found->second;
            std::vector<Save>& to = m_saves[r.to];
            auto before = [&](const Save& s) { return s.chain == r.chain ? s.seq < r.seq : s.ms < r.ms; };
            auto stays =
                std::stable_partition(from.begin(), from.end(), [&](const Save& s) { return !before(s); });
            to.insert(to.end(), stays, from.end());
            from.erase(stays, from.end());
        }
    }

    struct ChainState {
        QString name;
        int version = 2;
        qint64 lineNo = 0;
        bool header = false;
        QByteArray link, key;
        qint64 seq = 0, lastMs = 0;
        bool ended = false;
        int index = 0;        // in m_chainNames
        QByteArray fileBytes; // the file of the save before, and where its saves go
        QString file;
        std::vector<Save>* saves = nullptr;
        bool skip = false;                               // its saves are of a file not asked about
        std::map<std::vector<Save>*, size_t> lastOfFile; // each file's last save by this chain
        std::vector<Want*> wants;                        // what chains following it ask of it
        // The last signed line, and what the lines after it are.
        qint64 lastSigned = 0, lastSignedMs = 0, lastSignedLine = 0;
        QByteArray lastSignedLink, lastSignedSignature;
        qint64 tail = 0;
        QString tailBeyondAnEnd; // why the unsigned tail is more than an unclean end leaves
    };

    void readChain(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        if (!regularFile(path)) {
            problem(name, QStringLiteral("not a regular file: not read"));
            return;
        }
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            problem(name, f.errorString());
            return;
        }
        ++m_report.chains;
        ChainState s;
        s.name = name;
        s.index = int(m_chainNames.size());
        m_chainNames << name;
        for (auto& [chain, wants] : m_wanted)
            if (chain == name)
                for (Want& w : wants)
                    s.wants.push_back(&w);
        // One buffer, filled again behind the line it holds a part of.
        constexpr qsizetype Block = 1 << 20;
        m_buffer.resize(Block + MaxChainLine + 1);
        qsizetype have = 0;
        for (;;) {
            const qint64 got = f.read(m_buffer.data() + have, Block);
            if (got <= 0)
                break;
            m_report.bytes += got;
            have += got;
            const QByteArrayView held(m_buffer.constData(), have);
            qsizetype from = 0;
            for (qsizetype nl; (nl = held.indexOf('\n', from)) >= 0; from = nl + 1) {
                if (nl - from > MaxChainLine) {
                    problem(at(name, s.lineNo + 1),
                            QStringLiteral("damaged: a line longer than any of a chain"));
                    return;
                }
                if (!line(s, held.sliced(from, nl - from)))
                    return;
            }
            have -= from;
            std::memmove(m_buffer.data(), m_buffer.constData() + from, size_t(have));
            if (have > MaxChainLine) {
                problem(at(name, s.lineNo + 1), QStringLiteral("damaged: a line longer than any of a chain"));
                return;
            }
        }
        // A kill between making the chain and writing its first line leaves
        // it empty, or that line cut: nothing in it to check, and nothing
        // it could hide (a chain that follows it names it).
        if (!s.header && (have == 0 || QByteArrayView(m_buffer.constData(), have).startsWith(ChainMagic))) {
            note(name,
                 QStringLiteral("empty or its first line cut: the program was killed or the power cut as it "
                                "began it"));
            return;
        }
        if (have > 0)
            note(at(name, s.lineNo + 1), QStringLiteral("its last line is cut: the program was killed or the "
                                                        "power cut while it wrote it"));
        finish(s);
    }

    bool header(ChainState& s, const std::array<QByteArrayView, 11>& fields, int count, QByteArrayView text)
    {
        s.version = fields[0] == ChainMagic && count == 8     ? 2
                    : fields[0] == ChainMagicV1 && count == 7 ? 1
                                                              : 0;
        if (s.version == 0) {
            problem(at(s.name, 1), QStringLiteral("not a chain of this program"));
            return false;
        }
        s.header = true;
        s.link = QByteArray::fromHex(fields[count - 1].toByteArray());
        if (chainLink({}, text.first(text.lastIndexOf('\t'))) != s.link)
            problem(at(s.name, 1), QStringLiteral("its first line was changed"));
        if (s.version == 2 && !followsOf(fields[6]))
            problem(at(s.name, 1), QStringLiteral("damaged: where it follows is not a place in a chain"));
        s.key = fields[5] == "-" ? QByteArray() : QByteArray::fromHex(fields[5].toByteArray());
        if (m_key && s.key != *m_key) {
            problem(s.name, s.key.isEmpty() ? QStringLiteral("not signed, so not by the key given")
                                            : QStringLiteral("signed with another key than the one given"));
            s.key = *m_key;
        }
        meet(s, 0, fields[count - 1]);
        return true;
    }

    // A chain that follows this one names its place: is it here as it was?
    void meet(ChainState& s, qint64 seq, QByteArrayView link)
    {
        for (Want* w : s.wants)
            if (w->save == seq)
                w->met = link.compare(QByteArrayView(w->link), Qt::CaseInsensitive) == 0;
    }

    // False when the chain cannot be read on.
    bool line(ChainState& s, QByteArrayView text)
    {
        ++s.lineNo;
        // The fields, found without making a string of each.
        constexpr int MostFields = 10;
        std::array<QByteArrayView, MostFields + 1> fields;
        int count = 0;
        qsizetype cut = 0; // where the link's field begins: what the link covers ends before
        for (qsizetype from = 0;;) {
            const qsizetype tab = text.indexOf('\t', from);
            if (count == MostFields) {
                count = MostFields + 1;
                break;
            }
            fields[count++] = text.sliced(from, (tab < 0 ? text.size() : tab) - from);
            if (tab < 0)
                break;
            from = tab + 1;
            if (count == 8)
                cut = tab;
        }
        if (!s.header)
            return header(s, fields, count, text);
        auto number = [](QByteArrayView v, bool& ok) {
            bool each = false;
            const qint64 n = v.toLongLong(&each);
            ok = ok && each;
            return n;
        };
        bool ok = count == 10;
        const qint64 seq = ok ? number(fields[0], ok) : 0;
        const qint64 ms = ok ? number(fields[2], ok) : 0;
        char stored[32];
        ok = ok && hex32(fields[8], stored);
        if (!ok) {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            return true;
        }
        const QByteArray link = chainLink(s.link, text.first(cut));
        if (std::memcmp(link.constData(), stored, 32) != 0) {
            QString what =
                QStringLiteral("the chain breaks here: a line of it was changed, left out or put in");
            if (seq != s.seq + 1)
                what += QStringLiteral(" (its saves go from %1 to %2)").arg(s.seq).arg(seq);
            problem(at(s.name, s.lineNo), what);
        }
        s.link = QByteArray(stored, 32);
        s.seq = seq;
        s.lastMs = ms;
        meet(s, seq, fields[8]);
        const QByteArrayView kind = fields[1];
        const bool known = kind == "W" || kind == "E" ||
                           (s.version == 2 && (kind == "A" || kind == "R" || kind == "M" || kind == "D" ||
                                               kind == "Q" || kind == "P"));
        if (!known) {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            return true;
        }
        signature(s, fields, ms);
        if (kind == "E") {
            s.ended = true;
            return true;
        }
        if (kind == "M") {
            const QString from = QString::fromUtf8(fields[3].toByteArray()),
                          to = QString::fromUtf8(fields[4].toByteArray());
            if (!plainName(from) || !plainName(to))
                problem(at(s.name, s.lineNo), QStringLiteral("names a file outside the folder: not read"));
            else if (m_only.isEmpty() || from == m_only || to == m_only)
                m_renames.push_back({s.index, seq, ms, from, to});
            return true;
        }
        // Most saves are of the file the one before was of.
        if (fields[3] != s.fileBytes) {
            s.fileBytes = fields[3].toByteArray();
            s.file = QString::fromUtf8(s.fileBytes);
            s.skip = !m_only.isEmpty() && s.file != m_only;
            s.saves = !s.skip && plainName(s.file) ? &m_saves[s.file] : nullptr;
        }
        if (s.skip)
            return true;
        Save save;
        save.chain = s.index;
        save.seq = seq;
        save.ms = ms;
        if (kind == "D") {
            if (s.saves) {
                save.removed = save.fresh = true;
                s.saves->push_back(save);
            }
            return true;
        }
        save.offset = number(fields[4], ok);
        save.length = number(fields[5], ok);
        save.lines = number(fields[6], ok);
        save.marked = kind == "Q" || kind == "P";
        // A file of marked lines the program empties once all is delivered begins again at 0.
        save.fresh = kind == "R" || kind == "P" || (save.offset == 0 && (s.version == 1 || kind == "Q"));
        ok = ok && save.offset >= 0 && save.length > 0 && save.lines >= 0 &&
             ((kind != "R" && kind != "P") || save.offset == 0) && hex32(fields[7], save.sha.data());
        if (!s.saves) {
            problem(at(s.name, s.lineNo), QStringLiteral("names a file outside the folder: not read"));
            return true;
        }
        if (!ok) {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            return true;
        }
        s.saves->push_back(save);
        s.lastOfFile[s.saves] = s.saves->size() - 1;
        return true;
    }

    // A signature vouches for every line up to its own; what comes after
    // the last one is what an unclean end may leave unsigned, and no more.
    void signature(ChainState& s, const std::array<QByteArrayView, 11>& fields, qint64 ms)
    {
        const QByteArrayView kind = fields[1];
        if (fields[9] != "-") {
            if (s.key.isEmpty()) {
                problem(at(s.name, s.lineNo), QStringLiteral("signed, but the chain names no key"));
                return;
            }
            // Checked once, for the last signed line: it vouches for all before it.
            s.lastSigned = s.seq;
            s.lastSignedMs = ms;
            s.lastSignedLine = s.lineNo;
            s.lastSignedLink = s.link;
            s.lastSignedSignature = QByteArray::fromHex(fields[9].toByteArray());
            s.tail = 0;
            s.tailBeyondAnEnd.clear();
            return;
        }
        if (s.key.isEmpty())
            return;
        ++s.tail;
        if (!s.tailBeyondAnEnd.isEmpty())
            return;
        const QString file = QString::fromUtf8(fields[3].toByteArray());
        if (s.lastSigned == 0)
            s.tailBeyondAnEnd = QStringLiteral("its first save is not signed");
        else if (ms - s.lastSignedMs >= SignEveryMs)
            s.tailBeyondAnEnd =
                QStringLiteral("line %1 comes a second or more after the last signed one").arg(s.lineNo);
        else if (s.version == 2 && (kind != "W" || signedEverySave(file)))
            s.tailBeyondAnEnd =
                QStringLiteral("line %1 is one the program signs as it writes it").arg(s.lineNo);
        else if (s.version == 2 && s.tail > MostUnsignedSaves)
            s.tailBeyondAnEnd = QStringLiteral("more than %1 in a row").arg(MostUnsignedSaves);
    }

    void finish(ChainState& s)
    {
        if (!s.header) {
            problem(s.name, QStringLiteral("empty: not a chain"));
            return;
        }
        if (!s.ended)
            for (const auto& [saves, last] : s.lastOfFile)
                (*saves)[last].lastBeforeUncleanEnd = true;
        if (!s.ended)
            note(s.name,
                 QStringLiteral("ends without its closing line: the program was killed or the power cut "
                                "at or after %1, or it still runs")
                     .arg(timeText(s.lastMs)));
        if (s.key.isEmpty())
            return;
        if (s.lastSigned > 0 && !signatureHolds(s.key, s.lastSignedLink, s.lastSignedSignature)) {
            problem(at(s.name, s.lastSignedLine),
                    QStringLiteral("the signature does not hold: the chain was built anew without the key"));
            return;
        }
        if (s.ended && s.tail > 0) {
            problem(s.name, QStringLiteral("its end is not signed"));
        } else if (!s.tailBeyondAnEnd.isEmpty()) {
            problem(
                s.name,
                QStringLiteral("its last %1 save(s) are not signed, which no end of the program leaves (%2): "
                               "the chain was built anew over changed files without the key")
                    .arg(s.tail)
                    .arg(s.tailBeyondAnEnd));
        } else if (s.tail > 0) {
            m_report.unsignedTails.push_back({s.name, s.lastSigned, s.lastSignedMs, s.tail});
            note(s.name,
                 QStringLiteral("its last %1 save(s), after save %2 of %3, are not signed: the end came "
                                "before their signature, and nothing vouches for what they hold")
                     .arg(s.tail)
                     .arg(s.lastSigned)
                     .arg(exactTimeText(s.lastSignedMs)));
        }
    }

    void checkFile(const QString& name, std::vector<Save>& saves);
    // The saves a file still owes, in the order they were made: those since
    // it was last put whole (or begun anew, which is a problem); `removed`
    // when the program removed it last (at removedMs) and nothing came since.
    std::vector<Save> owedSaves(const QString& name, std::vector<Save>& all, bool& removed,
                                qint64& removedMs);
    // Whether the file holds each save from its start, read once in blocks
    // and hashed as the bytes pass; `pos` is where the saves stop holding.
    bool savesHold(QFile& f, const std::vector<Save>& saves, qint64 size, qint64& pos);
    void missing(const QString& name, const Save& first);
    // How a file differs from the saves the chains hold, named place by place.
    class Diagnosis;
    void diagnose(const QString& name, const std::vector<Save>& saves, const QByteArray& content);

    struct ChainMachine {
        QString chain, machine;
        qint64 startMs = 0;
    };

    QDir m_dir;
    std::optional<QByteArray> m_key;
    VerifyReport& m_report;
    std::vector<ChainCopy> m_copies;
    std::map<QString, std::vector<Save>> m_saves;
    std::vector<Rename> m_renames;
    std::map<QString, std::vector<Want>> m_wanted;
    std::vector<ChainMachine> m_machines;
    QStringList m_chainNames;
    QString m_only; // the one file asked about, or empty for all
    int m_renameSearches = 0;
    QByteArray m_buffer; // what is being read, kept from file to file
};

std::vector<Save> Verifier::owedSaves(const QString& name, std::vector<Save>& all, bool& removed,
                                      qint64& removedMs)
{
    // In the order they were made; within one millisecond (two programs on
    // one file) a file's beginning comes before what is appended to it.
    auto byTime = [](const Save& a, const Save& b) {
        if (a.ms != b.ms)
            return a.ms < b.ms;
        if ((a.offset == 0) != (b.offset == 0))
            return a.offset == 0;
        return a.chain < b.chain || (a.chain == b.chain && a.seq < b.seq);
    };
    if (!std::is_sorted(all.begin(), all.end(), byTime))
        std::stable_sort(all.begin(), all.end(), byTime);
    // A file put whole anew by the program is done with what it held; every
    // other save stays owed, whichever chain made it and whatever came after.
    size_t from = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].fresh || (all[i].offset == 0 && i == from + 1 && all[from].removed)) {
            from = i;
        } else if (all[i].offset == 0 && i > from) {
            problem(name,
                    QStringLiteral("begun anew at %1 (%2, save %3) over %4 earlier save(s) of it from %5 on, "
                                   "which are gone: the file was removed, emptied or replaced, and "
                                   "written again")
                        .arg(timeText(all[i].ms), m_chainNames.value(all[i].chain))
                        .arg(all[i].seq)
                        .arg(i - from)
                        .arg(timeText(all[from].ms)));
            from = i;
        }
    }
    removed = all[from].removed;
    removedMs = all[from].ms;
    std::vector<Save> saves(std::make_move_iterator(all.begin() + qsizetype(from + (removed ? 1 : 0))),
                            std::make_move_iterator(all.end()));
    all.clear();
    return saves;
}

bool Verifier::savesHold(QFile& f, const std::vector<Save>& saves, qint64 size, qint64& pos)
{
    constexpr qsizetype Block = 1 << 20;
    if (m_buffer.size() < Block)
        m_buffer.resize(Block);
    pos = 0;
    qsizetype at = 0, have = 0; // the unhashed bytes m_buffer holds, from `at`
    Sha256 hash;
    for (const Save& s : saves) {
        if (s.offset != pos || s.offset + s.length > size)
            return false;
        bool lineStart = true; // a save begins a line
        for (qint64 left = s.length; left > 0;) {
            if (at == have) {
                const qint64 got = f.read(m_buffer.data(), Block);
                if (got <= 0)
                    break;
                m_report.bytes += got;
                at = 0;
                have = qsizetype(got);
            }
            const qsizetype n = qsizetype(std::min<qint64>(left, have - at));
            if (s.marked) {
                QByteArray part(m_buffer.constData() + at, n);
                lineStart = maskMarks(part, lineStart);
                hash.add(part);
            } else {
                hash.add(QByteArrayView(m_buffer.constData() + at, n));
            }
            at += n;
            left -= n;
        }
        if (!sameDigest(hash.take(), s.sha))
            return false;
        pos += s.length;
    }
    return true;
}

void Verifier::checkFile(const QString& name, std::vector<Save>& all)
{
    ++m_report.files;
    bool removedLast = false;
    qint64 removedMs = 0;
    std::vector<Save> saves = owedSaves(name, all, removedLast, removedMs);
    const QString path = m_dir.filePath(name);
    if (saves.empty()) {
        // Removed by the program, and nothing saved since.
        qint64 size = 0;
        if ((regularFile(path, &size) && size > 0) || QFileInfo(path).isSymLink())
            note(name,
                 QStringLiteral("there again, though the program removed it at %1: made since outside the "
                                "chains")
                     .arg(timeText(removedMs)));
        return;
    }
    auto byOffset = [](const Save& a, const Save& b) { return a.offset < b.offset; };
    if (!std::is_sorted(saves.begin(), saves.end(), byOffset))
        std::stable_sort(saves.begin(), saves.end(), byOffset);
    qint64 size = 0;
    if (!regularFile(path, &size)) {
        if (!QFileInfo::exists(path))
            missing(name, saves.front());
        else
            problem(name, QStringLiteral("not a regular file: not read"));
        return;
    }
    // A queue the program empties once every record is delivered, also
    // after its chain ended: an emptied one owes nothing that can be told
    // (waiting records removed look the same).
    if (size == 0 && saves.front().marked) {
        note(name, QStringLiteral("empty: every record delivered, or the waiting ones removed"));
        return;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        problem(name, f.errorString());
        return;
    }
    // Most files are whole: read once, each save's bytes hashed as they
    // pass, however long the chain says a save is.
    qint64 pos = 0;
    const bool whole = saves.front().offset == 0 && savesHold(f, saves, size, pos);
    if (whole && pos == size)
        return;
    // Naming each change reads the file whole; one past that size is named
    // where its saves stop holding.
    if (size > MostDiagnosedBytes) {
        problem(name, QStringLiteral("changed at or after byte %1 (%2): too large to name each change")
                          .arg(pos)
                          .arg(whole ? QStringLiteral("bytes no save wrote follow")
                                     : QStringLiteral("a save there does not hold")));
        return;
    }
    f.seek(0);
    const QByteArray content = f.readAll();
    m_report.bytes += content.size();
    diagnose(name, saves, content);
}

void Verifier::missing(const QString& name, const Save& first)
{
    QString text = QStringLiteral("missing: removed or renamed");
    // Renamed: another file begins as its first save did. Looked for only
    // for the first few missing files, and only in what no chain covers.
    if (m_renameSearches++ < MostRenameSearches && first.length <= MostDiagnosedBytes) {
        for (const QString& other : m_dir.entryList(QDir::Files, QDir::Name)) {
            if (m_saves.count(other))
                continue;
            const std::optional<QByteArray> begins = readRegularFile(m_dir.filePath(other), 0, first.length);
            if (begins && begins->size() == first.length && sameDigest(sha256(*begins), first.sha)) {
                text = QStringLiteral("missing: renamed to \"%1\"").arg(other);
                break;
            }
        }
    }
    problem(name, text);
}

class Verifier::Diagnosis {
public:
    Diagnosis(Verifier& v, const QString& name, const std::vector<Save>& saves, const QByteArray& content)
        : m_v(v), m_name(name), m_saves(saves), m_content(content), m_n(saves.size()),
          // Looking ahead for where the file goes on hashes the same bytes again:
          // bounded, so that time stays in proportion to the file whatever the chain says.
          m_budget(8 * qint64(content.size()) + (qint64(16) << 20))
    {
    }

    void run()
    {
        m_pos = m_saves.front().offset == 0 ? 0 : -1;
        if (m_pos < 0) {
            m_v.problem(m_name, QStringLiteral(
                                    "its first save the chains hold begins at byte %1: what comes before is "
                                    "covered by none")
                                    .arg(m_saves.front().offset));
            m_pos = m_saves.front().offset;
        }
        while (m_e < m_n) {
            if (m_hashed > m_budget) {
                m_v.problem(
                    m_v.at(m_name, lineAt(std::min<qint64>(m_pos, m_content.size()))),
                    QStringLiteral("changed at or after byte %1: the changes are too many to name each")
                        .arg(m_pos));
                return;
            }
            if (matchAt(m_e, m_pos)) {
                m_pos += m_saves[m_e].length;
                ++m_e;
            } else if (!recover()) {
                break;
            }
        }
        if (m_e >= m_n && m_pos < m_content.size())
            uncovered(m_pos, m_content.size() - m_pos, m_saves[m_n - 1]);
        if (m_told > MostPerFile)
            m_v.problem(m_name, QStringLiteral("and %1 more").arg(m_told - MostPerFile));
    }

private:
    static constexpr size_t Ahead = 64; // saves or lines looked ahead to find the file again

    // Line numbers counted on from the last one asked for: positions mostly go forward.
    qint64 lineAt(qint64 pos)
    {
        pos = std::clamp<qint64>(pos, 0, m_content.size()); // a save the file is too short for
        if (pos < m_cursorPos) {
            m_cursorPos = 0;
            m_cursorLine = 1;
        }
        m_cursorLine += QByteArrayView(m_content).sliced(m_cursorPos, pos - m_cursorPos).count('\n');
        m_cursorPos = pos;
        return m_cursorLine;
    }
    // The position k lines on from pos, or -1 past the end.
    qint64 linesOn(qint64 pos, qint64 k) const
    {
        for (; k > 0; --k) {
            const qsizetype nl = m_content.indexOf('\n', pos);
            if (nl < 0)
                return -1;
            pos = nl + 1;
        }
        return pos;
    }
    bool matchAt(size_t e, qint64 pos)
    {
        const Save& save = m_saves[e];
        if (pos < 0 || pos + save.length > m_content.size())
            return false;
        m_hashed += save.length;
        if (save.marked) {
            QByteArray part = m_content.sliced(pos, save.length);
            maskMarks(part);
            return sameDigest(sha256(part), save.sha);
        }
        return sameDigest(sha256(QByteArrayView(m_content).sliced(pos, save.length)), save.sha);
    }
    void tell(qint64 pos, const QString& text)
    {
        if (m_told++ < MostPerFile)
            m_v.problem(m_v.at(m_name, lineAt(pos)), text);
    }
    // Bytes after `before` that no chain holds. Whole lines right after the
    // last save of this file by a chain that ended uncleanly are what a
    // save cut off before its line in the chain looks like: said as that.
    // Any others were written outside the program.
    void uncovered(qint64 pos, qint64 bytes, const Save& before)
    {
        const bool wholeLines = m_content.at(pos + bytes - 1) == '\n';
        if (before.lastBeforeUncleanEnd && wholeLines)
            m_v.note(m_v.at(m_name, lineAt(pos)),
                     QStringLiteral(
                         "%1 byte(s) (%2 line(s)) after the last save of %3, which ended uncleanly: the "
                         "save that end cut off before the chain had it, or bytes put there since; "
                         "nothing after them is covered by that chain")
                         .arg(bytes)
                         .arg(QByteArrayView(m_content).sliced(pos, bytes).count('\n'))
                         .arg(m_v.m_chainNames.value(before.chain)));
        else
            tell(pos, QStringLiteral("%1 byte(s) no save wrote: written outside the program").arg(bytes));
    }
    // The save due at m_pos is not there: names what happened and goes on
    // after it; false when the file ends before it.
    bool recover()
    {
        const Save& due = m_saves[m_e];
        if (m_pos + due.length > m_content.size()) {
            qint64 missingBytes = m_pos - m_content.size();
            for (size_t k = m_e; k < m_n; ++k)
                missingBytes += m_saves[k].length;
            tell(m_pos, QStringLiteral("cut short: the saves from %1 on are missing (%2 bytes)")
                            .arg(timeText(due.ms))
                            .arg(missingBytes));
            return false;
        }
        // Bytes between two saves that no chain holds: the next save stands after them.
        if (m_e > 0) {
            const Save& before = m_saves[m_e - 1];
            const qint64 gap = due.offset - (before.offset + before.length);
            if (gap > 0 && matchAt(m_e, m_pos + gap)) {
                uncovered(m_pos, gap, before);
                m_pos += gap;
                return true;
            }
        }
        if (m_e + 1 < m_n && matchAt(m_e + 1, m_pos) && matchAt(m_e, m_pos + m_saves[m_e + 1].length)) {
            tell(m_pos, QStringLiteral("lines moved: the save of %1 stands before the one of %2")
                            .arg(timeText(m_saves[m_e + 1].ms), timeText(due.ms)));
            m_pos += due.length + m_saves[m_e + 1].length;
            m_e += 2;
            return true;
        }
        return removedOrInserted() || changed();
    }
    // Saves missing here (the file goes on with a later one), or lines no
    // save wrote (the due save comes after them): whichever is nearer.
    bool removedOrInserted()
    {
        size_t found = 0;
        for (size_t j = m_e + 1; j < std::min(m_n, m_e + 1 + Ahead) && !found; ++j)
            if (matchAt(j, m_pos))
                found = j;
        qint64 inserted = -1, after = m_pos;
        for (qint64 k = 1; k <= qint64(Ahead) && inserted < 0; ++k) {
            after = linesOn(after, 1);
            if (after < 0)
                break;
            if (matchAt(m_e, after))
                inserted = k;
        }
        if (found && (inserted < 0 || qint64(found - m_e) <= inserted)) {
            qint64 lines = 0;
            for (size_t k = m_e; k < found; ++k)
                lines += m_saves[k].lines;
            tell(m_pos, QStringLiteral("%1 line(s) removed here (saved %2)")
                            .arg(lines)
                            .arg(timeText(m_saves[m_e].ms)));
            m_e = found;
            return true;
        }
        if (inserted > 0) {
            tell(m_pos, QStringLiteral("%1 line(s) put in here that no save wrote").arg(inserted));
            m_pos = after;
            return true;
        }
        return false;
    }
    // None of that: the save's own lines were changed.
    bool changed()
    {
        tell(m_pos, QStringLiteral("changed (saved %1)").arg(timeText(m_saves[m_e].ms)));
        const qint64 next = linesOn(m_pos, std::max<qint64>(1, m_saves[m_e].lines));
        m_pos = next < 0 ? m_content.size() : next;
        ++m_e;
        return true;
    }

    Verifier& m_v;
    const QString& m_name;
    const std::vector<Save>& m_saves;
    const QByteArray& m_content;
    const size_t m_n;
    const qint64 m_budget;
    qint64 m_cursorPos = 0, m_cursorLine = 1;
    qint64 m_hashed = 0;
    int m_told = 0;
    qint64 m_pos = 0;
    size_t m_e = 0;
};

void Verifier::diagnose(const QString& name, const std::vector<Save>& saves, const QByteArray& content)
{
    Diagnosis(*this, name, saves, content).run();
}

} // namespace

QString readBackProblem(const QString& folder, const QString& fileName)
{
    VerifyReport report;
    const QString name = QFileInfo(fileName).fileName();
    Verifier(folder, std::nullopt, report).runFor(name);
    QStringList problems;
    for (const VerifyFinding& f : report.findings)
        if (f.problem && (f.where == name || f.where.startsWith(name + u':')))
            problems << QStringLiteral("%1: %2").arg(f.where, f.text);
    return problems.join(QStringLiteral("; "));
}

VerifyReport verifyFolder(const QString& folder, const std::optional<QByteArray>& publicKey,
                          const std::vector<ChainCopy>& copies)
{
    VerifyReport report;
    Verifier(folder, publicKey, report, copies).run();
    return report;
}

} // namespace ambrel

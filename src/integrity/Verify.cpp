#include "Verify.h"

#include "Chain.h"
#include "base/OutputFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace ambrel {

bool VerifyReport::intact() const
{
    return std::none_of(findings.begin(), findings.end(), [](const VerifyFinding& f) { return f.problem; });
}

namespace {

// One save a chain holds.
struct Save {
    int chain = 0; // its index in the chains read
    qint64 seq = 0, ms = 0;
    qint64 offset = 0, length = 0, lines = 0;
    std::array<char, 32> sha{};
    // The last save of a chain that ended without its closing line: bytes
    // after it may be the save that end cut off before its line.
    bool lastBeforeUncleanEnd = false;
};

QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A name of a file directly in the folder: nothing a chain names can reach beyond it.
bool plainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
}

bool regularFile(const QString& path, qint64* size = nullptr)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size)
        *size = qint64(st.st_size);
    return true;
}

constexpr int MostPerFile = 50; // then "and N more"
// A damaged file up to this size is read whole to name each change in it.
constexpr qint64 MostDiagnosedBytes = qint64(512) << 20;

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

class Verifier {
public:
    Verifier(const QString& folder, const std::optional<QByteArray>& key, VerifyReport& report)
        : m_dir(outputFolderPath(folder)), m_key(key), m_report(report)
    {
    }

    void run()
    {
        const QStringList names = m_dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& n : names)
            if (n.endsWith(QLatin1String(".chain")))
                readChain(n);
        if (m_report.chains == 0)
            problem(m_dir.path(), QStringLiteral("no chain in the folder: nothing to verify"));
        for (auto& [name, saves] : m_saves)
            checkFile(name, saves);
        for (const QString& n : names)
            if ((n.endsWith(QLatin1String(".csv")) || n.endsWith(QLatin1String(".pdf"))) && !m_saves.count(n))
                note(n, QStringLiteral(
                            "not covered by any chain (written while the audit was off, or by another "
                            "program)"));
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
        s.index = int(m_chains.size());
        s.size = f.size();
        m_chains.push_back(name);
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
        const bool held = have > 0;
        if (held)
            note(at(name, s.lineNo + 1), QStringLiteral("its last line is cut: the program was killed or the "
                                                        "power cut while it wrote it"));
        finish(s);
    }

    struct ChainState {
        QString name;
        qint64 lineNo = 0;
        bool header = false;
        QByteArray link, key;
        qint64 seq = 0, lastMs = 0, lastSigned = 0;
        bool ended = false;
        std::vector<Save>* lastSaves = nullptr; // where its last save went
        int index = 0;                          // in m_chains
        QByteArray fileBytes;                   // the file of the save before, and where its saves go
        QString file;
        std::vector<Save>* saves = nullptr;
        qint64 size = 0; // of the chain file
    };

    // False when the chain cannot be read on.
    bool line(ChainState& s, QByteArrayView text)
    {
        ++s.lineNo;
        // The fields, found without making a string of each.
        constexpr int MostFields = 10;
        std::array<QByteArrayView, MostFields> fields;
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
            if (count == (s.header ? 8 : 6))
                cut = tab;
        }
        auto number = [](QByteArrayView v, bool& ok) {
            bool each = false;
            const qint64 n = v.toLongLong(&each);
            ok = ok && each;
            return n;
        };
        if (!s.header) {
            if (count != 7 || fields[0] != ChainMagic) {
                problem(at(s.name, 1), QStringLiteral("not a chain of this program"));
                return false;
            }
            s.header = true;
            s.link = QByteArray::fromHex(fields[6].toByteArray());
            if (chainLink({}, text.first(cut)) != s.link)
                problem(at(s.name, 1), QStringLiteral("its first line was changed"));
            s.key = fields[5] == "-" ? QByteArray() : QByteArray::fromHex(fields[5].toByteArray());
            if (m_key && s.key != *m_key) {
                problem(s.name, s.key.isEmpty()
                                    ? QStringLiteral("not signed, so not by the key given")
                                    : QStringLiteral("signed with another key than the one given"));
                s.key = *m_key;
            }
            return true;
        }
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
        if (fields[9] != "-") {
            const QByteArray signature = QByteArray::fromHex(fields[9].toByteArray());
            if (s.key.isEmpty())
                problem(at(s.name, s.lineNo), QStringLiteral("signed, but the chain names no key"));
            else if (!signatureHolds(s.key, s.link, signature))
                problem(
                    at(s.name, s.lineNo),
                    QStringLiteral("the signature does not hold: the chain was built anew without the key"));
            else
                s.lastSigned = seq;
        }
        if (fields[1] == "E") {
            s.ended = true;
            return true;
        }
        if (fields[1] != "W") {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            return true;
        }
        // Most saves are of the file the one before was of.
        if (fields[3] != s.fileBytes) {
            s.fileBytes = fields[3].toByteArray();
            s.file = QString::fromUtf8(s.fileBytes);
            s.saves = plainName(s.file) ? &m_saves[s.file] : nullptr;
            // A chain line is about 200 bytes: room for them all at once, up to
            // a million (a chain of garbage reserves no more than that).
            if (s.saves && s.saves->empty())
                s.saves->reserve(size_t(std::min<qint64>(s.size / 160, 1 << 20)));
        }
        Save save;
        save.chain = s.index;
        save.seq = seq;
        save.ms = ms;
        save.offset = number(fields[4], ok);
        save.length = number(fields[5], ok);
        save.lines = number(fields[6], ok);
        ok =
            ok && save.offset >= 0 && save.length > 0 && save.lines >= 0 && hex32(fields[7], save.sha.data());
        if (!s.saves) {
            problem(at(s.name, s.lineNo), QStringLiteral("names a file outside the folder: not read"));
            return true;
        }
        if (!ok) {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            return true;
        }
        s.saves->push_back(save);
        s.lastSaves = s.saves;
        return true;
    }

    void finish(const ChainState& s)
    {
        if (!s.header) {
            problem(s.name, QStringLiteral("empty: not a chain"));
            return;
        }
        if (!s.ended && s.lastSaves)
            s.lastSaves->back().lastBeforeUncleanEnd = true;
        if (!s.ended)
            note(s.name,
                 QStringLiteral("ends without its closing line: the program was killed or the power cut "
                                "at or after %1, or it still runs")
                     .arg(timeText(s.lastMs)));
        if (!s.key.isEmpty()) {
            if (s.ended && s.lastSigned != s.seq)
                problem(s.name, QStringLiteral("its end is not signed"));
            else if (!s.ended && s.lastSigned != s.seq)
                note(s.name, QStringLiteral("its last %1 save(s) are not signed: the end came before their "
                                            "signature")
                                 .arg(s.seq - s.lastSigned));
        }
    }

    void checkFile(const QString& name, std::vector<Save>& saves);
    void diagnose(const QString& name, const std::vector<Save>& saves, const QByteArray& content);

    QDir m_dir;
    std::optional<QByteArray> m_key;
    VerifyReport& m_report;
    std::map<QString, std::vector<Save>> m_saves;
    QStringList m_chains;
    QByteArray m_buffer; // what is being read, kept from file to file
};

void Verifier::checkFile(const QString& name, std::vector<Save>& all)
{
    ++m_report.files;
    // A save at offset 0 begins the file anew (a report written whole again):
    // the file is what the saves from the last such one on made it.
    // Within one millisecond (two programs on one file) a file's beginning
    // comes before what is appended to it.
    auto byTime = [](const Save& a, const Save& b) {
        return a.ms < b.ms || (a.ms == b.ms && a.offset == 0 && b.offset != 0);
    };
    if (!std::is_sorted(all.begin(), all.end(), byTime))
        std::stable_sort(all.begin(), all.end(), byTime);
    size_t from = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].offset == 0)
            from = i;
    std::vector<Save> saves(std::make_move_iterator(all.begin() + qsizetype(from)),
                            std::make_move_iterator(all.end()));
    all.clear();
    auto byOffset = [](const Save& a, const Save& b) { return a.offset < b.offset; };
    if (!std::is_sorted(saves.begin(), saves.end(), byOffset))
        std::stable_sort(saves.begin(), saves.end(), byOffset);
    const QString path = m_dir.filePath(name);
    qint64 size = 0;
    if (!regularFile(path, &size)) {
        if (!QFileInfo::exists(path)) {
            QString text = QStringLiteral("missing: removed or renamed");
            // Renamed: another file begins as its first save did.
            for (const QString& other : m_dir.entryList(QDir::Files, QDir::Name)) {
                qint64 otherSize = 0;
                if (m_saves.count(other) || !regularFile(m_dir.filePath(other), &otherSize) ||
                    otherSize < saves.front().length)
                    continue;
                QFile f(m_dir.filePath(other));
                if (f.open(QIODevice::ReadOnly) &&
                    sameDigest(sha256(f.read(saves.front().length)), saves.front().sha)) {
                    text = QStringLiteral("missing: renamed to \"%1\"").arg(other);
                    break;
                }
            }
            problem(name, text);
        } else {
            problem(name, QStringLiteral("not a regular file: not read"));
        }
        return;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        problem(name, f.errorString());
        return;
    }
    // Most files are whole: read once in large blocks, each save's bytes
    // hashed as they pass.
    qint64 pos = 0;
    bool whole = saves.front().offset == 0;
    qint64 blockStart = 0, have = 0; // the file's bytes from blockStart in m_buffer
    for (const Save& s : saves) {
        if (s.offset != pos || s.offset + s.length > size) {
            whole = false;
            break;
        }
        if (s.offset + s.length > blockStart + have) {
            // The rest of the block to the front, then as much as fits.
            const qint64 keep = blockStart + have - pos;
            if (m_buffer.size() < std::max<qint64>(1 << 20, keep + s.length))
                m_buffer.resize(std::max<qint64>(1 << 20, keep + s.length));
            std::memmove(m_buffer.data(), m_buffer.constData() + (pos - blockStart), size_t(keep));
            const qint64 got = f.read(m_buffer.data() + keep, m_buffer.size() - keep);
            blockStart = pos;
            have = keep + std::max<qint64>(got, 0);
            m_report.bytes += std::max<qint64>(got, 0);
        }
        if (s.offset + s.length > blockStart + have ||
            !sameDigest(sha256(QByteArrayView(m_buffer.constData() + (pos - blockStart), s.length)), s.sha)) {
            whole = false;
            break;
        }
        pos += s.length;
    }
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

void Verifier::diagnose(const QString& name, const std::vector<Save>& saves, const QByteArray& content)
{
    std::vector<qint64> lineStarts{0};
    for (qsizetype i = content.indexOf('\n'); i >= 0; i = content.indexOf('\n', i + 1))
        lineStarts.push_back(i + 1);
    auto lineAt = [&](qint64 pos) {
        return qint64(std::upper_bound(lineStarts.begin(), lineStarts.end(), pos) - lineStarts.begin());
    };
    // The position k lines on from pos, or -1 past the end.
    auto linesOn = [&](qint64 pos, qint64 k) -> qint64 {
        for (; k > 0; --k) {
            const qsizetype nl = content.indexOf('\n', pos);
            if (nl < 0)
                return -1;
            pos = nl + 1;
        }
        return pos;
    };
    auto matchAt = [&](size_t e, qint64 pos) {
        return pos >= 0 && pos + saves[e].length <= content.size() &&
               sameDigest(sha256(QByteArrayView(content).sliced(pos, saves[e].length)), saves[e].sha);
    };
    int told = 0;
    auto tell = [&](qint64 pos, const QString& text) {
        if (told++ < MostPerFile)
            problem(at(name, lineAt(pos)), text);
    };
    // Bytes after `before` that no chain holds. Whole lines right after a
    // chain's last save, when that chain ended uncleanly, are what a save
    // cut off before its line in the chain looks like: said as that. Any
    // others were written outside the program.
    auto uncovered = [&](qint64 pos, qint64 bytes, const Save& before) {
        const bool wholeLines = content.at(pos + bytes - 1) == '\n';
        if (before.lastBeforeUncleanEnd && wholeLines)
            note(at(name, lineAt(pos)),
                 QStringLiteral(
                     "%1 byte(s) (%2 line(s)) after the last save of %3, which ended uncleanly: the "
                     "save that end cut off before the chain had it, or bytes put there since; "
                     "nothing after them is covered by that chain")
                     .arg(bytes)
                     .arg(QByteArrayView(content).sliced(pos, bytes).count('\n'))
                     .arg(m_chains.value(before.chain)));
        else
            tell(pos, QStringLiteral("%1 byte(s) no save wrote: written outside the program").arg(bytes));
    };
    const size_t n = saves.size();
    qint64 pos = saves.front().offset == 0 ? 0 : -1;
    if (pos < 0) {
        problem(name, QStringLiteral("its first save the chains hold begins at byte %1: what comes before is "
                                     "covered by none")
                          .arg(saves.front().offset));
        pos = saves.front().offset;
    }
    constexpr size_t Ahead = 64; // saves or lines looked ahead to find the file again
    size_t e = 0;
    while (e < n) {
        if (pos + saves[e].length > content.size() && !matchAt(e, pos)) {
            qint64 missing = pos - content.size();
            for (size_t k = e; k < n; ++k)
                missing += saves[k].length;
            tell(pos, QStringLiteral("cut short: the saves from %1 on are missing (%2 bytes)")
                          .arg(timeText(saves[e].ms))
                          .arg(missing));
            break;
        }
        if (matchAt(e, pos)) {
            pos += saves[e].length;
            ++e;
            continue;
        }
        // Bytes between two saves that no chain holds: the next save stands after them.
        if (e > 0) {
            const qint64 gap = saves[e].offset - (saves[e - 1].offset + saves[e - 1].length);
            if (gap > 0 && matchAt(e, pos + gap)) {
                uncovered(pos, gap, saves[e - 1]);
                pos += gap;
                continue;
            }
        }
        if (e + 1 < n && matchAt(e + 1, pos) && matchAt(e, pos + saves[e + 1].length)) {
            tell(pos, QStringLiteral("lines moved: the save of %1 stands before the one of %2")
                          .arg(timeText(saves[e + 1].ms), timeText(saves[e].ms)));
            pos += saves[e].length + saves[e + 1].length;
            e += 2;
            continue;
        }
        size_t found = 0;
        for (size_t j = e + 1; j < std::min(n, e + 1 + Ahead) && !found; ++j)
            if (matchAt(j, pos))
                found = j;
        qint64 inserted = -1, after = pos;
        for (qint64 k = 1; k <= qint64(Ahead) && inserted < 0; ++k) {
            after = linesOn(after, 1);
            if (after < 0)
                break;
            if (matchAt(e, after))
                inserted = k;
        }
        if (found && (inserted < 0 || qint64(found - e) <= inserted)) {
            qint64 lines = 0;
            for (size_t k = e; k < found; ++k)
                lines += saves[k].lines;
            tell(pos,
                 QStringLiteral("%1 line(s) removed here (saved %2)").arg(lines).arg(timeText(saves[e].ms)));
            e = found;
            continue;
        }
        if (inserted > 0) {
            tell(pos, QStringLiteral("%1 line(s) put in here that no save wrote").arg(inserted));
            pos = after;
            continue;
        }
        tell(pos, QStringLiteral("changed (saved %1)").arg(timeText(saves[e].ms)));
        const qint64 next = linesOn(pos, std::max<qint64>(1, saves[e].lines));
        pos = next < 0 ? content.size() : next;
        ++e;
    }
    if (e >= n && pos < content.size())
        uncovered(pos, content.size() - pos, saves[n - 1]);
    if (told > MostPerFile)
        problem(name, QStringLiteral("and %1 more").arg(told - MostPerFile));
}

} // namespace

VerifyReport verifyFolder(const QString& folder, const std::optional<QByteArray>& publicKey)
{
    VerifyReport report;
    Verifier(folder, publicKey, report).run();
    return report;
}

} // namespace ambrel

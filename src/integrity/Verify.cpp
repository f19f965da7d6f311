#include "Verify.h"

#include "Chain.h"
#include "base/OutputFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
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
    QString chain;
    qint64 seq = 0, ms = 0;
    qint64 offset = 0, length = 0, lines = 0;
    QByteArray sha; // 32 bytes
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
        QByteArray held;
        for (;;) {
            const QByteArray block = f.read(1 << 20);
            if (block.isEmpty())
                break;
            m_report.bytes += block.size();
            held += block;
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
            held.remove(0, from);
            if (held.size() > MaxChainLine) {
                problem(at(name, s.lineNo + 1), QStringLiteral("damaged: a line longer than any of a chain"));
                return;
            }
        }
        if (!held.isEmpty())
            note(at(name, s.lineNo + 1), QStringLiteral("its last line is cut: the program was killed or the "
                                                        "power cut while it wrote it"));
        finish(s);
    }

    struct ChainState {
        QString name;
        qint64 lineNo = 0;
        bool header = false;
        QByteArray link, key;
        qint64 seq = 0, lastMs = 0, lastSigned = 0, breaks = 0;
        bool ended = false, signedAny = false;
        QString lastFile; // where its last save is in m_saves
        size_t lastIndex = 0;
    };

    // False when the chain cannot be read on.
    bool line(ChainState& s, const QByteArray& text)
    {
        ++s.lineNo;
        const QList<QByteArray> fields = text.split('\t');
        const qsizetype lastTab = text.lastIndexOf('\t');
        if (!s.header) {
            if (fields.size() != 7 || fields[0] != ChainMagic) {
                problem(at(s.name, 1), QStringLiteral("not a chain of this program"));
                return false;
            }
            s.header = true;
            s.link = QByteArray::fromHex(fields[6]);
            if (chainLink({}, text.first(lastTab)) != s.link)
                problem(at(s.name, 1), QStringLiteral("its first line was changed"));
            s.key = fields[5] == "-" ? QByteArray() : QByteArray::fromHex(fields[5]);
            if (m_key && s.key != *m_key) {
                problem(s.name, s.key.isEmpty()
                                    ? QStringLiteral("not signed, so not by the key given")
                                    : QStringLiteral("signed with another key than the one given"));
                s.key = *m_key;
            }
            return true;
        }
        if (fields.size() != 10) {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            ++s.breaks;
            return true;
        }
        bool ok = true, each = true;
        const qint64 seq = fields[0].toLongLong(&each);
        ok = ok && each;
        const qint64 ms = fields[2].toLongLong(&each);
        ok = ok && each;
        const QByteArray stored = QByteArray::fromHex(fields[8]);
        // The text up to the link: the first eight fields.
        qsizetype cut = 0;
        for (int i = 0; i < 8; ++i)
            cut = text.indexOf('\t', cut) + 1;
        const QByteArray linked = text.first(cut - 1);
        if (!ok || stored.size() != 32) {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            ++s.breaks;
            return true;
        }
        if (chainLink(s.link, linked) != stored) {
            QString text =
                QStringLiteral("the chain breaks here: a line of it was changed, left out or put in");
            if (seq != s.seq + 1)
                text += QStringLiteral(" (its saves go from %1 to %2)").arg(s.seq).arg(seq);
            problem(at(s.name, s.lineNo), text);
            ++s.breaks;
        }
        s.link = stored;
        s.seq = seq;
        s.lastMs = ms;
        if (fields[9] != "-") {
            const QByteArray signature = QByteArray::fromHex(fields[9]);
            if (s.key.isEmpty())
                problem(at(s.name, s.lineNo), QStringLiteral("signed, but the chain names no key"));
            else if (!signatureHolds(s.key, stored, signature))
                problem(
                    at(s.name, s.lineNo),
                    QStringLiteral("the signature does not hold: the chain was built anew without the key"));
            else
                s.lastSigned = seq;
            s.signedAny = true;
        }
        if (fields[1] == "E") {
            s.ended = true;
            return true;
        }
        if (fields[1] != "W") {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            return true;
        }
        const QString file = QString::fromUtf8(fields[3]);
        Save save;
        save.chain = s.name;
        save.seq = seq;
        save.ms = ms;
        save.offset = fields[4].toLongLong(&each);
        ok = each && save.offset >= 0;
        save.length = fields[5].toLongLong(&each);
        ok = ok && each && save.length > 0;
        save.lines = fields[6].toLongLong(&each);
        ok = ok && each && save.lines >= 0;
        save.sha = QByteArray::fromHex(fields[7]);
        if (!plainName(file)) {
            problem(at(s.name, s.lineNo), QStringLiteral("names a file outside the folder: not read"));
            return true;
        }
        if (!ok || save.sha.size() != 32) {
            problem(at(s.name, s.lineNo), QStringLiteral("damaged: not a line of a chain"));
            return true;
        }
        m_saves[file].push_back(std::move(save));
        s.lastFile = file;
        s.lastIndex = m_saves[file].size() - 1;
        return true;
    }

    void finish(const ChainState& s)
    {
        if (!s.header) {
            problem(s.name, QStringLiteral("empty: not a chain"));
            return;
        }
        if (!s.ended && !s.lastFile.isEmpty())
            m_saves[s.lastFile][s.lastIndex].lastBeforeUncleanEnd = true;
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
};

void Verifier::checkFile(const QString& name, std::vector<Save>& all)
{
    ++m_report.files;
    // A save at offset 0 begins the file anew (a report written whole again):
    // the file is what the saves from the last such one on made it.
    std::stable_sort(all.begin(), all.end(), [](const Save& a, const Save& b) { return a.ms < b.ms; });
    size_t from = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].offset == 0)
            from = i;
    std::vector<Save> saves(all.begin() + qsizetype(from), all.end());
    std::stable_sort(saves.begin(), saves.end(),
                     [](const Save& a, const Save& b) { return a.offset < b.offset; });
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
                    sha256(f.read(saves.front().length)) == saves.front().sha) {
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
    // Most files are whole: read once, each save's bytes hashed as they pass.
    qint64 pos = 0;
    bool whole = saves.front().offset == 0;
    for (const Save& s : saves) {
        if (s.offset != pos || s.offset + s.length > size) {
            whole = false;
            break;
        }
        const QByteArray bytes = f.read(s.length);
        m_report.bytes += bytes.size();
        pos += bytes.size();
        if (sha256(bytes) != s.sha) {
            whole = false;
            break;
        }
    }
    if (whole && pos == size)
        return;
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
               sha256(QByteArrayView(content).sliced(pos, saves[e].length)) == saves[e].sha;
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
                     .arg(before.chain));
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

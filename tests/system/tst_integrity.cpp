#include "MqttBroker.h"
#include "TestFiles.h"
#include "audit/AuditOutput.h"
#include "integrity/Chain.h"
#include "integrity/Verify.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"
#include "lot/LotJournal.h"
#include "platform/OutputFiles.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <climits>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sys/stat.h>

using namespace ambrel;

namespace {

// The first finding that is a problem at `where` (a prefix: "log.csv:5",
// "chain-") holding `text`.
const VerifyFinding* problemAt(const VerifyReport& r, const QString& where, const QString& text)
{
    for (const VerifyFinding& f : r.findings)
        if (f.problem && f.where.startsWith(where) && f.text.contains(text))
            return &f;
    return nullptr;
}

QString describe(const VerifyReport& r)
{
    QStringList out;
    for (const VerifyFinding& f : r.findings)
        out << QStringLiteral("%1 %2: %3").arg(f.problem ? "PROBLEM" : "note", f.where, f.text);
    return out.join(u'\n');
}

QStringList fileLines(const QString& name)
{
    QStringList lines = QString::fromUtf8(testfiles::content(name)).split(QStringLiteral("\r\n"));
    lines.removeLast();
    return lines;
}

void writeLines(const QString& name, const QStringList& lines)
{
    QVERIFY(
        testfiles::writeFile(name, (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8()));
}

} // namespace

// The chain over the record files, and --verify, against a folder written
// by the real writers and then tampered with as someone at the line PC could.
class TestIntegrity : public QObject {
    Q_OBJECT
    QTemporaryDir m_keys;
    SigningKey m_key;
    QTemporaryDir m_base;  // three signed runs of F1, one after the other
    QTemporaryDir m_other; // one of F2
    // Two runs of F1 that published their chain heads to this broker.
    QTemporaryDir m_published;
    std::unique_ptr<MqttBroker> m_broker;

    // A log of 13 rows in saves of one row (lines 2 to 8, 12 to 14) and one
    // of three (lines 9 to 11), a file appended to in three saves, and a
    // report written whole; signed.
    void writeFolder(const QString& folder)
    {
        ChainWriter chain(folder, QStringLiteral("F1"), m_key);
        LogFileWriter writer;
        writer.setWitness(&chain);
        LogModel model;
        qint64 ms = 1765866506000;
        auto row = [&](int n) {
            DeviceStatus s;
            s.ContainerNumber = n;
            s.Weight = 500 + n;
            s.WeightLimit = 505;
            model.append(makeLogRow(s, ms += 100, false));
        };
        for (int n = 1; n <= 13; ++n) {
            row(n);
            if (n < 8 || n == 10 || n > 10)
                writer.save(folder, QStringLiteral("log"), model);
        }
        const QString lots = QDir(folder).filePath(QStringLiteral("lots.csv"));
        qint64 size = 0;
        for (const char* line : {"LOT ID,VERDICT\r\n", "F1/lot/1,PASS\r\n", "F1/lot/2,FAIL\r\n"}) {
            bool created = false;
            const int fd = openOutputFile(lots, true, created);
            QCOMPARE(writeAll(fd, line), 0);
            ::close(fd);
            chain.wrote(lots, size, line, WriteWitness::Kind::Record);
            size += qsizetype(std::strlen(line));
        }
        const QString report = QDir(folder).filePath(QStringLiteral("report.pdf"));
        replaceFileWhole(report, "%PDF-1.4 a report of 40 packages, mean 1000.00 g\n");
        chain.replaced(report, testfiles::content(report));
        chain.end();
    }

    static QString chainIn(const QString& folder)
    {
        return QDir(folder).filePath(QDir(folder).entryList({"*.chain"}).value(0));
    }

    // The chain written anew over the files as they are now, as someone
    // without the key could: every link right, signed with another key or
    // not at all.
    static void rebuildChain(const QString& folder, const std::optional<SigningKey>& otherKey)
    {
        const QString old = chainIn(folder);
        QStringList lines = QString::fromUtf8(testfiles::content(old)).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY(QFile::remove(old));
        ChainWriter chain(folder, QStringLiteral("F1"), otherKey);
        for (const QString& l : lines.mid(1)) {
            const QStringList f = l.split(u'\t');
            if (f.value(1) != u"W" && f.value(1) != u"A" && f.value(1) != u"R")
                continue;
            QFile file(QDir(folder).filePath(f[3]));
            QVERIFY(file.open(QIODevice::ReadOnly));
            file.seek(f[4].toLongLong());
            const QByteArray bytes = file.read(f[5].toLongLong());
            if (f[1] == u"R")
                chain.replaced(file.fileName(), bytes);
            else
                chain.wrote(file.fileName(), f[4].toLongLong(), bytes,
                            f[1] == u"W" ? WriteWitness::Kind::Rows : WriteWitness::Kind::Record);
        }
        chain.end();
    }

private slots:
    void initTestCase()
    {
        m_key = newSigningKey();
        writeSigningKey(m_keys.filePath("key"), m_key);
        for (int run = 0; run < 3; ++run)
            recordRun(m_base.path(), "F1", 2);
        recordRun(m_other.path(), "F2", 2);
        m_broker = std::make_unique<MqttBroker>(m_published.filePath("broker"));
        QVERIFY(m_broker->start());
        QVERIFY(QDir().mkpath(m_published.filePath("out")));
        for (int run = 0; run < 2; ++run)
            recordRun(m_published.filePath("out"), "F1", 1, {"--mqtt", brokerUrl()});
        const VerifyReport base = verifyFolder(m_base.path(), m_key.publicKey);
        QVERIFY2(base.intact() && base.verdict().startsWith("intact: 3 chain(s)"),
                 qPrintable(describe(base)));
    }

    void tamperingIsNamed_data()
    {
        QTest::addColumn<QString>("tampering");
        QTest::addColumn<QString>("where"); // empty: intact
        QTest::addColumn<QString>("text");
        QTest::newRow("untouched") << "none"
                                   << ""
                                   << "";
        QTest::newRow("a byte changed") << "change 5"
                                        << "log.csv:5"
                                        << "changed";
        QTest::newRow("a byte changed in a save of three rows") << "change 10"
                                                                << "log.csv:9"
                                                                << "changed";
        QTest::newRow("a line removed") << "remove 7"
                                        << "log.csv:7"
                                        << "1 line(s) removed";
        QTest::newRow("a line put in") << "insert 5"
                                       << "log.csv:5"
                                       << "1 line(s) put in";
        QTest::newRow("two lines swapped") << "swap 6"
                                           << "log.csv:6"
                                           << "lines moved";
        QTest::newRow("cut short") << "truncate"
                                   << "log.csv:14"
                                   << "cut short";
        QTest::newRow("appended outside") << "append"
                                          << "log.csv:15"
                                          << "no save wrote";
        QTest::newRow("a file removed") << "remove lots"
                                        << "lots.csv"
                                        << "missing: removed or renamed";
        QTest::newRow("a file renamed") << "rename lots"
                                        << "lots.csv"
                                        << "renamed to \"lots-old.csv\"";
        QTest::newRow("a report edited") << "edit report"
                                         << "report.pdf:1"
                                         << "changed";
        QTest::newRow("a line of the chain edited") << "edit chain"
                                                    << "chain-"
                                                    << "the chain breaks here";
        QTest::newRow("the chain rebuilt unsigned") << "rebuild unsigned"
                                                    << "chain-"
                                                    << "not signed";
        QTest::newRow("the chain rebuilt with another key") << "rebuild other key"
                                                            << "chain-"
                                                            << "another key";
        QTest::newRow("a chain of huge lines") << "hostile long"
                                               << "evil.chain:1"
                                               << "longer than any";
        QTest::newRow("a chain naming a file outside") << "hostile path"
                                                       << "evil.chain:2"
                                                       << "names a file outside the folder";
        QTest::newRow("a chain of binary") << "hostile binary"
                                           << "evil.chain:1"
                                           << "not a chain";
    }
    void tamperingIsNamed()
    {
        QFETCH(QString, tampering);
        QFETCH(QString, where);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString folder = dir.path();
        writeFolder(folder);
        const QString log = dir.filePath("log.csv");
        QStringList lines = fileLines(log);
        QCOMPARE(lines.size(), 14);
        const QStringList op = tampering.split(u' ');
        const int n = op.value(1).toInt();
        if (op[0] == u"change" && n > 0) {
            lines[n - 1].replace(lines[n - 1].indexOf(u','), 1, u';');
            writeLines(log, lines);
        } else if (op[0] == u"remove" && n > 0) {
            lines.removeAt(n - 1);
            writeLines(log, lines);
        } else if (op[0] == u"insert") {
            lines.insert(n - 1, lines[n - 1] + u'0');
            writeLines(log, lines);
        } else if (op[0] == u"swap") {
            lines.swapItemsAt(n - 1, n);
            writeLines(log, lines);
        } else if (tampering == u"truncate") {
            QVERIFY(QFile::resize(log, QFileInfo(log).size() - 20));
        } else if (tampering == u"append") {
            writeLines(log, lines + QStringList{lines.last()});
        } else if (tampering == u"remove lots") {
            QVERIFY(QFile::remove(dir.filePath("lots.csv")));
        } else if (tampering == u"rename lots") {
            QVERIFY(QFile::rename(dir.filePath("lots.csv"), dir.filePath("lots-old.csv")));
        } else if (tampering == u"edit report") {
            QByteArray pdf = testfiles::content(dir.filePath("report.pdf"));
            pdf.replace("1000.00", "1000.50");
            QVERIFY(testfiles::writeFile(dir.filePath("report.pdf"), pdf));
        } else if (tampering == u"edit chain") {
            // The hash of the fourth save set to that of the changed line: the link gives it away.
            QByteArray chain = testfiles::content(chainIn(folder));
            QList<QByteArray> chainLines = chain.split('\n');
            QList<QByteArray> f = chainLines[4].split('\t');
            f[7] = QByteArray(64, 'a');
            chainLines[4] = f.join('\t');
            QVERIFY(testfiles::writeFile(chainIn(folder), chainLines.join('\n')));
        } else if (op[0] == u"rebuild") {
            lines[4].replace(lines[4].indexOf(u','), 1, u';');
            writeLines(log, lines);
            rebuildChain(folder, op[1] == u"unsigned" ? std::nullopt : std::optional(newSigningKey()));
        } else if (tampering == u"hostile long") {
            QVERIFY(testfiles::writeFile(dir.filePath("evil.chain"), QByteArray(100000, 'x') + '\n'));
        } else if (tampering == u"hostile path") {
            QByteArray header = testfiles::content(chainIn(folder)).split('\n').value(0);
            QVERIFY(testfiles::writeFile(dir.filePath("evil.chain"),
                                         header + "\n1\tW\t1\t../../etc/passwd\t0\t10\t1\t" +
                                             QByteArray(64, '0') + '\t' + QByteArray(64, '0') + "\t-\n"));
        } else if (tampering == u"hostile binary") {
            QByteArray junk(5000, '\0');
            for (qsizetype i = 0; i < junk.size(); ++i)
                junk[i] = char((i * 7919) % 251);
            QVERIFY(testfiles::writeFile(dir.filePath("evil.chain"), junk));
        }
        const VerifyReport report = verifyFolder(folder, m_key.publicKey);
        if (where.isEmpty()) {
            QVERIFY2(report.intact(), qPrintable(describe(report)));
            QCOMPARE(report.chains, 1);
            QCOMPARE(report.files, 3);
            return;
        }
        QVERIFY2(!report.intact(), qPrintable(describe(report)));
        QVERIFY2(problemAt(report, where, text), qPrintable(describe(report)));
    }

private:
    // A run of the real recorder on the simulator into `folder`, signed,
    // until lots.csv holds `lots` rows; then ended as a service is.
    void recordRun(const QString& folder, const QString& machine, int lots, const QStringList& more = {})
    {
        QTemporaryDir line;
        const QString port = line.filePath("port");
        QProcess sim, recorder;
        auto stopSim = qScopeGuard([&] {
            sim.kill();
            sim.waitForFinished();
        });
        startLine(sim, port);
        recorder.setStandardOutputFile(line.filePath("events.txt"));
        recorder.start(
            QStringLiteral(AMBREL_LOGGER),
            QStringList{
                "--record",   "--port",    port,        "--out",     folder,          "--every",
                "1",          "--machine", machine,     "--nominal", "1000",          "--lot-size",
                "3",          "--shifts",  "00:00 Day", "--audit",   "--signing-key", m_keys.filePath("key"),
                "--operator", "QA test"} +
                more);
        QVERIFY(recorder.waitForStarted());
        const QString lotsFile = QDir(folder).filePath("lots.csv");
        const qsizetype before = std::max<qsizetype>(1, testfiles::lines(lotsFile).size());
        auto setAside = [&] { return QDir(folder).entryList({"lots-until-*.csv"}).size(); };
        const qsizetype asideBefore = setAside();
        // Counted from its header again when the run set lots.csv aside.
        QTRY_VERIFY2_WITH_TIMEOUT(testfiles::lines(lotsFile).size() >=
                                      (setAside() > asideBefore ? 1 : before) + lots,
                                  "lots.csv to hold the run's lots", 30000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY2(recorder.waitForFinished(30000), "the recorder to end");
        QCOMPARE(recorder.exitCode(), 0);
    }

    static void copyFolder(const QString& from, const QString& to)
    {
        for (const QString& n : QDir(from).entryList(QDir::Files))
            QVERIFY(QFile::copy(QDir(from).filePath(n), QDir(to).filePath(n)));
    }

    // A filling line on a pseudo-terminal at `port`, until the process goes.
    static void startLine(QProcess& sim, const QString& port)
    {
        sim.start(QStringLiteral(AMBREL_SIM), {"--link", port, "--self-check", "0", "--rate", "400",
                                               "--speed", "20", "--cycle", "100000"});
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY2(QFile::exists(port), "the simulator's port");
    }

    // The lock of the port a recorder that strace killed left behind: the
    // lock folder is sticky, and another account could not remove it.
    static void removeLockOf(const QString& port)
    {
        const QString device = QFile::symLinkTarget(port);
        if (device.startsWith("/dev/pts/"))
            QFile::remove(QStringLiteral("/run/lock/LCK..") + device.mid(5).replace(u'/', u'_'));
    }

    // A recorder run with `args` until `until` holds, then killed with SIGKILL.
    static void recordUntilKilled(const QStringList& args, const std::function<bool()>& until,
                                  const char* what)
    {
        QProcess recorder;
        recorder.start(QStringLiteral(AMBREL_LOGGER), args);
        QVERIFY(recorder.waitForStarted());
        QTRY_VERIFY2_WITH_TIMEOUT(until(), what, 30000);
        QVERIFY(testfiles::killHard(recorder));
    }

    // The recorder of machine F1 on `port`, every row saved, the audit on and signed.
    QStringList signedRecorder(const QString& port, const QString& out, const QStringList& more) const
    {
        return QStringList{"--record",
                           "--port",
                           port,
                           "--out",
                           out,
                           "--every",
                           "1",
                           "--machine",
                           "F1",
                           "--audit",
                           "--signing-key",
                           m_keys.filePath("key")} +
               more;
    }

    QString brokerUrl() const { return QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(m_broker->port()); }

    static QStringList linesBeginning(const QString& file, const char* start)
    {
        QStringList out;
        for (const QString& l : testfiles::lines(file))
            if (l.startsWith(QLatin1String(start)))
                out << l;
        return out;
    }

    // The folder's chains, oldest first.
    static QStringList chains(const QString& folder)
    {
        return QDir(folder).entryList({"chain-*.chain"}, QDir::Files, QDir::Name);
    }

    static QList<QList<QByteArray>> chainLines(const QString& chain)
    {
        QList<QList<QByteArray>> out;
        for (const QByteArray& l : testfiles::content(chain).split('\n'))
            if (!l.isEmpty())
                out << l.split('\t');
        return out;
    }

    // The chain's lines from `from` on written anew over the files as they
    // are now, as someone without the key could: every link right, nothing
    // signed, the closing line and every line after `last` left out.
    // (`laterMs` on each time the rebuilt lines say.)
    static void rebuildTail(const QString& folder, const QString& chain, int from, int last = INT_MAX,
                            qint64 laterMs = 0)
    {
        QList<QList<QByteArray>> lines = chainLines(chain);
        QByteArray link = QByteArray::fromHex(
            lines[from - 1][lines[from - 1].size() == 10 ? 8 : lines[from - 1].size() - 1]);
        QByteArray out;
        for (int i = 0; i < from; ++i)
            out += lines[i].join('\t') + '\n';
        for (int i = from; i < lines.size() && i <= last; ++i) {
            QList<QByteArray> f = lines[i];
            if (f[1] == "E")
                break;
            // A save's hash from the file as it is now (one the program removed since stays as it was).
            QFile file(QDir(folder).filePath(QString::fromUtf8(f[3])));
            if ((f[1] == "W" || f[1] == "A" || f[1] == "R") && file.open(QIODevice::ReadOnly)) {
                file.seek(f[4].toLongLong());
                const QByteArray bytes = file.read(f[5].toLongLong());
                f[7] = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
            }
            f[2] = QByteArray::number(f[2].toLongLong() + laterMs);
            const QByteArray covered = f.mid(0, 8).join('\t');
            link = chainLink(link, covered);
            f[8] = link.toHex();
            f[9] = "-";
            out += f.join('\t') + '\n';
        }
        QVERIFY(testfiles::writeFile(chain, out));
    }

    // The line of the chain that saved byte `at` of `file` last.
    static int saveOf(const QString& chain, const QByteArray& file, qint64 at)
    {
        const QList<QList<QByteArray>> lines = chainLines(chain);
        int found = -1;
        for (int i = 1; i < lines.size(); ++i)
            if (lines[i].size() == 10 && lines[i][3] == file && lines[i][4].toLongLong() <= at &&
                at < lines[i][4].toLongLong() + lines[i][5].toLongLong())
                found = i;
        return found;
    }

    static void replaceIn(const QString& name, const QByteArray& before, const QByteArray& after,
                          bool last = false)
    {
        QByteArray text = testfiles::content(name);
        const qsizetype at = last ? text.lastIndexOf(before) : text.indexOf(before);
        QVERIFY2(at >= 0, qPrintable(name));
        text.replace(at, before.size(), after);
        QVERIFY(testfiles::writeFile(name, text));
    }

    // Every file the chain saved after its line `kept`, cut back to what it
    // was then (a report made after it removed), and the chain to that line.
    static void cutBack(const QString& folder, const QString& chain, int kept)
    {
        const QList<QList<QByteArray>> lines = chainLines(chain);
        std::map<QString, qint64> cutAt;
        for (int i = kept + 1; i < lines.size(); ++i) {
            const QList<QByteArray>& f = lines[i];
            if (f[1] != "W" && f[1] != "A" && f[1] != "R")
                continue;
            const QString name = QDir(folder).filePath(QString::fromUtf8(f[3]));
            const qint64 offset = f[1] == "R" ? 0 : f[4].toLongLong();
            if (!cutAt.count(name) || offset < cutAt[name])
                cutAt[name] = offset;
        }
        for (const auto& [name, offset] : cutAt)
            if (QFile::exists(name)) // not one the program removed since
                QVERIFY(offset == 0 ? QFile::remove(name) : QFile::resize(name, offset));
        QByteArray out;
        for (int i = 0; i <= kept; ++i)
            out += lines[i].join('\t') + '\n';
        QVERIFY(testfiles::writeFile(chain, out));
    }

private slots:
    void theRecordsHoldAgainstAnInsider_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<QString>("where"); // empty: intact, vouched for only up to the last signature
        QTest::addColumn<QString>("text");
        const QString unsignedTail = "not signed, which no end of the program leaves";
        QTest::newRow("a lot's verdict changed, the chain rebuilt from there unsigned")
            << "lot verdict"
            << "chain-" << unsignedTail;
        QTest::newRow("an early weight changed, the chain rebuilt from there unsigned")
            << "early weight"
            << "chain-" << unsignedTail;
        QTest::newRow("the last save changed and everything after it cut: not detectable") << "last save"
                                                                                           << ""
                                                                                           << "";
        QTest::newRow("lots.csv removed, and made again by the next run") << "remove lots.csv"
                                                                          << "lots.csv"
                                                                          << "begun anew";
        QTest::newRow("shifts.csv removed, and made again by the next run") << "remove shifts.csv"
                                                                            << "shifts.csv"
                                                                            << "begun anew";
        QTest::newRow("lots.csv's header and a verdict edited, set aside by the next run") << "edit header"
                                                                                           << "lots-until-"
                                                                                           << "changed";
        QTest::newRow("the middle run removed") << "remove run 2"
                                                << "chain-"
                                                << "which is not in the folder";
        QTest::newRow("the first run's log and chain cut back together") << "cut run 1"
                                                                         << "chain-"
                                                                         << "no longer holds";
        QTest::newRow("a link to /dev/zero planted as a chain") << "plant link"
                                                                << "chain-planted.chain"
                                                                << "not a regular file";
        QTest::newRow("a FIFO planted as a chain") << "plant fifo"
                                                   << "chain-planted.chain"
                                                   << "not a regular file";
        QTest::newRow("another machine's run copied in") << "copy F2"
                                                         << "lots.csv"
                                                         << "";
        QTest::newRow("a chain naming 60000 files") << "many files"
                                                    << "chain-"
                                                    << "not signed";
        QTest::newRow("a chain of huge saves over a file of newlines") << "huge saves"
                                                                       << "newlines.csv"
                                                                       << "";
    }
    void theRecordsHoldAgainstAnInsider()
    {
        QFETCH(QString, attack);
        QFETCH(QString, where);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString folder = dir.path();
        // One run of its own where a whole run is cut back: the earlier runs' reports stay owed.
        const bool oneRun = attack == u"last save";
        copyFolder(oneRun ? m_other.path() : m_base.path(), folder);
        const QStringList runs = chains(folder);
        QCOMPARE(runs.size(), oneRun ? 1 : 3);
        const QString last = QDir(folder).filePath(runs.last());
        const QString lots = QDir(folder).filePath("lots.csv");
        auto logsOf = [&](const QString& chain) {
            QStringList out;
            for (const auto& f : chainLines(QDir(folder).filePath(chain)))
                if (f.size() == 10 && f[1] == "W" && !out.contains(QString::fromUtf8(f[3])))
                    out << QString::fromUtf8(f[3]);
            return out;
        };
        if (attack == u"lot verdict") {
            QByteArray text = testfiles::content(lots);
            const qsizetype at = std::max(text.lastIndexOf(",PASS,"), text.lastIndexOf(",FAIL,"));
            QVERIFY(at > 0);
            text.replace(at, 6, text.mid(at, 6) == ",PASS," ? ",FAIL," : ",PASS,");
            QVERIFY(testfiles::writeFile(lots, text));
            rebuildTail(folder, last, saveOf(last, "lots.csv", at));
        } else if (attack == u"early weight") {
            const QString log = QDir(folder).filePath(logsOf(runs[2]).value(0));
            QByteArray text = testfiles::content(log);
            const qsizetype row = text.indexOf('\n', text.indexOf('\n', text.indexOf('\n') + 1) + 1) + 1;
            text[row + text.mid(row).indexOf(',') - 1] =
                text[row + text.mid(row).indexOf(',') - 1] == '9' ? '8' : '9';
            QVERIFY(testfiles::writeFile(log, text));
            rebuildTail(folder, last, saveOf(last, QFileInfo(log).fileName().toUtf8(), row));
        } else if (attack == u"last save") {
            // The last unsigned save of a log, its row changed, everything the run wrote after it cut.
            const QList<QList<QByteArray>> lines = chainLines(last);
            int line = lines.size() - 1;
            while (line > 0 && !(lines[line][1] == "W" && lines[line][9] == "-"))
                --line;
            QVERIFY(line > 0);
            cutBack(folder, last, line);
            const QString log = QDir(folder).filePath(QString::fromUtf8(lines[line][3]));
            QByteArray text = testfiles::content(log);
            const qsizetype at = text.lastIndexOf(',', text.size() - 3);
            text[at - 1] = text[at - 1] == '1' ? '2' : '1';
            QVERIFY(testfiles::writeFile(log, text));
            rebuildTail(folder, last, line, line);
        } else if (attack.startsWith(u"remove ") && attack.endsWith(u".csv")) {
            QVERIFY(QFile::remove(QDir(folder).filePath(attack.mid(7))));
            recordRun(folder, "F1", 1);
        } else if (attack == u"edit header") {
            replaceIn(lots, "LOT ID", "LOT-ID");
            replaceIn(lots, ",PASS,", ",FAIL,");
            recordRun(folder, "F1", 1);
            QVERIFY(!QDir(folder).entryList({"lots-until-*.csv"}).isEmpty());
            bool said = false;
            for (const QString& trail : QDir(folder).entryList({"audit-*.csv"}))
                for (const auto& r : testfiles::csvRecords(testfiles::content(QDir(folder).filePath(trail))))
                    said = said || (r.value("EVENT") == "file renamed" && r.value("OLD") == "lots.csv");
            QVERIFY2(said, "the rename is in the trail");
        } else if (attack == u"remove run 2") {
            // Its chain, trail, logs and reports, and its rows in lots.csv and shifts.csv.
            const QString chain = QDir(folder).filePath(runs[1]);
            std::map<QString, std::vector<std::pair<qint64, qint64>>> appended;
            for (const auto& f : chainLines(chain)) {
                if (f.size() != 10 || (f[1] != "W" && f[1] != "A" && f[1] != "R"))
                    continue;
                const QString name = QDir(folder).filePath(QString::fromUtf8(f[3]));
                if (name.endsWith("lots.csv") || name.endsWith("shifts.csv"))
                    appended[name].push_back({f[4].toLongLong(), f[5].toLongLong()});
                else
                    QFile::remove(name);
            }
            for (auto& [name, ranges] : appended) {
                QByteArray text = testfiles::content(name);
                std::sort(ranges.rbegin(), ranges.rend());
                for (const auto& [offset, length] : ranges)
                    text.remove(offset, length);
                QVERIFY(testfiles::writeFile(name, text));
            }
            QVERIFY(QFile::remove(chain));
        } else if (attack == u"cut run 1") {
            const QString chain = QDir(folder).filePath(runs[0]);
            const QString log = QDir(folder).filePath(logsOf(runs[0]).value(0));
            const QList<QList<QByteArray>> lines = chainLines(chain);
            int line = lines.size() / 2;
            while (lines[line][3] != QFileInfo(log).fileName().toUtf8())
                --line;
            // Only the log and the chain: the later runs' files stay as they are.
            QVERIFY(QFile::resize(log, lines[line][4].toLongLong() + lines[line][5].toLongLong()));
            QByteArray out;
            for (int i = 0; i <= line; ++i)
                out += lines[i].join('\t') + '\n';
            QVERIFY(testfiles::writeFile(chain, out));
        } else if (attack == u"plant link" || attack == u"plant fifo") {
            const QString planted = QDir(folder).filePath("chain-planted.chain");
            if (attack == u"plant link")
                QVERIFY(QFile::link("/dev/zero", planted));
            else
                QCOMPARE(::mkfifo(QFile::encodeName(planted).constData(), 0644), 0);
            recordRun(folder, "F1", 1);
        } else if (attack == u"copy F2") {
            for (const QString& n : QDir(m_other.path()).entryList(QDir::Files)) {
                QFile::remove(QDir(folder).filePath(n));
                QVERIFY(QFile::copy(QDir(m_other.path()).filePath(n), QDir(folder).filePath(n)));
            }
        } else if (attack == u"many files") {
            ChainWriter hostile(folder, QStringLiteral("F1"), std::nullopt);
            for (int i = 0; i < 60000; ++i)
                hostile.wrote(QDir(folder).filePath(QStringLiteral("f%1.csv").arg(i)), 0, "x\n",
                              WriteWitness::Kind::Rows);
        } else if (attack == u"huge saves") {
            const QString name = QDir(folder).filePath("newlines.csv");
            QVERIFY(testfiles::writeFile(name, QByteArray(40 << 20, '\n')));
            ChainWriter hostile(folder, QStringLiteral("F1"), std::nullopt);
            const QByteArray save(20 << 20, '\n');
            hostile.wrote(name, 0, "\n" + save.mid(1), WriteWitness::Kind::Rows);
            for (int i = 1; i < 20; ++i)
                hostile.wrote(name, qint64(i) * save.size(), save.left(save.size() - 1) + "x",
                              WriteWitness::Kind::Rows);
        }
        const VerifyReport report = verifyFolder(folder, m_key.publicKey);
        if (where.isEmpty()) {
            // What cannot be caught is not said to be intact: how far the signatures go is.
            QVERIFY2(report.intact(), qPrintable(describe(report)));
            QVERIFY2(report.verdict().startsWith("intact up to the last signed save"),
                     qPrintable(report.verdict()));
            return;
        }
        QVERIFY2(!report.intact(), qPrintable(describe(report)));
        QVERIFY2(problemAt(report, where, text), qPrintable(describe(report)));
        QVERIFY(report.verdict().startsWith("NOT INTACT"));
    }

    // What an unclean end leaves unsigned is a log's rows, at most 63 of them,
    // within a second of the last signature; an unsigned tail beyond that
    // was built anew without the key.
    void anUnsignedTailIsOnlyWhatAnEndLeaves_data()
    {
        QTest::addColumn<QString>("tail");
        QTest::addColumn<QString>("problem"); // empty: vouched for up to the last signature
        QTest::newRow("as the end left it") << "none"
                                            << "";
        QTest::newRow("66 saves rebuilt unsigned") << "long"
                                                   << "more than 63 in a row";
        QTest::newRow("the last save two seconds on") << "late"
                                                      << "a second or more after the last signed";
    }
    void anUnsignedTailIsOnlyWhatAnEndLeaves()
    {
        QFETCH(QString, tail);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        {
            // 130 saves of a row, quicker than a second: signed at the 1st, 65th and 129th.
            ChainWriter chain(dir.path(), QStringLiteral("F1"), m_key);
            LogFileWriter writer;
            writer.setWitness(&chain);
            LogModel model;
            for (int n = 1; n <= 130; ++n) {
                DeviceStatus s;
                s.ContainerNumber = n;
                s.Weight = 500 + n;
                model.append(makeLogRow(s, 1765866506000 + n * 100, false));
                writer.save(dir.path(), QStringLiteral("log"), model);
            }
        } // no closing line: an unclean end
        const QString chain = chainIn(dir.path());
        const QList<QList<QByteArray>> lines = chainLines(chain);
        QCOMPARE(lines.size(), 131);
        QVERIFY2(lines[129][9] != "-" && lines[130][9] == "-", "signed as the writer signs");
        if (tail == u"long")
            rebuildTail(dir.path(), chain, 65);
        else if (tail == u"late")
            rebuildTail(dir.path(), chain, 130, INT_MAX, 2000);
        const VerifyReport report = verifyFolder(dir.path(), m_key.publicKey);
        if (problem.isEmpty()) {
            QVERIFY2(report.intact(), qPrintable(describe(report)));
            QVERIFY2(report.verdict().startsWith("intact up to the last signed save") &&
                         report.verdict().contains("to save 129"),
                     qPrintable(report.verdict()));
            return;
        }
        QVERIFY2(problemAt(report, "chain-", problem), qPrintable(describe(report)));
    }

    // A record counts as written (the chain is told of it) only once it is
    // on the disk: every write to a record file, lines and reports alike, is
    // followed by a sync of that file before the next line of the chain. A
    // kill cannot tell a synced page from one in the cache; the system calls
    // strace sees can.
    void everyRecordIsOnTheDiskBeforeItCounts()
    {
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace is not installed");
        QTemporaryDir dir;
        const QString port = dir.filePath("port"), out = dir.filePath("out"), trace = dir.filePath("trace");
        QVERIFY(QDir().mkpath(out));
        QProcess sim, recorder;
        startLine(sim, port);
        recorder.start("strace", QStringList{"-f", "-qq", "-y", "-o", trace, "-e",
                                             "trace=write,pwrite64,writev,fsync,fdatasync", AMBREL_LOGGER} +
                                     signedRecorder(port, out,
                                                    {"--nominal", "1000", "--lot-size", "3", "--shifts",
                                                     "00:00 Day", "--mqtt", "mqtt://127.0.0.1:1/plant"}));
        QVERIFY(recorder.waitForStarted());
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(QDir(out).filePath("lots.csv")).size() > 0 &&
                                      QFileInfo(QDir(out).filePath("mqtt-queue-F1.txt")).size() > 0,
                                  "a lot closed and records queued", 60000);
        // The recorder itself ends as at a shutdown; strace follows it out.
        const QByteArray children =
            testfiles::content(QStringLiteral("/proc/%1/task/%1/children").arg(recorder.processId()));
        QVERIFY2(!children.trimmed().isEmpty(), "the recorder under strace");
        QCOMPARE(::kill(pid_t(children.trimmed().split(' ').first().toLongLong()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(30000));
        sim.kill();
        sim.waitForFinished();
        QVERIFY(QFileInfo(QDir(out).filePath("shifts.csv")).size() > 0);
        // "123 write(7</tmp/x/out/lots.csv>, ..." : the call and the file.
        static const QRegularExpression call(
            QStringLiteral("^\\d+ +(write|pwrite64|writev|fsync|fdatasync)\\(\\d+<([^>]*)>(, \"(.?)\")?"));
        QStringList unsynced; // written since the last chain line, not yet synced
        QSet<QString> written;
        int chainLines = 0;
        for (const QString& line : testfiles::lines(trace)) {
            const QRegularExpressionMatch m = call.match(line);
            if (!m.hasMatch() || !m.captured(2).startsWith(out + u'/'))
                continue;
            const QString file = m.captured(2), what = m.captured(1);
            if (what == u"fsync" || what == u"fdatasync") {
                unsynced.removeAll(file);
            } else if (file.endsWith(".chain")) {
                QVERIFY2(unsynced.isEmpty(),
                         qPrintable("counted before it was on the disk: " + unsynced.join(", ")));
                ++chainLines;
            } else if (!(what == u"pwrite64" &&
                         m.captured(4).size() == 1)) { // a queue's delivery mark is no record
                unsynced << file;
                written << QFileInfo(file).fileName();
            }
        }
        QVERIFY2(chainLines > 20, qPrintable(QString::number(chainLines)));
        // Each kind of record file was seen: the log, the lots, the journal,
        // the lot report (put whole), the queue, the trail and the shifts.
        const QString names = QStringList(written.values()).join(u' ');
        for (const char* kind :
             {"^\\d{4}-.*\\.csv$", "^lots\\.csv$", "^lots-under-way-F1\\.txt$", "^lot-.*\\.pdf\\.new$",
              "^mqtt-queue-F1\\.txt$", "^audit-", "^shifts\\.csv$"})
            QVERIFY2(
                std::any_of(written.begin(), written.end(),
                            [&](const QString& n) { return QRegularExpression(kind).match(n).hasMatch(); }),
                qPrintable(QStringLiteral("%1 among %2").arg(kind, names)));
    }

    // Killed at each of its first writes in turn, the recorder leaves a
    // folder that verifies up to an unclean end: never a false alarm.
    void aKillAtEachWriteIsNoAlarm()
    {
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace is not installed");
        QTemporaryDir dir;
        constexpr int Writes = 60, AtOnce = 3;
        int verified = 0;
        for (int first = 1; first <= Writes; first += AtOnce) {
            std::vector<std::unique_ptr<QProcess>> sims, recorders;
            for (int write = first; write < first + AtOnce; ++write) {
                const QString port = dir.filePath(QStringLiteral("port%1").arg(write));
                QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("out%1").arg(write))));
                sims.push_back(std::make_unique<QProcess>());
                sims.back()->start(QStringLiteral(AMBREL_SIM), {"--link", port, "--self-check", "0", "--rate",
                                                                "400", "--speed", "20", "--cycle", "100000"});
                QVERIFY(sims.back()->waitForStarted());
            }
            for (int write = first; write < first + AtOnce; ++write) {
                const QString port = dir.filePath(QStringLiteral("port%1").arg(write));
                QTRY_VERIFY2(QFile::exists(port), "the simulator's port");
                recorders.push_back(std::make_unique<QProcess>());
                recorders.back()->start(
                    "strace", {"-f",
                               "-qq",
                               "-o",
                               "/dev/null",
                               "-e",
                               "trace=write,pwrite64,writev",
                               "-e",
                               QStringLiteral("inject=write,pwrite64,writev:signal=KILL:when=%1").arg(write),
                               AMBREL_LOGGER,
                               "--record",
                               "--port",
                               port,
                               "--out",
                               dir.filePath(QStringLiteral("out%1").arg(write)),
                               "--every",
                               "1",
                               "--machine",
                               "F1",
                               "--nominal",
                               "1000",
                               "--lot-size",
                               "3",
                               "--audit",
                               "--signing-key",
                               m_keys.filePath("key"),
                               "--for",
                               "20s"});
                QVERIFY(recorders.back()->waitForStarted());
            }
            for (int write = first; write < first + AtOnce; ++write) {
                QProcess& recorder = *recorders[size_t(write - first)];
                // Under strace on a loaded machine the run may take far longer than its 20 s.
                QVERIFY2(recorder.waitForFinished(240000),
                         "the recorder to be killed, or to end after its 20 s");
                const QString port = dir.filePath(QStringLiteral("port%1").arg(write));
                removeLockOf(port);
                sims[size_t(write - first)]->kill();
                sims[size_t(write - first)]->waitForFinished();
                const QString out = dir.filePath(QStringLiteral("out%1").arg(write));
                if (chains(out).isEmpty())
                    continue; // killed before the audit began: nothing recorded
                const VerifyReport report = verifyFolder(out, m_key.publicKey);
                QVERIFY2(report.intact(),
                         qPrintable(QStringLiteral("killed at write %1:\n").arg(write) + describe(report)));
                ++verified;
            }
        }
        qInfo("%d of %d kill points left a chain, each verified", verified, Writes);
        QVERIFY2(verified > Writes / 2, qPrintable(QString::number(verified)));
    }

    // The newest run removed whole, or cut back with its files, leaves a
    // folder that looks like a run that ended there: the chain head the
    // broker keeps says otherwise.
    void theBrokersCopyFindsTheNewestRunGone_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("untouched") << "none" << 0 << "intact: 2 chain(s)";
        QTest::newRow("the newest run removed")
            << "remove" << 1 << "which is not in the folder: its run was removed";
        QTest::newRow("the newest run cut back with its files")
            << "cut" << 1 << "which it no longer holds as it was";
    }
    void theBrokersCopyFindsTheNewestRunGone()
    {
        QFETCH(QString, attack);
        QFETCH(int, code);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString folder = dir.path(), url = brokerUrl();
        copyFolder(m_published.filePath("out"), folder);
        const QStringList runs = chains(folder);
        QCOMPARE(runs.size(), 2);
        const QString last = QDir(folder).filePath(runs[1]);
        if (attack == u"remove") {
            for (const auto& f : chainLines(last))
                if (f.size() == 10 && (f[1] == "W" || f[1] == "R") && !f[3].startsWith("shift-"))
                    QFile::remove(QDir(folder).filePath(QString::fromUtf8(f[3])));
            QVERIFY(QFile::remove(last));
            QVERIFY(QFile::remove(QDir(folder).filePath("audit-" + runs[1].mid(6).chopped(6) + ".csv")));
        } else if (attack == u"cut") {
            cutBack(folder, last, int(chainLines(last).size()) / 2);
        }
        if (attack != u"none") {
            // The folder alone cannot tell.
            const VerifyReport alone = verifyFolder(folder, m_key.publicKey);
            QVERIFY2(!problemAt(alone, "", "which is not in the folder") &&
                         !problemAt(alone, "", "no longer holds"),
                     qPrintable(describe(alone)));
        }
        QProcess cli;
        cli.start(QStringLiteral(AMBREL_LOGGER),
                  {"--verify", folder, "--public-key", QString::fromLatin1(m_key.publicKey.toHex()),
                   "--broker", url});
        QVERIFY(cli.waitForFinished(30000));
        const QByteArray said = cli.readAllStandardOutput() + cli.readAllStandardError();
        QVERIFY2(said.contains("the broker keeps 1 chain head(s)"), said.constData());
        QVERIFY2(said.contains(says.toUtf8()), said.constData());
        QCOMPARE(cli.exitCode(), code);
    }

    // The journal of the lot under way edited between a kill and the next
    // start: the next run does not make a lot of it, says so in its events
    // and its trail, and sets it aside, where --verify names the change.
    void anEditedJournalIsRefused()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath("out"), port = dir.filePath("port");
        QVERIFY(QDir().mkpath(out));
        QProcess sim;
        auto stopSim = qScopeGuard([&] {
            sim.kill();
            sim.waitForFinished();
        });
        startLine(sim, port);
        const QStringList args = signedRecorder(port, out, {"--nominal", "1000", "--lot-size", "1000"});
        const QString journal = LotJournal::fileName(out, "F1");
        auto fillLines = [&] { return linesBeginning(journal, "fill "); };
        recordUntilKilled(
            args, [&] { return fillLines().size() >= 4; }, "four fills in the journal");
        // The second fill's settled net, as someone at the line PC could.
        QByteArray text = testfiles::content(journal);
        const QString second = fillLines()[1];
        QStringList fields = second.split(u' ');
        fields[9] = "960";
        text.replace(second.toUtf8(), fields.join(u' ').toUtf8());
        QVERIFY(testfiles::writeFile(journal, text));
        QProcess recorder;
        recorder.start(QStringLiteral(AMBREL_LOGGER), args + QStringList{"--for", "2s"});
        QVERIFY2(recorder.waitForFinished(30000), "the second run to end");
        const QByteArray said = recorder.readAllStandardOutput() + recorder.readAllStandardError();
        QVERIFY2(said.contains("does not hold what was written to it"), said.constData());
        QVERIFY(!testfiles::content(journal).contains(" 960 "));
        const QStringList aside = QDir(out).entryList({"lots-under-way-F1*.refused-*"});
        QCOMPARE(aside.size(), 1);
        bool inTrail = false;
        for (const QString& trail : QDir(out).entryList({"audit-*.csv"}))
            for (const auto& r : testfiles::csvRecords(testfiles::content(QDir(out).filePath(trail))))
                inTrail =
                    inTrail || (r.value("EVENT") == "lot journal" && r.value("DETAIL").contains("not used"));
        QVERIFY(inTrail);
        const VerifyReport report = verifyFolder(out, m_key.publicKey);
        QVERIFY2(problemAt(report, aside[0], "changed"), qPrintable(describe(report)));
    }

    // Records waiting for the broker edited between a kill and the next
    // start: none of them goes out, the queue is named and set aside, and
    // --verify names the change.
    void anEditedQueueIsNotSent()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.filePath("broker")); // not started yet: the records wait
        const QString out = dir.filePath("out"), port = dir.filePath("port");
        QVERIFY(QDir().mkpath(out));
        QProcess sim;
        auto stopSim = qScopeGuard([&] {
            sim.kill();
            sim.waitForFinished();
        });
        startLine(sim, port);
        const QStringList args = signedRecorder(
            port, out, {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port())});
        const QString queue = QDir(out).filePath("mqtt-queue-F1.txt");
        auto waiting = [&] { return linesBeginning(queue, "- "); };
        recordUntilKilled(
            args, [&] { return waiting().size() >= 8; }, "eight records waiting");
        // A pseudo-terminal keeps the exclusive hold of a program killed while
        // it had it open (only root gets past it): the line is plugged in anew.
        sim.kill();
        sim.waitForFinished();
        startLine(sim, port);
        // Seven records' settled nets, as someone at the line PC could.
        static const QRegularExpression settled(QStringLiteral("\"settledNet\":(-?[0-9]+)"));
        int edited = 0;
        QString body = QString::fromUtf8(testfiles::content(queue));
        for (auto it = settled.globalMatch(body); it.hasNext() && edited < 7; ++edited) {
            const auto m = it.next();
            body.replace(m.capturedStart(1), m.capturedLength(1), QString(m.capturedLength(1), u'7'));
        }
        QCOMPARE(edited, 7);
        QVERIFY(testfiles::writeFile(queue, body.toUtf8()));
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian-edited");
        QProcess recorder;
        recorder.setProcessChannelMode(QProcess::MergedChannels);
        recorder.setStandardOutputFile(dir.filePath("events-second.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER), args);
        QVERIFY(recorder.waitForStarted());
        // A fill of this run on the broker: the queue's records, had they
        // been taken, would have gone before it.
        QTRY_VERIFY2_WITH_TIMEOUT(!historian.messages("/fill").isEmpty(), "a fill of the second run", 30000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY2(recorder.waitForFinished(30000), "the second run to end");
        const QByteArray said = testfiles::content(dir.filePath("events-second.txt"));
        QVERIFY2(said.contains("does not hold what was written to it"), said.constData());
        for (const auto& m : historian.messages())
            QVERIFY2(!m.payload.contains("\"settledNet\":777"), m.payload.constData());
        const QStringList aside = QDir(out).entryList({"mqtt-queue-F1.txt.refused-*"});
        QCOMPARE(aside.size(), 1);
        const VerifyReport report = verifyFolder(out, m_key.publicKey);
        QVERIFY2(problemAt(report, aside[0], "changed"), qPrintable(describe(report)));
    }

    // Something planted under the record queue's name is refused and said;
    // the recorder logs on.
    void aPlantedQueueIsRefused_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("a FIFO") << true;
        QTest::newRow("a link to /dev/zero") << false;
    }
    void aPlantedQueueIsRefused()
    {
        QFETCH(bool, fifo);
        QTemporaryDir dir;
        const QString out = dir.filePath("out"), port = dir.filePath("port");
        QVERIFY(QDir().mkpath(out));
        const QString queue = QDir(out).filePath("mqtt-queue-F1.txt");
        if (fifo)
            QCOMPARE(::mkfifo(QFile::encodeName(queue).constData(), 0644), 0);
        else
            QVERIFY(QFile::link("/dev/zero", queue));
        QProcess sim, recorder;
        sim.start(QStringLiteral(AMBREL_SIM),
                  {"--link", port, "--self-check", "0", "--rate", "200", "--cycle", "100000"});
        QVERIFY(sim.waitForStarted());
        auto stopSim = qScopeGuard([&] {
            sim.kill();
            sim.waitForFinished();
        });
        QTRY_VERIFY2(QFile::exists(port), "the simulator's port");
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", port, "--out", out, "--every", "10", "--machine", "F1",
                        "--mqtt", "mqtt://127.0.0.1:1/plant"});
        QVERIFY(recorder.waitForStarted());
        auto logRows = [&] {
            const QStringList logs = QDir(out).entryList({"2*.csv"});
            return logs.size() == 1 ? testfiles::lines(QDir(out).filePath(logs[0])).size() : 0;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(logRows() > 10, "the logs written all the same", 30000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY2(recorder.waitForFinished(30000), "the recorder to end");
        const QByteArray said = recorder.readAllStandardOutput() + recorder.readAllStandardError();
        QCOMPARE(recorder.exitCode(), 0);
        QVERIFY2(said.contains("is not a regular file: refused"), said.constData());
        QCOMPARE(QDir(out).entryList({"2*.csv"}).size(), 1);
    }

    // Settings.ini edited while no program ran: the next trail says what
    // changed, old and new, beside the settings it records with.
    void settingsChangedWhileClosedAreNamed()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath("Settings.ini");
        auto run = [&](const QByteArray& nominal) {
            QVERIFY(testfiles::writeFile(ini, "[Lots]\r\nProduct=Oil\r\nNominal=" + nominal +
                                                  "\r\nLotRule=count\r\nLotSize=3\r\n"));
            QProcess recorder;
            recorder.start(QStringLiteral(AMBREL_LOGGER),
                           {"--record", "--port", dir.filePath("no-port"), "--out", dir.path(), "--machine",
                            "F1", "--product-file", ini, "--audit", "--for", "1s"});
            QVERIFY(recorder.waitForFinished(30000));
        };
        run("1000");
        run("1000");
        run("900");
        QStringList outside, stated;
        const QStringList trails = QDir(dir.path()).entryList({"audit-*.csv"}, QDir::Files, QDir::Name);
        QCOMPARE(trails.size(), 3);
        for (int i = 0; i < 3; ++i)
            for (const auto& r : testfiles::csvRecords(testfiles::content(dir.filePath(trails[i])))) {
                if (r.value("EVENT") == "changed outside the program")
                    outside << QStringLiteral("%1|%2|%3|%4")
                                   .arg(i)
                                   .arg(r.value("DETAIL"), r.value("OLD"), r.value("NEW"));
                if (r.value("EVENT") == "settings in force")
                    stated << QStringLiteral("%1|%2").arg(i).arg(r.value("DETAIL"));
            }
        QCOMPARE(outside.size(), 1);
        QVERIFY2(outside[0].startsWith("2|product, since " + trails[1]) && outside[0].contains("Qn 1000 g") &&
                     outside[0].contains("Qn 900 g"),
                 qPrintable(outside.join('\n')));
        for (int i = 0; i < 3; ++i)
            for (const char* name : {"machine", "product", "shifts", "audit"})
                QVERIFY2(stated.contains(QStringLiteral("%1|%2").arg(i).arg(name)),
                         qPrintable(stated.join(' ')));

        // The QA password removed while closed: the trail of the next start says so.
        QTemporaryDir other;
        QString second; // the later trail (two in one millisecond sort by name the other way)
        for (const char* audit : {"not signed; a QA password (0123456789ab)", "not signed; no QA password"}) {
            AuditSettings settings;
            settings.enabled = true;
            AuditOutput trail(other.path(), QStringLiteral("F1"), settings);
            trail.recordSettings({{"audit", audit}});
            trail.stop(QDeadlineTimer(0));
            second = trail.fileName();
        }
        QCOMPARE(QDir(other.path()).entryList({"audit-*.csv"}, QDir::Files).size(), 2);
        bool named = false;
        for (const auto& r : testfiles::csvRecords(testfiles::content(second)))
            named = named || (r.value("EVENT") == "changed outside the program" &&
                              r.value("NEW") == "not signed; no QA password");
        QVERIFY(named);
        QCOMPARE(qaPasswordProblem("short12").isEmpty(), false);
        QCOMPARE(qaPasswordProblem("long enough").isEmpty(), true);
    }

    // Two programs on one folder: a chain each, and a file both append to
    // checked against both.
    void twoProgramsKeepAChainEach()
    {
        QTemporaryDir dir;
        const QString lots = dir.filePath("lots.csv");
        {
            ChainWriter first(dir.path(), QStringLiteral("F1"), m_key),
                second(dir.path(), QStringLiteral("F2"), {});
            QVERIFY(first.fileName() != second.fileName());
            qint64 size = 0;
            for (int i = 0; i < 6; ++i) {
                const QByteArray line = QByteArray("F") + QByteArray::number(i % 2 + 1) + "/lot/" +
                                        QByteArray::number(i) + ",PASS\r\n";
                bool created = false;
                const int fd = openOutputFile(lots, true, created);
                QCOMPARE(writeAll(fd, line), 0);
                ::close(fd);
                (i % 2 ? second : first).wrote(lots, size, line, WriteWitness::Kind::Record);
                size += line.size();
            }
            first.end();
            second.end();
        }
        VerifyReport report = verifyFolder(dir.path());
        QVERIFY2(report.intact() && report.chains == 2 && report.files == 1, qPrintable(describe(report)));
        // A line the second wrote, changed.
        QStringList lines = fileLines(lots);
        lines[3].replace("PASS", "FAIL");
        writeLines(lots, lines);
        report = verifyFolder(dir.path());
        QVERIFY2(problemAt(report, "lots.csv:4", "changed"), qPrintable(describe(report)));
    }

    // A chain line the disk refuses waits and is written before the next:
    // the chain has every save once there is room.
    void aFullDiskDelaysTheChainNotLosesIt()
    {
        QTemporaryDir dir;
        const QString disk = dir.filePath("disk");
        QVERIFY(QDir().mkdir(disk));
        if (!testfiles::mountSmallDisk(disk, "256k"))
            QSKIP("cannot mount a small file system here (needs root)");
        auto unmount = qScopeGuard([&] { QProcess::execute("umount", {disk}); });
        const QString log = disk + "/log.csv";
        ChainWriter chain(disk, QStringLiteral("F1"), m_key);
        qint64 size = 0;
        auto save = [&](const QByteArray& line) {
            bool created = false;
            const int fd = openOutputFile(log, true, created);
            const bool ok = writeAll(fd, line) == 0;
            ::close(fd);
            if (ok)
                size += line.size();
            return ok;
        };
        // Saves until the chain's next line needs a page of its own.
        for (int n = 0; QFileInfo(chain.fileName()).size() % 4096 < 3900; ++n) {
            const QByteArray line = "row " + QByteArray::number(n) + "\r\n";
            QVERIFY(save(line));
            chain.wrote(log, size - line.size(), line, WriteWitness::Kind::Rows);
        }
        const QByteArray refused = "the row the chain waits for\r\n";
        QVERIFY(save(refused));
        QVERIFY(testfiles::fillUp(disk + "/filler"));
        chain.wrote(log, size - refused.size(), refused, WriteWitness::Kind::Rows);
        QVERIFY2(chain.trouble().contains("No space left"), qPrintable(chain.trouble()));
        QVERIFY(QFile::remove(disk + "/filler"));
        const QByteArray next = "the next row\r\n";
        QVERIFY(save(next));
        chain.wrote(log, size - next.size(), next, WriteWitness::Kind::Rows);
        QVERIFY(chain.trouble().isEmpty());
        chain.end();
        const VerifyReport report = verifyFolder(disk, m_key.publicKey);
        QVERIFY2(report.intact(), qPrintable(describe(report)));
    }

    // The system clock set forward or back is a line of the trail, with the
    // times before and after; its steady ticking is not.
    void aClockStepIsRecorded()
    {
        QTemporaryDir dir;
        AuditSettings settings;
        settings.enabled = true;
        settings.program = QStringLiteral("test");
        AuditOutput trail(dir.path(), QStringLiteral("F1"), settings);
        qint64 step = 0;
        trail.setWallClock([&] { return QDateTime::currentMSecsSinceEpoch() + step; });
        trail.idle();
        step = 90 * 60 * 1000; // an hour and a half on
        trail.idle();
        trail.idle();
        step -= 3000; // and three seconds back
        trail.idle();
        trail.stop(QDeadlineTimer(0));
        const auto lines = testfiles::csvRecords(testfiles::content(trail.fileName()));
        QStringList steps;
        for (const auto& l : lines)
            if (l.value("EVENT") == "clock stepped")
                steps << l.value("DETAIL");
        QCOMPARE(steps.size(), 2);
        QVERIFY2(steps[0].contains("moved 5400.0 s") && steps[1].contains("moved -3.0 s"),
                 qPrintable(steps.join('|')));
    }

    // Killed at any moment while saving, the folder verifies up to the last
    // save and names the end; a run after it says it found one.
    void aKillKeepsTheFolderVerifiable()
    {
        QTemporaryDir dir;
        std::mt19937 random(std::random_device{}());
        for (int round = 0; round < 3; ++round) {
            QProcess sim, recorder;
            QFile::remove(dir.filePath("port"));
            sim.start(QStringLiteral(AMBREL_SIM), {"--link", dir.filePath("port"), "--self-check", "0",
                                                   "--rate", "max", "--speed", "50"});
            QVERIFY(sim.waitForStarted());
            QTRY_VERIFY(QFile::exists(dir.filePath("port")));
            QDir().mkpath(dir.filePath("out"));
            recorder.setStandardOutputFile(dir.filePath("events.txt"), QIODevice::Append);
            recorder.start(QStringLiteral(AMBREL_LOGGER),
                           {"--record", "--port", dir.filePath("port"), "--out", dir.filePath("out"),
                            "--every", "1", "--nominal", "1000", "--lot-size", "3", "--audit",
                            "--signing-key", m_keys.filePath("key"), "--operator", "Night shift"});
            QVERIFY(recorder.waitForStarted());
            // Killed somewhere among its saves, a few hundred rows in.
            const int rows = 200 + int(random() % 400);
            QTRY_VERIFY_WITH_TIMEOUT(
                QDir(dir.filePath("out")).entryList({"2*.csv"}).size() > round &&
                    testfiles::lines(dir.filePath("out/") +
                                     QDir(dir.filePath("out")).entryList({"2*.csv"}).last())
                            .size() > rows,
                20000);
            QVERIFY(testfiles::killHard(recorder));
            sim.kill();
            sim.waitForFinished();
            const VerifyReport report = verifyFolder(dir.filePath("out"), m_key.publicKey);
            QVERIFY2(report.intact(), qPrintable(describe(report)));
            bool namesTheEnd = false;
            for (const VerifyFinding& f : report.findings)
                namesTheEnd = namesTheEnd || f.text.contains("ends without its closing line");
            QVERIFY2(namesTheEnd, qPrintable(describe(report)));
        }
        // The trails of the later runs say what they found.
        int found = 0;
        for (const QString& trail : QDir(dir.filePath("out")).entryList({"audit-*.csv"}))
            for (const auto& r : testfiles::csvRecords(testfiles::content(dir.filePath("out/" + trail))))
                if (r.value("EVENT") == "unclean end found") {
                    ++found;
                    QCOMPARE(r.value("OPERATOR"), QString("Night shift"));
                }
        QVERIFY2(found >= 3, qPrintable(QString::number(found))); // 0 + 1 + 2 earlier runs
    }

    // With publishing on, the broker keeps where the chain ended: a chain
    // written anew on the line PC no longer matches that copy.
    void theBrokerKeepsTheChainsHead()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.filePath("broker"));
        QVERIFY(broker.start());
        QProcess sim, recorder;
        sim.start(QStringLiteral(AMBREL_SIM),
                  {"--link", dir.filePath("port"), "--self-check", "0", "--rate", "200", "--frames", "300"});
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(QFile::exists(dir.filePath("port")));
        QDir().mkpath(dir.filePath("out"));
        recorder.setStandardOutputFile(dir.filePath("events.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", dir.filePath("port"), "--out", dir.filePath("out"), "--every",
                        "10", "--audit", "--mqtt",
                        QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()), "--machine", "J2"});
        QVERIFY(recorder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            QDir(dir.filePath("out")).entryList({"2*.csv"}).size() == 1 &&
                testfiles::lines(dir.filePath("out/") +
                                 QDir(dir.filePath("out")).entryList({"2*.csv"}).value(0))
                        .size() > 100,
            20000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        sim.kill();
        sim.waitForFinished();
        MqttSubscriber later(broker.port(), "plant/J2/chain", "later");
        QTRY_COMPARE(later.messages().size(), 1);
        QVERIFY(later.messages().first().retained);
        const QJsonObject head = QJsonDocument::fromJson(later.messages().first().payload).object();
        const QString chainFile = QDir(dir.filePath("out")).entryList({"*.chain"}).value(0);
        const QList<QByteArray> chainLines =
            testfiles::content(dir.filePath("out/" + chainFile)).trimmed().split('\n');
        const QList<QByteArray> last = chainLines.last().split('\t');
        QCOMPARE(last.value(1), QByteArray("E")); // the closing line
        QCOMPARE(head.value("chain").toString(), chainFile);
        QCOMPARE(head.value("save").toInteger(), last.value(0).toLongLong());
        QCOMPARE(head.value("link").toString().toLatin1(), last.value(8));
        QCOMPARE(head.value("machine").toString(), QString("J2"));
    }

    // The command line: its exit codes, a key others can read refused, a
    // key made once and never written over.
    void theCommandLine()
    {
        QTemporaryDir dir;
        writeFolder(dir.path());
        QProcess cli;
        auto run = [&](const QStringList& args) {
            cli.start(QStringLiteral(AMBREL_LOGGER), args);
            cli.waitForFinished(30000);
            return cli.exitCode();
        };
        QCOMPARE(run({"--verify", dir.path(), "--public-key", QString::fromLatin1(m_key.publicKey.toHex())}),
                 0);
        QVERIFY(cli.readAllStandardOutput().contains("intact: 1 chain(s), 3 record file(s)"));
        QCOMPARE(
            run({"--verify", dir.path(), "--public-key", QString::fromLatin1(QByteArray(32, '\1').toHex())}),
            1);
        QVERIFY(cli.readAllStandardOutput().contains("signed with another key"));
        QCOMPARE(run({"--verify", dir.filePath("nowhere")}), 2);
        QCOMPARE(run({"--verify", dir.path(), "--public-key", "abc"}), 2);

        QCOMPARE(run({"--new-signing-key", dir.filePath("new.key")}), 0);
        const QByteArray printed = cli.readAllStandardOutput().trimmed();
        QVERIFY(printed.startsWith("ed25519-public "));
        QCOMPARE(readPublicKey(QString::fromLatin1(printed)),
                 readSigningKey(dir.filePath("new.key")).publicKey);
        QCOMPARE(QFileInfo(dir.filePath("new.key")).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
        QCOMPARE(run({"--new-signing-key", dir.filePath("new.key")}), 2);
        QVERIFY(QFile::setPermissions(dir.filePath("new.key"), QFile::ReadOwner | QFile::WriteOwner |
                                                                   QFile::ReadGroup | QFile::ReadOther));
        QCOMPARE(run({"--record", "--port", dir.filePath("none"), "--out", dir.path(), "--audit",
                      "--signing-key", dir.filePath("new.key")}),
                 2);
        QVERIFY(cli.readAllStandardError().contains("can be read by others"));
        QCOMPARE(run({"--record", "--port", dir.filePath("none"), "--out", dir.path(), "--operator", "x"}),
                 2);
    }
};

QTEST_GUILESS_MAIN(TestIntegrity)
#include "tst_integrity.moc"

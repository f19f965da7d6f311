#include "MqttBroker.h"
#include "TestFiles.h"
#include "audit/AuditOutput.h"
#include "base/OutputFiles.h"
#include "integrity/Chain.h"
#include "integrity/Verify.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <random>

using namespace ambrel;

namespace {

// The first finding that is a problem at `where` (a prefix: "log.csv:5",
// "chain-") holding `text`.
const VerifyFinding* problemAt(const VerifyReport& r, const QString& where, const QString& text)
{
    // The prefix match lets a test leave out the part of a name it can't know, as in "chain-". It
    // also means "log.csv:1" would match a finding at "log.csv:14", so an expected line number
    // must not be the beginning of another one that could turn up. The pointer leads into
    // `r.findings` and holds only as long as that report does.
    for (const VerifyFinding& f : r.findings)
        if (f.problem && f.where.startsWith(where) && f.text.contains(text))
            return &f;
    return nullptr;
}

// Puts the findings one to a line, notes as well as problems, so that a failed QVERIFY2 shows the
// whole report and not just that an expected finding was absent.
QString describe(const VerifyReport& r)
{
    QStringList out;
    for (const VerifyFinding& f : r.findings)
        out << QStringLiteral("%1 %2: %3").arg(f.problem ? "PROBLEM" : "note", f.where, f.text);
    return out.join(u'\n');
}

QStringList fileLines(const QString& name)
{
    // Every line ends in CRLF, so the split leaves an empty piece after the last one, which
    // removeLast() takes off. A file without that final CRLF would lose its last line here
    // instead. Index i of the result is line i + 1 of the file.
    QStringList lines = QString::fromUtf8(testfiles::content(name)).split(QStringLiteral("\r\n"));
    lines.removeLast();
    return lines;
}

// Puts back the final CRLF that fileLines() took off, so reading and writing unchanged lines gives
// the same bytes. QVERIFY returns from this function alone: a failure is recorded, but the calling
// test goes on.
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
    // Set in initTestCase() and read by the tests after it. The same key is written to "key" in
    // m_keys, because the logger process can take it only as a file.
    SigningKey m_key;

    // A log of 13 rows in saves of one row (lines 2 to 8, 12 to 14) and one
    // of three (lines 9 to 11), a file appended to in three saves, and a
    // report written whole; signed.
    void writeFolder(const QString& folder)
    {
        ChainWriter chain(folder, QStringLiteral("F1"), m_key);
        // Declared after the chain it is given as witness, so it is destroyed first and never
        // holds a pointer to a chain that is gone.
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
        // The file is opened anew for each line, so the chain gets three separate saves for it.
        // `size` is the offset at which the line begins and must move on only after wrote(): the
        // offsets are 0, 16 and 31, as the header has 16 bytes and the first lot 15.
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
        // The chain is given the content read back from the disk, after the file has been
        // replaced.
        chain.replaced(report, testfiles::content(report));
        chain.end();
    }

    static QString chainIn(const QString& folder)
    {
        // Takes the first name in the folder, so it fits a folder with a single chain. The tests
        // that add evil.chain call it before they write that file.
        return QDir(folder).filePath(QDir(folder).entryList({"*.chain"}).value(0));
    }

    // The chain written anew over the files as they are now, as someone
    // without the key could: every link right, signed with another key or
    // not at all.
    static void rebuildChain(const QString& folder, const std::optional<SigningKey>& otherKey)
    {
        // The old chain is read into memory and removed before the new writer exists, so that the
        // folder ends with one chain and not two. Its entries serve as the list of what to record
        // again.
        const QString old = chainIn(folder);
        QStringList lines = QString::fromUtf8(testfiles::content(old)).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY(QFile::remove(old));
        ChainWriter chain(folder, QStringLiteral("F1"), otherKey);
        // mid(1) skips the header. Of the rest only W (rows), A (other records) and R (whole
        // files) are repeated, since the new writer makes its own header and closing line.
        for (const QString& l : lines.mid(1)) {
            const QStringList f = l.split(u'\t');
            if (f.value(1) != u"W" && f.value(1) != u"A" && f.value(1) != u"R")
                continue;
            // Fields 3, 4 and 5 are the file name, the offset and the length. The bytes are read
            // from the file as it is now, but at the old offsets, so the rebuilt chain matches
            // only if the change before it kept every length. Putting a semicolon in place of a
            // comma does.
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
        // Runs once before the first test. The key has to be made here because writeFolder() and
        // the logger runs sign with it.
        m_key = newSigningKey();
        writeSigningKey(m_keys.filePath("key"), m_key);
    }

    // The first word of `tampering` picks the branch in tamperingIsNamed() and a number after it
    // is the line to alter. `where` is the prefix and `text` the part of the message that
    // problemAt() looks for.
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
        // In the two rebuilt cases the hashes and links agree with the altered files, so the
        // finding has to come from the signature: there is none, or it was made with a key other
        // than the one given to verifyFolder().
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
        // The header and 13 rows. If the writer laid the log out in another way, the line numbers
        // in the table would mean nothing, so the test stops here.
        QCOMPARE(lines.size(), 14);
        const QStringList op = tampering.split(u' ');
        // Zero when the second word is missing or no number. That keeps "remove 7" apart from
        // "remove lots", which must fall through to its own branch further down. "none" matches no
        // branch and leaves the folder as written.
        const int n = op.value(1).toInt();
        if (op[0] == u"change" && n > 0) {
            // One character for another: the line keeps its length and the lines after it keep
            // their offsets, so the content is the one thing that differs.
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
            // Both numbers have seven characters, so the size of the report stays the same and a
            // check of the size would not notice.
            pdf.replace("1000.00", "1000.50");
            QVERIFY(testfiles::writeFile(dir.filePath("report.pdf"), pdf));
        } else if (tampering == u"edit chain") {
            // The hash of the fourth save set to that of the changed line: the link gives it away.
            QByteArray chain = testfiles::content(chainIn(folder));
            QList<QByteArray> chainLines = chain.split('\n');
            // Index 0 is the header, so index 4 is the fourth entry, and field 7 of an entry is
            // the hash of the saved bytes. The 64 letters keep the form of a hash, so the entry
            // still reads as one.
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
            // The bytes follow from the index alone, so a failure can be repeated. The values run
            // from 0 to 250 and come round every 251 bytes, so zeros, line feeds and bytes outside
            // ASCII all occur.
            for (qsizetype i = 0; i < junk.size(); ++i)
                junk[i] = char((i * 7919) % 251);
            QVERIFY(testfiles::writeFile(dir.filePath("evil.chain"), junk));
        }
        const VerifyReport report = verifyFolder(folder, m_key.publicKey);
        // The untouched folder returns here, because an empty `where` is a prefix of everything
        // and would match any problem. The three files counted are the log, the lots and the
        // report; the chain itself is not one of them.
        if (where.isEmpty()) {
            QVERIFY2(report.intact(), qPrintable(describe(report)));
            QCOMPARE(report.chains, 1);
            QCOMPARE(report.files, 3);
            return;
        }
        QVERIFY2(!report.intact(), qPrintable(describe(report)));
        QVERIFY2(problemAt(report, where, text), qPrintable(describe(report)));
    }

    // Two programs on one folder: a chain each, and a file both append to
    // checked against both.
    void twoProgramsKeepAChainEach()
    {
        QTemporaryDir dir;
        const QString lots = dir.filePath("lots.csv");
        {
            // The first chain is signed and the second is not. The verification below is given no
            // key, so both pass. The braces end both writers before the folder is read.
            ChainWriter first(dir.path(), QStringLiteral("F1"), m_key),
                second(dir.path(), QStringLiteral("F2"), {});
            QVERIFY(first.fileName() != second.fileName());
            // One running size serves both chains, as the file is shared. Its lines have 15 bytes,
            // so the first chain records offsets 0, 30 and 60 and the second 15, 45 and 75. Each
            // has gaps where the other wrote, and those must not count as lines that no save
            // wrote.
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
        // Locals go in reverse order: the chain declared below is destroyed before the disk is
        // unmounted, and `dir` is removed only after that. The guard is set up after the mount has
        // succeeded, so a skipped test unmounts nothing.
        auto unmount = qScopeGuard([&] { QProcess::execute("umount", {disk}); });
        const QString log = disk + "/log.csv";
        ChainWriter chain(disk, QStringLiteral("F1"), m_key);
        qint64 size = 0;
        // `size` grows only when the whole line was written, and has already passed the line when
        // the caller reports it. That is why the calls to wrote() below take off the length: the
        // first row, "row 0" with its CRLF, ends at 7 and is reported at offset 0.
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
        // The row is saved while there is still room and the disk is filled only afterwards. So
        // the row is in the log and just its chain entry is refused, which is the state this test
        // is about.
        QVERIFY(save(refused));
        QVERIFY(testfiles::fillUp(disk + "/filler"));
        chain.wrote(log, size - refused.size(), refused, WriteWitness::Kind::Rows);
        QVERIFY2(chain.trouble().contains("No space left"), qPrintable(chain.trouble()));
        QVERIFY(QFile::remove(disk + "/filler"));
        const QByteArray next = "the next row\r\n";
        QVERIFY(save(next));
        // This call has two entries to write, the waiting one and its own. An empty trouble()
        // shows that both went through, and the verification below would find the first row
        // unaccounted for if its entry had been dropped.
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
        // This call sees the clock with no shift yet and gives the later ones something to compare
        // with. Of the four calls the second and the fourth follow a change of `step`; the third
        // sees the same shift as the second and must add no line, hence the two lines expected
        // below.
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
            // The simulator of the round before was killed and may have left its link behind.
            // Without the removal the wait below could end at once on the old link, before the new
            // simulator is ready.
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
            // The output folder is kept from round to round, so more than `round` logs must be
            // there before this run has one of its own. The last in name order is then the one
            // whose lines are counted.
            QTRY_VERIFY_WITH_TIMEOUT(
                QDir(dir.filePath("out")).entryList({"2*.csv"}).size() > round &&
                    testfiles::lines(dir.filePath("out/") +
                                     QDir(dir.filePath("out")).entryList({"2*.csv"}).last())
                            .size() > rows,
                20000);
            // SIGKILL can't be caught, so the logger gets no chance to write its closing line. The
            // broker test sends SIGTERM instead and does expect that line.
            QCOMPARE(::kill(pid_t(recorder.processId()), SIGKILL), 0);
            QVERIFY(recorder.waitForFinished());
            sim.kill();
            sim.waitForFinished();
            const VerifyReport report = verifyFolder(dir.filePath("out"), m_key.publicKey);
            QVERIFY2(report.intact(), qPrintable(describe(report)));
            // The missing closing line has to be mentioned while the report still counts as
            // intact, so the loop looks at the text of every finding and not at its problem flag.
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
        // SIGTERM lets the logger finish in order: it closes the chain and publishes the final
        // head before it exits, and the wait gives it time for both.
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        sim.kill();
        sim.waitForFinished();
        // Subscribes only after the logger has gone, so the message can come from nowhere but the
        // broker's store. The topic is made of the path in the URL and the machine name. MQTT
        // keeps one retained message per topic, hence exactly one.
        MqttSubscriber later(broker.port(), "plant/J2/chain", "later");
        QTRY_COMPARE(later.messages().size(), 1);
        QVERIFY(later.messages().first().retained);
        const QJsonObject head = QJsonDocument::fromJson(later.messages().first().payload).object();
        const QString chainFile = QDir(dir.filePath("out")).entryList({"*.chain"}).value(0);
        // trimmed() takes off the final line feed; otherwise the last piece of the split would be
        // empty and not the closing line. Of its fields, 0 is the number and 8 the link that the
        // published head has to repeat.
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
        // The exit codes checked here are 0 for an intact folder, 1 for one with a problem, and 2
        // for a command that could not be carried out, such as a folder that isn't there or a key
        // that can't be read.
        QCOMPARE(run({"--verify", dir.path(), "--public-key", QString::fromLatin1(m_key.publicKey.toHex())}),
                 0);
        QVERIFY(cli.readAllStandardOutput().contains("intact: 1 chain(s), 3 record file(s)"));
        // 32 bytes are the right length for an Ed25519 public key, so this one is taken and then
        // found not to match, which gives 1. "abc" is no key at all and gives 2.
        QCOMPARE(
            run({"--verify", dir.path(), "--public-key", QString::fromLatin1(QByteArray(32, '\1').toHex())}),
            1);
        QVERIFY(cli.readAllStandardOutput().contains("signed with another key"));
        QCOMPARE(run({"--verify", dir.filePath("nowhere")}), 2);
        QCOMPARE(run({"--verify", dir.path(), "--public-key", "abc"}), 2);

        QCOMPARE(run({"--new-signing-key", dir.filePath("new.key")}), 0);
        const QByteArray printed = cli.readAllStandardOutput().trimmed();
        QVERIFY(printed.startsWith("ed25519-public "));
        // The printed line is passed on whole, with its prefix, so what the user copies from the
        // screen must be accepted as a public key and belong to the private key in the file.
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
        // The port doesn't exist either, so the exit code alone would not show what was refused.
        // The message ties it to the permissions of the key file.
        QVERIFY(cli.readAllStandardError().contains("can be read by others"));
        QCOMPARE(run({"--record", "--port", dir.filePath("none"), "--out", dir.path(), "--operator", "x"}),
                 2);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The .moc include after it is
// there because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestIntegrity)
#include "tst_integrity.moc"

#include "MqttBroker.h"
#include "PtyPeer.h"
#include "TestFiles.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

} // namespace

// ambrel-logger --record, run as a child process against the simulator, with
// no display at all.
class TestRecorder : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString path(const QString& n) const { return m_dir.filePath(n); }

    void startSim(QProcess& sim, const QStringList& args)
    {
        QFile::remove(path("port"));
        sim.start(QStringLiteral(AMBREL_SIM), QStringList{"--link", path("port"), "--self-check", "0",
                                                          "--log-frames", path("frames.txt")} +
                                                  args);
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(QFile::exists(path("port")));
    }
    void startRecorder(QProcess& recorder, const QString& events, const QStringList& more)
    {
        recorder.setStandardOutputFile(path(events), QIODevice::Append);
        recorder.start(
            QStringLiteral(AMBREL_LOGGER),
            QStringList{"--record", "--port", path("port"), "--out", path("out"), "--every", "100"} + more);
        QVERIFY(recorder.waitForStarted());
    }
    // Records (fills, lots) as a subscriber saw them: each id once, in the order first seen.
    static QList<QJsonObject> distinctRecords(const MqttSubscriber& sub, const QString& topicEnd)
    {
        QList<QJsonObject> out;
        QHash<QString, QByteArray> seen;
        for (const auto& m : sub.messages(topicEnd)) {
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            const QString id = o.value("id").toString();
            if (seen.contains(id)) {
                // A copy sent again after an outage is the same record.
                if (seen.value(id) != m.payload)
                    return {};
                continue;
            }
            seen.insert(id, m.payload);
            out.append(o);
        }
        return out;
    }
    static QList<QJsonObject> distinctFills(const MqttSubscriber& sub)
    {
        return distinctRecords(sub, "/fill");
    }
    // The simulator's own account against the records received, in order.
    void compareWithTruth(const QList<QJsonObject>& got, const QString& fillLog)
    {
        const std::vector<testfiles::FillTruth> truth = testfiles::simulatorFills(fillLog);
        QCOMPARE(size_t(got.size()), truth.size());
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].value("container").toInteger(), truth[size_t(i)].container);
            QCOMPARE(got[i].value("target").toInteger(), truth[size_t(i)].target);
            QCOMPARE(got[i].value("settledNet").toInteger(), truth[size_t(i)].settled);
        }
    }

    // The lines of a machine's fill queue file that wait to be sent, and
    // those of a fill that stopped and was settling.
    QStringList waitingInQueue(const QString& machine) const
    {
        return testfiles::lines(path("out/mqtt-queue-" + machine + ".txt")).filter(QRegularExpression("^- "));
    }
    QStringList settlingInQueue(const QString& machine) const
    {
        return testfiles::lines(path("out/mqtt-queue-" + machine + ".txt")).filter(QRegularExpression("^~ "));
    }

    QStringList rows()
    {
        QStringList all;
        for (const QString& f : QDir(path("out")).entryList({"*.csv"}))
            all += testfiles::lines(path("out/" + f)).mid(1);
        return all;
    }

private slots:
    void init()
    {
        QDir(path("out")).removeRecursively();
        QVERIFY(QDir().mkpath(path("out")));
        QFile::remove(path("frames.txt"));
    }

    void hangUpInTheMiddleThenStop()
    {
        // 10,000 frames in two halves: the adapter is pulled out after the
        // first and comes back (a new pseudo-terminal behind the same name).
        QProcess first, second, recorder;
        startSim(first, {"--rate", "max", "--frames", "5000"});
        recorder.setProcessEnvironment([] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove("DISPLAY");
            env.remove("QT_QPA_PLATFORM");
            return env;
        }());
        recorder.setStandardOutputFile(path("events.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", path("port"), "--out", path("out"), "--every", "100"});
        QVERIFY(recorder.waitForStarted());
        // Pulled once every frame sent is in the file: a pseudo-terminal
        // drops what its reader has not taken at hang-up.
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 5000, 60000);
        first.terminate();
        QVERIFY(first.waitForFinished(60000));
        QTRY_VERIFY_WITH_TIMEOUT(
            testfiles::lines(path("events.txt")).join('\n').contains("link connection lost"), 10000);
        startSim(second, {"--rate", "max", "--frames", "5000"});
        QTRY_COMPARE_WITH_TIMEOUT(testfiles::lines(path("frames.txt")).size(), 10000, 60000);
        // Every frame sent has reached the computer: the stop reads them all.
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), 0);
        second.terminate();
        second.waitForFinished();

        // Every frame the simulator sent is a row, once, in one file.
        const QStringList sent = testfiles::lines(path("frames.txt"));
        const QStringList written = rows();
        QCOMPARE(QDir(path("out")).entryList({"*.csv"}).size(), 1);
        QCOMPARE(written.size(), sent.size());
        // Row by row: a lost row and a duplicated one anywhere show as a mismatch.
        for (int i = 0; i < sent.size(); ++i) {
            const QStringList f = sent[i].mid(1).chopped(1).split(',');
            const QStringList r = written[i].split(',');
            QVERIFY2(f.size() == 21 && r.size() == 10, qPrintable(sent[i] + " / " + written[i]));
            const QStringList expected = {f[0], f[1], QString::number(f[1].toLongLong() - f[2].toLongLong()),
                                          f[2], f[3], f[13]};
            const QStringList got = {r[1], r[2], r[3], r[4], r[5], r[8]};
            if (got != expected)
                QFAIL(qPrintable(QStringLiteral("row %1: %2, frame %3").arg(i + 1).arg(written[i], sent[i])));
        }
        const QString events = testfiles::lines(path("events.txt")).join('\n');
        QVERIFY2(events.count("link connected") == 2 && events.contains("file started: ") &&
                     events.contains("stopped: 10000 frames, 10000 rows written"),
                 qPrintable(events));
    }

    // The run an audit of the fill report made: the adapter pulled out half
    // way into container 2's fill and plugged in again while the machine
    // filled on; then that machine gone half way into container 4, and
    // another one, counting from container 12, answering under the same
    // name. The logs give each fill once, as the machines filled them.
    void fillsAcrossAHangUpAndAnotherMachine_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::newRow("seed 7") << "7";
        QTest::newRow("seed 21") << "21";
    }
    void fillsAcrossAHangUpAndAnotherMachine()
    {
        QFETCH(QString, seed);
        const QString truthFile = path("truth-" + seed + ".txt");
        QFile::remove(truthFile);
        const QStringList line = {"--rate",         "max", "--speed",     "15",
                                  "--abort-chance", "0",   "--log-fills", truthFile};
        QProcess first, second, recorder;
        startSim(first, line + QStringList{"--cycle", "6", "--seed", seed, "--hangup-mid-fill", "2",
                                           "--outage", "20", "--end-mid-fill", "4"});
        startRecorder(recorder, "events.txt", {});
        QVERIFY(first.waitForFinished(120000));
        QCOMPARE(testfiles::simulatorFills(truthFile).size(), size_t(3)); // 1 to 3 settled; 4 never did
        startSim(second, line + QStringList{"--cycle", "3", "--seed", seed, "--first-container", "12"});
        QTRY_COMPARE_WITH_TIMEOUT(testfiles::simulatorFills(truthFile).size(), size_t(6), 120000);
        // A few frames more, so that the last fill's lifting is on the line.
        const qsizetype sent = testfiles::lines(path("frames.txt")).size();
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("frames.txt")).size() > sent + 20, 60000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        second.terminate();
        second.waitForFinished();

        QStringList logs;
        for (const QString& f : QDir(path("out")).entryList({"*.csv"}))
            logs << path("out/" + f);
        QProcess cli;
        cli.start(QStringLiteral(AMBREL_LOGGER), QStringList{"--fills"} + logs);
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 0);
        const QList<QByteArray> out = cli.readAllStandardOutput().split('\n');
        // Records: the caption line, then up to the blank line before the statistics.
        QList<QStringList> records;
        for (qsizetype i = 1; i < out.size() && !out[i].trimmed().isEmpty(); ++i)
            records << QString::fromLatin1(out[i].trimmed()).split(',');
        QStringList got;
        for (const QStringList& r : records)
            got << r.value(0) + ' ' + r.value(6) + (r.value(12) == "yes" ? " scored" : "");
        QCOMPARE(got,
                 QStringList({"1 reached limit scored", "2 reached limit scored", "3 reached limit scored",
                              "4 cut short by the link", "12 reached limit scored", "13 reached limit scored",
                              "14 reached limit scored"}));
        QVERIFY2(records[1].value(13).startsWith("no frames for"), qPrintable(records[1].join(',')));
        const std::vector<testfiles::FillTruth> truth = testfiles::simulatorFills(truthFile);
        int t = 0;
        for (const QStringList& r : records) {
            if (r.value(12) != "yes")
                continue;
            const QString what = r.join(',');
            QVERIFY2(r.value(0).toLongLong() == truth[size_t(t)].container, qPrintable(what));
            QVERIFY2(r.value(7).toLongLong() == truth[size_t(t)].target, qPrintable(what));
            QVERIFY2(r.value(9).toLongLong() == truth[size_t(t)].settled, qPrintable(what));
            ++t;
        }
        QCOMPARE(t, 6);
        QVERIFY(out.contains("scored fills,6\r"));
    }

    // Live lines in what a terminal got, each rewritten in place: frames
    // counting up, the link, the file. -1 when a count went down.
    static int liveUpdates(const QByteArray& seen, qint64* lastFrames = nullptr)
    {
        static const QRegularExpression live(
            "frames (\\d+) \\| rows written \\d+ \\| file \\S+ \\| link connected \\| bytes waiting \\d+");
        int counted = 0;
        qint64 last = -1;
        for (const QByteArray& u : seen.split('\r')) {
            const auto m = live.match(QString::fromLatin1(u));
            if (!m.hasMatch())
                continue;
            if (m.captured(1).toLongLong() < last)
                return -1;
            last = m.captured(1).toLongLong();
            ++counted;
        }
        if (lastFrames)
            *lastFrames = last;
        return counted;
    }

    void liveLineOnATerminal()
    {
        QProcess sim, recorder;
        startSim(sim, {"--rate", "100"});
        PtyPeer terminal;
        recorder.setStandardOutputFile(terminal.slavePath());
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", path("port"), "--out", path("out")});
        QVERIFY(recorder.waitForStarted());
        QByteArray seen;
        QTRY_VERIFY_WITH_TIMEOUT((seen += terminal.readAvailable()).contains("| link connected |"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT((seen += terminal.readAvailable(), liveUpdates(seen) >= 3), 10000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGINT), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        seen += terminal.readAvailable();
        qint64 last = -1;
        QVERIFY2(liveUpdates(seen, &last) >= 3 && last > 0, seen.constData());
        sim.terminate();
        sim.waitForFinished();
    }

    void publishesThroughABrokerOutage()
    {
        // 50 fills; the broker is away in the middle of them, while ten fills happen.
        MqttBroker broker(path("broker-outage"));
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian");
        QTRY_VERIFY(historian.connected());
        QProcess sim, recorder;
        QFile::remove(path("fills.txt"));
        startSim(sim, {"--rate", "1000", "--speed", "100", "--cycle", "50", "--abort-chance", "0.05",
                       "--seed", "3", "--log-fills", path("fills.txt")});
        startRecorder(recorder, "events-outage.txt",
                      {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/plant/hall1").arg(broker.port()),
                       "--machine", "F1"});
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= 10, 60000);
        broker.stop();
        const int before = testfiles::lines(path("fills.txt")).size();
        QTRY_VERIFY_WITH_TIMEOUT(
            testfiles::lines(path("events-outage.txt")).join('\n').contains("broker connecting ("), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= before + 10, 60000);
        QVERIFY(broker.start());
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= 50, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(distinctFills(historian).size(), 50, 60000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.terminate();
        sim.waitForFinished();

        // Every record, as filled. Across the broker's restart the subscriber
        // may get a record that was in flight at the outage after newer ones:
        // they are compared in the machine's order.
        QList<QJsonObject> got = distinctFills(historian);
        std::stable_sort(got.begin(), got.end(), [](const QJsonObject& a, const QJsonObject& b) {
            return a.value("container").toInteger() < b.value("container").toInteger();
        });
        compareWithTruth(got, path("fills.txt"));
        const QString events = testfiles::lines(path("events-outage.txt")).join('\n');
        QVERIFY2(events.contains("broker connected") && events.contains("broker connecting ("),
                 qPrintable(events));
        QVERIFY(!historian.messages("/frame").isEmpty());
        QTRY_COMPARE(historian.messages("/status").last().payload, QByteArray("offline"));
        QCOMPARE(QFile(path("out/mqtt-queue-F1.txt")).size(), 0);
    }

    void publishesToABrokerByName()
    {
        // mqtt://localhost/..., as a user writes it, whatever address the name stands for first.
        MqttBroker broker(path("broker-by-name"));
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian-by-name");
        QTRY_VERIFY(historian.connected());
        QProcess sim, recorder;
        startSim(sim, {"--rate", "250", "--speed", "40", "--cycle", "3", "--seed", "9"});
        startRecorder(
            recorder, "events-by-name.txt",
            {"--mqtt", QStringLiteral("mqtt://localhost:%1/plant").arg(broker.port()), "--machine", "N1"});
        QTRY_VERIFY_WITH_TIMEOUT(!historian.messages("/fill").isEmpty(), 60000);
        QCOMPARE(historian.messages("/status").first().payload, QByteArray("online"));
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.terminate();
        sim.waitForFinished();
    }

    // A line going out of adjustment after 40 fills: each fill's valve closes
    // 0.6 g earlier than the one before. Lots of 40 packages of 1000 g
    // nominal: the first passes; in the second, packages fall below T1, and
    // the control chart sees it coming before that lot closes. An alarm comes before that lot closes;
    // the give-away is the simulator's own; the lots reach a real broker.
    // A line that drifts down after a steady start: limits learned once from
    // its first 100 packages, lots of 100 judged as an independent reading
    // of the simulator's own weights says, the control alarm raised (once,
    // as an event) before the failing lot closes, and every record of the
    // lots read back: the published ones, lots.csv by a CSV reader, the PDF
    // by pdftotext.
    void aDriftingLineFailsALot()
    {
        MqttBroker broker(path("broker-lots"));
        QVERIFY(broker.start());
        MqttSubscriber quality(broker.port(), "plant/#", "quality");
        QTRY_VERIFY(quality.connected());
        const QString truthFile = path("truth-drift.txt");
        QFile::remove(truthFile);
        QProcess sim, recorder;
        startSim(sim, {"--rate", "max", "--speed", "30", "--cycle", "300", "--abort-chance", "0", "--drift",
                       "-0.3", "--drift-from", "200", "--seed", "11", "--log-fills", truthFile});
        startRecorder(recorder, "events-lots.txt",
                      {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()), "--machine",
                       "L1", "--nominal", "1000", "--product", "Oil", "--lot-size", "100", "--learn-limits",
                       "100"});
        QTRY_COMPARE_WITH_TIMEOUT(testfiles::simulatorFills(truthFile).size(), size_t(300), 300000);
        QTRY_VERIFY_WITH_TIMEOUT(quality.messages("/lot").size() >= 3, 60000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(30000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.terminate();
        sim.waitForFinished();

        // Each lot once, in order, against the simulator's own weights read here.
        const QList<QJsonObject> lots = distinctRecords(quality, "/lot");
        QCOMPARE(lots.size(), 3);
        const std::vector<testfiles::FillTruth> truth = testfiles::simulatorFills(truthFile);
        for (int lot = 0; lot < 3; ++lot) {
            qint64 sum = 0, belowT1 = 0, belowT2 = 0;
            for (int i = 0; i < 100; ++i) {
                const qint64 g = truth[size_t(lot * 100 + i)].settled;
                sum += g;
                belowT1 += g < 985;
                belowT2 += g < 970;
            }
            const bool pass = sum >= 100 * 1000 && belowT1 * 1000 <= 25 * 100 && belowT2 == 0;
            QCOMPARE(lots[lot].value("packages").toInt(), 100);
            QCOMPARE(lots[lot].value("belowT1").toInteger(), belowT1);
            QCOMPARE(lots[lot].value("pass").toBool(), pass);
            QVERIFY(std::abs(lots[lot].value("giveAway").toDouble() - (double(sum) / 100 - 1000)) < 1e-9);
            QVERIFY(lots[lot].value("rejectChance").isDouble()); // 100 packages: sampled
        }
        QVERIFY(lots[0].value("pass").toBool() && lots[1].value("pass").toBool());
        QVERIFY(!lots[2].value("pass").toBool());
        // Limits learned once; the control alarm an event, raised before the failing lot closed.
        const QStringList events = testfiles::lines(path("events-lots.txt"));
        QCOMPARE(events.filter("control limits learned from 100 packages").size(), 1);
        int firstAlarm = -1, failed = -1;
        for (int i = 0; i < events.size(); ++i) {
            if (firstAlarm < 0 && events[i].contains(" alarm control-rule: "))
                firstAlarm = i;
            if (failed < 0 && events[i].contains("lot closed (count): FAIL"))
                failed = i;
        }
        QVERIFY2(firstAlarm >= 0 && failed > firstAlarm, qPrintable(events.join('\n')));
        QVERIFY2(events.filter(" alarm ").size() <= 10, qPrintable(events.filter(" alarm ").join('\n')));
        QVERIFY(!quality.messages("/alarm").isEmpty());
        // lots.csv by a CSV reader: the same lots, by ID.
        const auto csv = testfiles::csvRecords(testfiles::content(path("out/lots.csv")));
        QCOMPARE(csv.size(), 3);
        for (int lot = 0; lot < 3; ++lot) {
            QCOMPARE(csv[lot].value("LOT ID"), lots[lot].value("id").toString());
            QCOMPARE(csv[lot].value("MACHINE"), QString("L1"));
            QCOMPARE(csv[lot].value("VERDICT"), lot < 2 ? QString("PASS") : QString("FAIL"));
            QVERIFY(!csv[lot].value("REJECT CHANCE %").isEmpty());
        }
        // The failing lot's report: its ID, the machine, the packages to sort out, the chance.
        const QStringList pdfs = QDir(path("out")).entryList({"lot-*.pdf"});
        QCOMPARE(pdfs.size(), 3);
        QProcess text;
        text.start("pdftotext", {"-layout", path("out/" + pdfs[2]), "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString pdf = QString::fromUtf8(text.readAllStandardOutput());
        QVERIFY2(pdf.contains(lots[2].value("id").toString()) && pdf.contains("Machine: L1") &&
                     pdf.contains("Chance an inspector rejects the lot"),
                 qPrintable(pdf));
        if (lots[2].value("belowT1").toInt() > 0) {
            QVERIFY2(pdf.contains("Packages below T1"), qPrintable(pdf.right(3000)));
            for (int i = 0; i < 100; ++i)
                if (truth[size_t(200 + i)].settled < 985) {
                    QVERIFY2(pdf.contains(QString::number(truth[size_t(200 + i)].container)),
                             qPrintable(pdf));
                    break;
                }
        }
    }

    void queuedRecordsSurviveARestart()
    {
        // The broker is not there while 8 fills happen; the recorder is killed
        // with them queued, and sends them once it runs again.
        MqttBroker broker(path("broker-restart"));
        QProcess sim, first, second;
        QFile::remove(path("fills.txt"));
        startSim(sim, {"--rate", "250", "--speed", "40", "--cycle", "8", "--seed", "5", "--log-fills",
                       path("fills.txt")});
        const QStringList publish{"--mqtt",
                                  QStringLiteral("mqtt://127.0.0.1:%1/plant/hall1").arg(broker.port()),
                                  "--machine", "F2"};
        startRecorder(first, "events-restart.txt", publish);
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= 8, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(waitingInQueue("F2").size(), 8, 20000);
        QVERIFY(testfiles::killHard(first));

        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian2");
        QTRY_VERIFY(historian.connected());
        startRecorder(second, "events-restart.txt", publish);
        QTRY_COMPARE_WITH_TIMEOUT(distinctFills(historian).size(), 8, 30000);
        compareWithTruth(distinctFills(historian), path("fills.txt"));
        QTRY_COMPARE(QFile(path("out/mqtt-queue-F2.txt")).size(), 0);
        QCOMPARE(historian.messages("/status").last().payload, QByteArray("online"));

        // Vanishing without a word: the broker says "offline" for it, and keeps saying it.
        QVERIFY(testfiles::killHard(second));
        QTRY_COMPARE_WITH_TIMEOUT(historian.messages("/status").last().payload, QByteArray("offline"), 10000);
        MqttSubscriber later(broker.port(), "plant/hall1/F2/status", "later");
        QTRY_COMPARE(later.messages().size(), 1);
        QVERIFY(later.messages().first().retained);
        QCOMPARE(later.messages().first().payload, QByteArray("offline"));
        sim.terminate();
        sim.waitForFinished();
    }

    // Lots of three closing while the recorder is killed at random moments
    // and started again: every package it recorded (each settled fill record
    // it published) is in exactly one lot, in lots.csv and on the broker.
    void lotsHoldEveryPackageAcrossKills()
    {
        MqttBroker broker(path("broker-kills"));
        QVERIFY(broker.start());
        MqttSubscriber quality(broker.port(), "plant/#", "quality-kills");
        QTRY_VERIFY(quality.connected());
        const QStringList args{"--mqtt",     QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()),
                               "--machine",  "K1",
                               "--nominal",  "1000",
                               "--lot-size", "3",
                               "--every",    "1"};
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("kill points from seed %u", seed);
        QRandomGenerator random(seed);
        QProcess sim, recorder;
        for (int round = 0; round < 5; ++round) {
            // After a kill the pseudo-terminal is held for the dead process: a new one.
            startSim(sim, {"--rate", "200", "--speed", "40", "--cycle", "100000", "--abort-chance", "0",
                           "--seed", QString::number(round + 1)});
            startRecorder(recorder, "events-kills.txt", args);
            const qsizetype frames = testfiles::lines(path("frames.txt")).size();
            const int more = random.bounded(200, 1200);
            QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("frames.txt")).size() > frames + more, 120000);
            if (round < 4) {
                QVERIFY(testfiles::killHard(recorder));
            } else {
                QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
                QVERIFY(recorder.waitForFinished(30000));
            }
            sim.terminate();
            sim.waitForFinished();
        }
        QCOMPARE(recorder.exitCode(), 0);
        qint64 inFile = 0;
        for (const auto& lot : testfiles::csvRecords(testfiles::content(path("out/lots.csv"))))
            inFile += lot.value("PACKAGES").toLongLong();
        qint64 packages = 0, settledUnknown = 0;
        auto received = [&] {
            packages = settledUnknown = 0;
            for (const QJsonObject& f : distinctFills(quality)) {
                if (f.value("kind").toString() != "auto" || f.value("outcome").toString() != "reached limit")
                    continue;
                // Killed while it settled: its weight is not known, it is no package.
                (f.value("settled").toBool() ? packages : settledUnknown) += 1;
            }
            return packages;
        };
        // The recorder's last records were delivered to the broker before it
        // ended; the broker may still be passing them on to us.
        QTRY_COMPARE(received(), inFile);
        qInfo("%lld packages, %lld killed while settling", packages, settledUnknown);
        QVERIFY(packages >= 10);
        auto onBroker = [&] {
            qint64 n = 0;
            for (const QJsonObject& lot : distinctRecords(quality, "/lot"))
                n += lot.value("packages").toInteger();
            return n;
        };
        QTRY_COMPARE(onBroker(), packages);
        QVERIFY(!QFile::exists(path("out/lots-under-way-K1.txt")));
    }

    // The retained messages say what is so now: an alarm an earlier run
    // left retained is cleared at connect, and the machine topic follows
    // the line: running, silent behind an open port, running again, and
    // "link down" once the port is closed.
    void retainedMessagesSayWhatIsSoNow()
    {
        MqttBroker broker(path("broker-retained"));
        QVERIFY(broker.start());
        MqttSubscriber earlier(broker.port(), "plant/#", "earlier-run");
        QTRY_VERIFY(earlier.connected());
        QVERIFY(earlier.publish("plant/J1/alarm", R"({"active":[{"id":"below-t2"}],"machine":"J1"})", true));
        PtyPeer machine;
        QFile::remove(path("port"));
        QVERIFY(QFile::link(machine.slavePath(), path("port")));
        QProcess recorder;
        startRecorder(recorder, "events-retained.txt",
                      {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()), "--machine",
                       "J1", "--silent-after", "1s"});
        MqttSubscriber plant(broker.port(), "plant/#", "plant-retained");
        QTRY_VERIFY(plant.connected());
        auto said = [&](const QString& leaf) {
            QByteArrayList out;
            for (const auto& m : plant.messages("/" + leaf))
                out << m.payload;
            return out;
        };
        QTRY_VERIFY(!said("alarm").isEmpty() && !said("alarm").last().contains("below-t2"));
        QVERIFY2(said("alarm").last().contains("\"active\":[]"), said("alarm").last().constData());
        for (int i = 0; i < 20; ++i)
            QVERIFY(machine.write(testfiles::weightFrame(1, 100 + i)));
        QTRY_COMPARE_WITH_TIMEOUT(said("machine"), (QByteArrayList{"running", "silent"}), 20000);
        QVERIFY(machine.write(testfiles::weightFrame(2, 100)));
        QTRY_COMPARE_WITH_TIMEOUT(said("machine"), (QByteArrayList{"running", "silent", "running"}), 20000);
        // The port closed at the end.
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        // A newcomer reads the last of each.
        MqttSubscriber later(broker.port(), "plant/J1/machine", "later-retained");
        QTRY_COMPARE(later.messages().size(), 1);
        QCOMPARE(later.messages().first().payload, QByteArray("link down"));
    }

    // A machine that falls silent after the link was lost and found again
    // is said as one that does so at the start (it was not: the silence
    // was no longer watched once the port came back).
    // The line PC runs from the Settings.ini the window wrote: port, folder,
    // save interval, product and shifts come from the file; an option given
    // as well wins (here the save interval).
    void recordsAsTheWindowsSettingsSay()
    {
        QProcess sim;
        startSim(sim, {"--rate", "200", "--speed", "40", "--cycle", "100000", "--abort-chance", "0"});
        const QString out = path("from-settings");
        QVERIFY(QDir().mkpath(out));
        const QString ini = path("line-pc.ini");
        QVERIFY(testfiles::writeFile(
            ini,
            ("[Settings]\r\nInterfacePort=" + path("port") + "\r\nOutputPath=" + out +
             "\r\nSaveEveryXMs=9999\r\n[Publish]\r\nMachine=L7\r\n[Lots]\r\nProduct=Oil\r\nNominal=1000\r\n"
             "LotRule=count\r\nLotSize=3\r\n[Shifts]\r\nEnabled=1\r\nShifts=00:00 Day\r\n")
                .toUtf8()));
        QProcess recorder;
        recorder.start(QStringLiteral(AMBREL_LOGGER), {"--record", "--settings", ini, "--every", "1"});
        QVERIFY(recorder.waitForStarted());
        const QString lots = QDir(out).filePath("lots.csv");
        QTRY_VERIFY2_WITH_TIMEOUT(testfiles::lines(lots).size() >= 2, "a lot of three in lots.csv", 60000);
        // Saved every row (the option), not every 9999 (the file): rows are there before the end.
        const QStringList logs = QDir(out).entryList({"2*.csv"});
        QCOMPARE(logs.size(), 1);
        QVERIFY(testfiles::lines(QDir(out).filePath(logs.first())).size() > 1);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(30000));
        QCOMPARE(recorder.exitCode(), 0);
        QVERIFY2(testfiles::lines(lots).at(1).contains("L7"), qPrintable(testfiles::lines(lots).at(1)));
        const auto shifts = testfiles::csvRecords(testfiles::content(QDir(out).filePath("shifts.csv")));
        QCOMPARE(shifts.size(), 1);
        QCOMPARE(shifts[0].value("SHIFT"), QStringLiteral("Day"));
        sim.terminate();
        sim.waitForFinished();
    }

    void silenceAfterAReconnectIsSaid()
    {
        QProcess first, second, recorder;
        startSim(first, {"--rate", "200"});
        startRecorder(recorder, "events-silence.txt", {"--silent-after", "1s"});
        auto events = [&] { return testfiles::lines(path("events-silence.txt")).join('\n'); };
        QTRY_VERIFY_WITH_TIMEOUT(events().contains("link connected"), 20000);
        first.terminate();
        QVERIFY(first.waitForFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(events().contains("link connection lost"), 20000);
        startSim(second, {"--rate", "200"});
        QTRY_VERIFY_WITH_TIMEOUT(events().count("link connected") == 2, 20000);
        auto sinceBack = [&] { return events().mid(events().lastIndexOf("link connected")); };
        // The machine stops sending behind the open port, and starts again.
        QCOMPARE(::kill(pid_t(second.processId()), SIGSTOP), 0);
        QTRY_VERIFY_WITH_TIMEOUT(sinceBack().contains("machine silent"), 20000);
        QCOMPARE(::kill(pid_t(second.processId()), SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(sinceBack().contains("machine sends frames again"), 20000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        second.terminate();
        second.waitForFinished();
    }

    void stoppedFillSurvivesAKillWhileItSettles()
    {
        // The recorder is killed while a stopped fill settles: its record was
        // on the disk from the stop frame on, and after the restart it
        // reaches the broker saying it did not settle.
        MqttBroker broker(path("broker-settle"));
        QProcess sim, first, second;
        startSim(sim,
                 {"--rate", "200", "--speed", "4", "--cycle", "1", "--abort-chance", "0", "--seed", "2"});
        const QStringList publish{"--mqtt",    QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()),
                                  "--machine", "S1",
                                  "--every",   "1"};
        startRecorder(first, "events-settle.txt", publish);
        QTRY_VERIFY_WITH_TIMEOUT(rows().join('\n').contains("Stopped [auto]"), 120000);
        QVERIFY(testfiles::killHard(first));
        const QStringList queued = waitingInQueue("S1") + settlingInQueue("S1");
        QCOMPARE(queued.size(), 1);

        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian-settle");
        QTRY_VERIFY(historian.connected());
        startRecorder(second, "events-settle.txt", publish);
        QTRY_COMPARE_WITH_TIMEOUT(distinctFills(historian).size(), 1, 30000);
        const QJsonObject record = distinctFills(historian).first();
        QCOMPARE(record.value("outcome").toString(), QStringLiteral("reached limit"));
        // Killed before it settled (nearly always), or just after.
        QCOMPARE(record.value("settled").toBool(),
                 queued.first().startsWith("- ") && !settlingInQueue("S1").size());
        QCOMPARE(::kill(pid_t(second.processId()), SIGTERM), 0);
        QVERIFY(second.waitForFinished(20000));
        sim.terminate();
        sim.waitForFinished();
    }

    void longDurationRunsOn()
    {
        // 2^32 ms and a little more: past what a timer counts, the recorder
        // still runs until told to stop.
        QProcess sim, recorder;
        startSim(sim, {"--rate", "200"});
        startRecorder(recorder, "long-events.txt", {"--for", "4294968s", "--every", "10"});
        // A second and a half of frames at least: past the end a wrapped
        // timer would set (0.7 s). A stop says so when it begins.
        QTRY_VERIFY_WITH_TIMEOUT(rows().size() >= 300, 60000);
        QCOMPARE(recorder.state(), QProcess::Running);
        QVERIFY(!testfiles::lines(path("long-events.txt")).join('\n').contains("stopping"));
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.terminate();
        sim.waitForFinished();
    }

    // A full disk at start: the recorder starts, says so, holds the rows,
    // and writes them all once there is room.
    void startsOnAFullDisk()
    {
        const QString disk = path("full-disk");
        QVERIFY(QDir().mkpath(disk));
        if (!testfiles::mountSmallDisk(disk, "64k"))
            QSKIP("cannot mount a small file system here (needs root)");
        auto unmount = qScopeGuard([&] { QProcess::execute("umount", {disk}); });
        QVERIFY(testfiles::fillUp(disk + "/filler"));
        QProcess sim, recorder;
        startSim(sim, {"--rate", "max", "--frames", "300"});
        recorder.setStandardOutputFile(path("events-full.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", path("port"), "--out", disk, "--every", "100"});
        QVERIFY(recorder.waitForStarted());
        auto events = [&] { return testfiles::lines(path("events-full.txt")).join('\n'); };
        QTRY_VERIFY_WITH_TIMEOUT(events().contains("is full: rows are held in memory"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(events().contains("save failed, "), 20000);
        QCOMPARE(recorder.state(), QProcess::Running);
        QVERIFY(QFile::remove(disk + "/filler"));
        auto rowsOnDisk = [&] {
            QStringList all;
            for (const QString& f : QDir(disk).entryList({"*.csv"}))
                all += testfiles::lines(disk + "/" + f).mid(1);
            return all.size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(rowsOnDisk(), 300, 30000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.terminate();
        sim.waitForFinished();
        QCOMPARE(rowsOnDisk(), 300);
    }

    // A disk that fills up under a recorder with the audit on: the trail
    // says that rows wait in memory and that they were written again, and
    // the folder verifies once there is room.
    void theTrailSaysRowsWaitOnAFullDisk()
    {
        const QString disk = path("filling-disk");
        QVERIFY(QDir().mkpath(disk));
        if (!testfiles::mountSmallDisk(disk, "1m"))
            QSKIP("cannot mount a small file system here (needs root)");
        auto unmount = qScopeGuard([&] { QProcess::execute("umount", {disk}); });
        QProcess sim, recorder;
        startSim(sim, {"--rate", "50"});
        recorder.setStandardOutputFile(path("events-filling.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", path("port"), "--out", disk, "--every", "1", "--audit"});
        QVERIFY(recorder.waitForStarted());
        auto events = [&] { return testfiles::lines(path("events-filling.txt")).join('\n'); };
        QTRY_VERIFY_WITH_TIMEOUT(events().contains("file started"), 20000);
        QVERIFY(testfiles::fillUp(disk + "/filler", 256));
        QTRY_VERIFY_WITH_TIMEOUT(events().contains("save failed, "), 20000);
        QVERIFY(QFile::remove(disk + "/filler"));
        const QString trail = disk + "/" + QDir(disk).entryList({"audit-*.csv"}).value(0);
        auto trailSays = [&](const char* text) {
            for (const auto& r : testfiles::csvRecords(testfiles::content(trail)))
                if (r.value("EVENT") == "record files" && r.value("DETAIL").contains(text))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(trailSays("rows wait in memory") && trailSays("written again"), 20000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        sim.terminate();
        sim.waitForFinished();
        QProcess verify;
        verify.start(QStringLiteral(AMBREL_LOGGER), {"--verify", disk});
        QVERIFY(verify.waitForFinished(30000));
        QVERIFY2(verify.exitCode() == 0, verify.readAllStandardOutput().constData());
    }

    void exitCodes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says"); // in the reason on standard error
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "bogus";
        QTest::newRow("unknown option, recorder")
            << QStringList{"--record", "--port", "/dev/null", "--bogus"} << 2 << "bogus";
        QTest::newRow("unknown option, fills") << QStringList{"--fills", "x.csv", "--bogus"} << 2 << "bogus";
        QTest::newRow("window with a file") << QStringList{"x.csv"} << 2 << "x.csv";
        QTest::newRow("nominal not a number")
            << QStringList{"--record", "--port", "/dev/null", "--nominal", "nan"} << 2 << "--nominal";
        QTest::newRow("nominal infinite")
            << QStringList{"--fills", "x.csv", "--nominal", "inf"} << 2 << "--nominal";
        QTest::newRow("ml without density")
            << QStringList{"--fills", "x.csv", "--nominal", "500", "--ml"} << 2 << "--density";
        QTest::newRow("lot reports into no folder")
            << QStringList{"--fills", "x.csv", "--nominal", "500", "--lot-reports", "/nonexistent/r"} << 2
            << "--lot-reports";
        QTest::newRow("lot size without nominal")
            << QStringList{"--record", "--port", "/dev/null", "--lot-size", "5"} << 2 << "--lot-size";
        QTest::newRow("no port") << QStringList{"--record"} << 2 << "--port";
        QVERIFY(testfiles::writeFile(path("bad.ini"),
                                     "[Settings]\r\nInterfacePort=/dev/null\r\nSaveEveryXMs=many\r\n"));
        QTest::newRow("a bad value in the settings")
            << QStringList{"--record", "--settings", path("bad.ini")} << 2 << "SaveEveryXMs";
        QTest::newRow("settings that are not there")
            << QStringList{"--record", "--settings", path("none.ini"), "--port", "/dev/null"} << 2
            << "--settings";
        QTest::newRow("bad count") << QStringList{"--record", "--port", "/dev/null", "--every", "0"} << 2
                                   << "--every";
        QTest::newRow("bad duration")
            << QStringList{"--record", "--port", "/dev/null", "--for", "soon"} << 2 << "--for";
        QTest::newRow("duration past ten years")
            << QStringList{"--record", "--port", "/dev/null", "--for", "87700h"} << 2 << "--for";
        QTest::newRow("duration past 64 bits")
            << QStringList{"--record", "--port", "/dev/null", "--for", "99999999999999999999h"} << 2
            << "--for";
        QTest::newRow("port never opened")
            << QStringList{"--record", "--port", "/nonexistent/tty", "--for", "2s"} << 3 << "";
        QTest::newRow("broker without machine")
            << QStringList{"--record", "--port", "/dev/null", "--mqtt", "mqtt://localhost/p"} << 2
            << "--machine";
        QTest::newRow("wildcard machine")
            << QStringList{"--record",           "--port",    "/dev/null", "--mqtt",
                           "mqtt://localhost/p", "--machine", "#"}
            << 2 << "machine";
        QTest::newRow("help without a display") << QStringList{"--record", "--help"} << 0 << "";
        QTest::newRow("the window without a display") << QStringList{} << 2 << "No display was found";
        // An option that takes a path never takes the next option as one.
        QTest::newRow("key file named --help") << QStringList{"--new-signing-key", "--help"} << 0 << "";
        QTest::newRow("key file named --verify")
            << QStringList{"--new-signing-key", "--verify"} << 2 << "--new-signing-key takes a file name";
        QTest::newRow("folder named --audit")
            << QStringList{"--record", "--port", "/dev/null", "--out", "--audit"} << 2
            << "--out takes a folder";
        QTest::newRow("signing key named --operator")
            << QStringList{"--record", "--port", "/dev/null", "--audit", "--signing-key", "--operator", "x"}
            << 2 << "--signing-key takes a file name";
        QTest::newRow("product file named -x")
            << QStringList{"--fills", "x.csv", "--product-file", "-x"} << 2 << "./-x";
        QTest::newRow("port named --for")
            << QStringList{"--record", "--port", "--for", "2s"} << 2 << "--port";
    }
    void exitCodes()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        QProcess recorder;
        recorder.setWorkingDirectory(path("out"));
        // No display: every mode's arguments are read before one is needed.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        recorder.setProcessEnvironment(env);
        recorder.start(QStringLiteral(AMBREL_LOGGER), args);
        QVERIFY(recorder.waitForFinished(20000));
        const QString err = QString::fromLocal8Bit(recorder.readAllStandardError());
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), code);
        QVERIFY2(err.contains(says), qPrintable(err));
        QVERIFY2(
            QDir(path("out")).entryList({QStringLiteral("-*")}, QDir::AllEntries | QDir::Hidden).isEmpty(),
            "a file named after an option was made");
    }
};

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"

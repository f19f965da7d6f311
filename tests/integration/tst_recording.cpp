#include "MqttBroker.h"
#include "TestFiles.h"
#include "fill/FillReport.h"
#include "fill/LogAnalysis.h"
#include "frame/DeviceKeys.h"
#include "integrity/Crypto.h"
#include "line/ShiftCount.h"
#include "line/StopReasonCommand.h"
#include "lot/LotJournal.h"
#include "lot/LotReport.h"
#include "lotfiles/LotFilesOutput.h"
#include "output/Output.h"
#include "probe/ProbeOutput.h"
#include "publish/PublishOutput.h"
#include "publish/Sparkplug.h"
#include "recording/Recording.h"
#include "run/Run.h"
#include "shiftfiles/ShiftFilesOutput.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace ambrel;

Q_DECLARE_METATYPE(ambrel::SaveResult)
Q_DECLARE_METATYPE(ambrel::FillRecord)

namespace {

DeviceStatus frame(qint64 container, qint32 weight, qint32 fillStatus = 0)
{
    DeviceStatus s;
    s.ContainerNumber = container;
    s.Weight = weight;
    s.WeightLimit = 1000;
    s.FillStatus = fillStatus;
    s.AutoFill = fillStatus == 1 || fillStatus == 2;
    return s;
}

// The text of each page of a PDF, as pdftotext gives it.
QStringList pdfPages(const QString& pdf)
{
    QProcess info;
    info.start("pdfinfo", {pdf});
    info.waitForFinished(30000);
    const QRegularExpressionMatch m =
        QRegularExpression("^Pages:\\s+(\\d+)", QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(info.readAllStandardOutput()));
    QStringList pages;
    for (int i = 1; i <= m.captured(1).toInt(); ++i) {
        QProcess text;
        text.start("pdftotext", {"-layout", "-f", QString::number(i), "-l", QString::number(i), pdf, "-"});
        text.waitForFinished(30000);
        pages << QString::fromUtf8(text.readAllStandardOutput()).simplified();
    }
    return pages;
}

Product lotsOfTwo()
{
    Product p;
    p.name = "oil";
    p.nominal = 1000;
    p.rule = Product::LotRule::Count;
    p.lotSize = 2;
    return p;
}

} // namespace

// What happens to frames after the link: rows, CSV files, saves that fail
// and are tried again, fill records. No port and no window: frames are handed
// in as the link hands them.
class TestRecording : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    qint64 m_clock = 1765866506000;

    void feed(Recording& r, const DeviceStatus& s) { r.takeFrame(s, m_clock += 7); }
    // An auto fill of the container from empty to its settled weight, lifted off.
    void fillOne(Recording& r, qint64 container, qint32 settled)
    {
        feed(r, frame(container, 0, 1));
        feed(r, frame(container, 600, 2));
        feed(r, frame(container, std::min(settled, 998), 4));
        feed(r, frame(container, settled, 0));
        feed(r, frame(container, 10, 0));
    }

private slots:
    // An output added to a run's list with one line hears every event
    // through the one interface, in the order it happened, and every write
    // of every output's record files; the end gives it the run's deadline.
    void anOutputHearsEveryEvent()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        run.addKind(outputSlot(probeKind()));
        auto* probe = dynamic_cast<ProbeOutput*>(run.output("probe"));
        QVERIFY(probe);
        QDir folder(m_dir.filePath("every-event"));
        QVERIFY(folder.mkpath("."));
        run.setLog({true, 100, folder.path()});
        run.setMachine("F1");
        run.setProduct(lotsOfTwo());
        QCOMPARE(run.output("probe"), probe); // carried on through the changes
        r.linkStarted("2025-12-16-08-00-00");
        fillOne(r, 1, 1004);
        fillOne(r, 2, 900); // below T2 (970 g): a lot that fails
        fillOne(r, 3, 900); // and in the next lot, an alarm
        r.linkLost();
        r.linkEnded(m_clock);
        QVERIFY(r.SaveLogFile());
        run.end(1500);
        QCOMPARE(probe->frames, 15);
        const QStringList expected{"place   logging",
                                   "place every-event  logging",
                                   "place every-event F1 logging",
                                   "place every-event F1 logging lots",
                                   "lots restored",
                                   "link up 2025-12-16-08-00-00",
                                   "fill stopped 1 at 998",
                                   "fill 1 settled 1004",
                                   "fill stopped 2 at 900",
                                   "fill 2 settled 900",
                                   "lot of 2 FAIL",
                                   "fill stopped 3 at 900",
                                   "fill 3 settled 900",
                                   "alarms below-t2",
                                   "link lost",
                                   "link ended",
                                   "flush",
                                   "lot of 1 FAIL",
                                   "stop"};
        QCOMPARE(probe->events.join(" | "), expected.join(" | "));
        QVERIFY(probe->stopRemainingMs > 0 && probe->stopRemainingMs <= 1500);
        // Each record file in the folder as it was written: the log's rows,
        // the closed lots' lines and reports, the journal of the lot under way.
        const QStringList files = folder.entryList(QDir::Files);
        QVERIFY(files.size() >= 4);
        for (const QString& f : files)
            QVERIFY2(!probe->written.filter(QRegularExpression('^' + QRegularExpression::escape(f) + ": "))
                          .isEmpty(),
                     qPrintable(f + " untold in " + probe->written.join(", ")));
        QVERIFY(probe->written.contains("lots.csv: record"));
    }

    // What a command from afar must be to give a stop its reason.
    void aStopReasonCommandIsChecked_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("problem");
        QTest::newRow("taken") << QByteArray(
                                      R"({"stop":"2027-01-05T04:30:39.265+01:00","reason":"cleaning"})")
                               << QString();
        QTest::newRow("with a note")
            << QByteArray(R"({"stop":"2027-01-05T04:30:39.265Z","reason":"cleaning","note":" CIP "})")
            << QString();
        QTest::newRow("a time without its offset")
            << QByteArray(R"({"stop":"2027-01-05T04:30:39.265","reason":"cleaning"})") << "with its offset";
        QTest::newRow("an unknown key")
            << QByteArray(R"({"stop":"2027-01-05T04:30:39.265Z","reason":"cleaning","x":1})")
            << "unknown key";
        QTest::newRow("a number for the reason")
            << QByteArray(R"({"stop":"2027-01-05T04:30:39.265Z","reason":3})") << "are texts";
        QTest::newRow("a control character in the note")
            << QByteArray("{\"stop\":\"2027-01-05T04:30:39.265Z\",\"reason\":\"cleaning\",\"note\":"
                          "\"a\\u001b[2Jb\"}")
            << "control characters";
        QTest::newRow("an array") << QByteArray("[]") << "not a JSON object";
    }
    void aStopReasonCommandIsChecked()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, problem);
        QString said;
        const std::optional<StopReasonCommand> c =
            parseStopReasonCommand(json, ShiftSettings::defaultStopReasons(), said);
        QCOMPARE(bool(c), problem.isEmpty());
        QVERIFY2(problem.isEmpty() ? said.isEmpty() : said.contains(problem), qPrintable(said));
        if (c) {
            QCOMPARE(c->reason, QStringLiteral("cleaning"));
            QCOMPARE(c->note, json.contains("note") ? QStringLiteral("CIP") : QString());
            QCOMPARE(c->beginMs, json.contains("+01:00") ? 1799123439265 - 3600000 : 1799123439265);
        }
    }

    // A line with no one at a screen takes a stop's reason through the
    // plant's broker: for a stop it holds, from the list, into the shift and
    // the trail; anything else is refused, said and in the trail too.
    void aStopsReasonComesThroughTheBroker_data()
    {
        QTest::addColumn<bool>("sparkplug");
        QTest::newRow("JSON topics: the command topic") << false;
        QTest::newRow("Sparkplug B: an NCMD metric") << true;
    }
    void aStopsReasonComesThroughTheBroker()
    {
        QFETCH(bool, sparkplug);
        MqttBroker broker(m_dir.filePath(sparkplug ? "broker-reasons-sp" : "broker-reasons"));
        QVERIFY(broker.start());
        const QString folder = m_dir.filePath(sparkplug ? "reasons-sp" : "reasons");
        QVERIFY(QDir().mkpath(folder));
        LogModel rows;
        Recording r(rows);
        Run run(r);
        QStringList events;
        run.onEvent = [&](const Output&, const QString& text) { events << text; };
        RunDescription d;
        d.machine = "R1";
        d.log = {true, 100, folder};
        d.shifts.enabled = true;
        d.shifts.plan = *ShiftPlan::parse("00:00 Day", "", nullptr);
        d.shifts.stopAfterMs = 60000;
        d.audit.enabled = true;
        d.audit.program = "test";
        d.publish.enabled = true;
        d.publish.host = "127.0.0.1";
        d.publish.port = broker.port();
        d.publish.prefix = sparkplug ? QString() : QStringLiteral("plant");
        d.publish.machine = "R1";
        d.publish.sparkplug = sparkplug;
        d.publish.sparkplugGroup = "Plant";
        QString error;
        QVERIFY2(run.start(d, error), qPrintable(error));
        QVERIFY(run.broker());
        QTRY_VERIFY_WITH_TIMEOUT(run.broker()->publisher().snapshot().state.startsWith("connected"), 10000);
        r.linkStarted("2025-12-16-08-00-00");
        feed(r, frame(1, 0, 0));
        fillOne(r, 1, 1004);
        // Nothing filled for two minutes: a stop from the fill's end.
        for (int i = 0; i < 120; ++i)
            r.takeFrame(frame(2, 0, 0), m_clock += 1000);
        const std::optional<qint64> stop = r.shifts()->account().openStop();
        QVERIFY(stop);
        const QString begin = isoLocalTime(*stop);
        MqttSubscriber plant(broker.port(), sparkplug ? "spBv1.0/Plant/#" : "plant/R1/#", "plant-mes");
        QTRY_VERIFY(plant.connected());
        for (const QByteArray& command :
             {QByteArray(R"({"stop":"2020-01-01T00:00:00.000Z","reason":"changeover"})"),
              QStringLiteral(R"({"stop":"%1","reason":"coffee"})").arg(begin).toUtf8(),
              QByteArray("not json"),
              QStringLiteral(R"({"stop":"%1","reason":"changeover","note":"mould 4"})").arg(begin).toUtf8()})
            QVERIFY(sparkplug
                        ? plant.publish("spBv1.0/Plant/NCMD/R1",
                                        sparkplug::encodePayload(1,
                                                                 {{"Shift/Stop reason", 0, sparkplug::String,
                                                                   QString::fromUtf8(command), 1, false}},
                                                                 0))
                        : plant.publish("plant/R1/command", command));
        QTRY_COMPARE_WITH_TIMEOUT(events.filter("stop's reason").size(), 4, 10000);
        const QStringList said = events.filter("stop's reason");
        QVERIFY2(said[0].contains("refused: no stop from 2020-01-01") &&
                     said[1].contains("refused: the reason is not one of the stop reasons") &&
                     said[2].contains("refused: not a JSON object") && said[3].contains("was taken"),
                 qPrintable(said.join('\n')));
        bool given = false;
        for (const LineStop& s : r.shifts()->account().stops())
            given |= s.beginMs == *stop && s.reason == "changeover";
        QVERIFY(given);
        run.end(0);
        // The shift's line holds the reason; the trail each command.
        QVERIFY(testfiles::content(ShiftFilesOutput::fileName(folder)).contains(begin.toUtf8() + " "));
        QVERIFY(testfiles::content(ShiftFilesOutput::fileName(folder)).contains("changeover"));
        const QStringList trails = QDir(folder).entryList({"audit-*.csv"});
        QCOMPARE(trails.size(), 1);
        const QStringList trail = testfiles::lines(QDir(folder).filePath(trails.first()));
        QCOMPARE(trail.filter(",stop reason refused,from the broker: ").size(), 3);
        QVERIFY2(trail.filter(QRegularExpression(
                                  ",stop reason,\"the stop from .*, given through the broker\",not given,"
                                  "changeover \\(mould 4\\)"))
                         .size() == 1,
                 qPrintable(trail.join('\n')));
    }

    // The line counts its shifts whether or not a file is written: with
    // logging off, the outputs hear the shift under way and, at the end, the
    // final shift with every fill judged by the lots' rule; nothing is written.
    void shiftsAreCountedWithoutFiles()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        run.setLog({false, 1, m_dir.filePath("no-files")});
        QVERIFY(QDir().mkpath(m_dir.filePath("no-files")));
        ShiftSettings shifts;
        shifts.enabled = true;
        shifts.plan = *ShiftPlan::parse("00:00 Day", "", nullptr);
        run.setShifts(shifts);
        run.setProduct(lotsOfTwo());
        ProbeOutput probe;
        r.addOutput(&probe);
        QVERIFY(r.shifts());
        const qint64 before = m_clock;
        m_clock = QDateTime::currentMSecsSinceEpoch();
        auto restore = qScopeGuard([&] { m_clock = before; });
        r.linkStarted("2025-12-16-08-00-00");
        feed(r, frame(1, 0, 0)); // the line before its first fill: each fill seen whole
        fillOne(r, 1, 1004);
        fillOne(r, 2, 900); // below T2
        fillOne(r, 3, 985); // at T1 (985 g): good
        r.linkEnded(m_clock);
        run.end(0);
        r.removeOutput(&probe);
        QVERIFY(!probe.shifts.empty());
        QVERIFY(!probe.shifts.front().final); // the shift under way, from the first frame
        const ShiftUpdate& last = probe.shifts.back();
        QVERIFY(last.final);
        QCOMPARE(last.shift.period.name, QStringLiteral("Day"));
        QCOMPARE(last.shift.autoFills, 3);
        QCOMPARE(last.shift.judged, 3);
        QCOMPARE(last.shift.good, 2);
        QCOMPARE(last.shift.belowT2, 1);
        QCOMPARE(last.shift.lots.size(), size_t(2));
        QVERIFY(QDir(m_dir.filePath("no-files")).isEmpty());
    }

    // A product declared in ml lists the packages to sort out in ml beside
    // their grams, as its limits are given.
    void packagesToSortOutInTheProductsUnit()
    {
        Product p;
        p.name = "syrup";
        p.nominal = 2000;
        p.byVolume = true;
        p.density = 1.1;
        p.rule = Product::LotRule::Count;
        p.lotSize = 3;
        LotBook book(p);
        std::vector<LotVerdict> closed;
        qint64 t = m_clock;
        for (qint64 grams : {2200, 2200, 2160}) { // the last 1963.6 ml, below T1 (1970 ml)
            FillRecord r;
            r.container = t - m_clock + 1;
            r.startMs = t;
            r.endMs = t += 3000;
            r.target = 2200;
            r.settledNet = grams;
            for (LotVerdict& v : book.add(r))
                closed.push_back(std::move(v));
        }
        QCOMPARE(closed.size(), size_t(1));
        QCOMPARE(closed.front().belowT1List.size(), size_t(1));
        const QString pdf = m_dir.filePath("syrup-lot.pdf");
        writeLotPdf(pdf, "F1", closed.front());
        QProcess text;
        text.start("pdftotext", {"-layout", pdf, "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString words = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        QVERIFY2(words.contains("Net g (ml)") && words.contains("2160 (1963.6)"), qPrintable(words));
        // Every page says which lot it belongs to and where it stands: the
        // list of packages to sort out, on a page of its own, too.
        const QStringList pages = pdfPages(pdf);
        QCOMPARE(pages.size(), 2);
        for (int i = 0; i < pages.size(); ++i)
            QVERIFY2(pages[i].contains("Lot report " + lotId("F1", closed.front())) &&
                         pages[i].contains(QStringLiteral("page %1 of 2").arg(i + 1)),
                     qPrintable(pages[i]));
    }

    // Two runs inside one shift (a restart): the second one's report goes
    // beside the first one's, which stays as it was.
    void aLaterRunNeverOverwritesAShiftsReport()
    {
        if (!ShiftFilesOutput::drawsReports())
            QSKIP("no reports are drawn without fonts");
        const QString folder = m_dir.filePath("reports");
        QVERIFY(QDir().mkpath(folder));
        ShiftSettings settings;
        settings.enabled = true;
        settings.plan = *ShiftPlan::parse("00:00 Day", "", nullptr);
        auto runOnce = [&](qint64 from) {
            ShiftCount count(settings, std::nullopt);
            ShiftFilesOutput out(folder, "F1");
            for (qint64 t = from; t < from + 5000; t += 100)
                count.frame(frame(1, 0, 0), t);
            for (const ShiftUpdate& u : count.finish(from + 5000))
                out.shift(u);
        };
        const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
        runOnce(t0);
        const QStringList first = QDir(folder).entryList({"shift-*.pdf"});
        QCOMPARE(first.size(), 1);
        const QByteArray report = testfiles::content(QDir(folder).filePath(first.first()));
        // Each page names the shift and where it stands.
        const QStringList pages = pdfPages(QDir(folder).filePath(first.first()));
        QVERIFY(!pages.isEmpty());
        const QString id = "Shift report F1/shift/" +
                           QDateTime::fromMSecsSinceEpoch(t0).date().toString(Qt::ISODate) + "/Day";
        for (int i = 0; i < pages.size(); ++i)
            QVERIFY2(pages[i].contains(id) &&
                         pages[i].contains(QStringLiteral("page %1 of %2").arg(i + 1).arg(pages.size())),
                     qPrintable(pages[i]));
        runOnce(t0 + 10000);
        const QStringList both = QDir(folder).entryList({"shift-*.pdf"}, QDir::Files, QDir::Name);
        QCOMPARE(both.size(), 2);
        QVERIFY2(both.contains(first.first().chopped(4) + "-2.pdf"), qPrintable(both.join(' ')));
        QCOMPARE(testfiles::content(QDir(folder).filePath(first.first())), report);
        // Both lines are there, each run's own.
        QCOMPARE(testfiles::csvRecords(testfiles::content(ShiftFilesOutput::fileName(folder))).size(), 2);
    }

    // What the operator does goes through the run, window or not: each
    // change a line of the trail, and the QA lock decided there.
    void operatorsActsAreRecordedByTheRun()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        const QString folder = m_dir.filePath("acts");
        QVERIFY(QDir().mkpath(folder));
        RunDescription d;
        d.log = {true, 100, folder};
        d.audit.enabled = true;
        d.audit.program = "test";
        QString error;
        QVERIFY2(run.start(d, error), qPrintable(error));
        QVERIFY(run.audit());
        // Any output hears where the chain stands, as it moves.
        ProbeOutput probe;
        r.addOutput(&probe);
        const QByteArray hash = hashPassword("correct horse");
        QVERIFY(!run.qaUnlock(hash, "the product", "wrong"));
        QVERIFY(run.qaUnlock(hash, "the product", "correct horse"));
        QVERIFY(run.qaUnlock({}, "anything", {})); // no lock, nothing to record
        run.changeProduct(lotsOfTwo());
        run.changeProduct(lotsOfTwo()); // unchanged: no line
        run.askNewLot();
        run.keySent(KeyMenu);
        run.keySent('?');                           // no key of the machine: no line
        QVERIFY(!run.giveStopReason(1, "jam", {})); // no shifts counted
        run.acknowledgeAlarms({"below-t2"}, QDateTime::currentMSecsSinceEpoch(), "refilled");
        r.idle();
        const qint64 saves = run.audit()->chain().saves();
        run.end(0);
        r.removeOutput(&probe);
        QVERIFY(probe.heads.size() >= 2);
        QVERIFY(probe.heads.front().saves < saves);
        QCOMPARE(probe.heads.back(), run.audit()->chainHead()); // the end, told
        QVERIFY(probe.heads.back().saves > saves);
        QStringList events;
        for (const auto& row : testfiles::csvRecords(testfiles::content(run.audit()->fileName())))
            if (const QString e = row.value("EVENT"); !e.startsWith("program") && !e.startsWith("settings"))
                events << e;
        QCOMPARE(events, (QStringList{"QA unlock refused", "QA unlock", "product changed", "new lot",
                                      "key sent", "alarm acknowledged"}));
    }

    // The machine's ID belongs to the run: a lot report names it without
    // any publishing.
    void lotReportsNameTheMachine()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        const QString folder = m_dir.filePath("lots");
        QVERIFY(QDir().mkpath(folder));
        RunDescription d;
        d.machine = "F7";
        d.log = {true, 100, folder};
        d.product = lotsOfTwo();
        QString error;
        QVERIFY2(run.start(d, error), qPrintable(error));
        QVERIFY(!run.broker());
        r.linkStarted("2025-12-16-08-10-00");
        fillOne(r, 1, 1004);
        fillOne(r, 2, 1006);
        QCOMPARE(testfiles::lines(LotFilesOutput::lotsFileName(folder)).size(), 2);
        const QStringList pdfs = QDir(folder).entryList({"lot-*.pdf"});
        QCOMPARE(pdfs.size(), 1);
        QProcess text;
        text.start("pdftotext", {QDir(folder).filePath(pdfs.first()), "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString pdf = QString::fromUtf8(text.readAllStandardOutput());
        QVERIFY2(pdf.contains("Machine: F7"), qPrintable(pdf));
    }

    // Every file the lot files output writes is a regular file of its own:
    // a link or FIFO planted under the name is refused (nothing follows it,
    // nothing blocks), said, and the lot waits; once the name is free again
    // the lot is written.
    void lotFilesRefusePlantedNames_data()
    {
        QTest::addColumn<QString>("planted"); // "link" or "fifo"
        QTest::addColumn<QString>("name");    // the file planted on
        QTest::addColumn<bool>("refused");    // else taken away, not followed
        QTest::newRow("lots.csv a link") << "link"
                                         << "lots.csv" << true;
        QTest::newRow("lots.csv a FIFO") << "fifo"
                                         << "lots.csv" << true;
        QTest::newRow("the report's temporary file a link") << "link"
                                                            << "report.new" << false;
    }
    void lotFilesRefusePlantedNames()
    {
        QFETCH(QString, planted);
        QFETCH(QString, name);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        LotVerdict lot;
        lot.product = "oil";
        lot.packages = 2;
        lot.firstMs = lot.lastMs = 1765866506000;
        const QString target = dir.filePath("elsewhere.txt");
        const QString at = name == "lots.csv" ? LotFilesOutput::lotsFileName(dir.path())
                                              : LotFilesOutput::reportFileName(dir.path(), lot) + ".new";
        if (planted == "link")
            QVERIFY(QFile::link(target, at));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
        LotFilesOutput out(dir.path(), "F1");
        QStringList told;
        out.onEvent = [&](const QString& t) { told << t; };
        out.lot(lot);
        QCOMPARE(out.waiting(), refused ? 1 : 0);
        if (refused) {
            QVERIFY2(out.statusLine().contains(QFileInfo(at).fileName()), qPrintable(out.statusLine()));
            QCOMPARE(told.size(), 1);
            QVERIFY(!QFile::exists(target));
            QVERIFY(QFile::remove(at));
        }
        QTRY_VERIFY_WITH_TIMEOUT((out.idle(), out.waiting() == 0), 5000);
        QVERIFY(out.statusLine().isEmpty());
        QCOMPARE(testfiles::lines(LotFilesOutput::lotsFileName(dir.path())).size(), 2);
        QVERIFY(QFileInfo(LotFilesOutput::reportFileName(dir.path(), lot)).size() > 0);
        QVERIFY(!QFile::exists(LotFilesOutput::reportFileName(dir.path(), lot) + ".new"));
        QVERIFY(!QFile::exists(target));
    }

    // The lot under way and a lot closed but not yet written are on the disk
    // beside the lot files: a run that ends without closing them (a kill, a
    // power cut) leaves them to the next run, which carries the lot on with
    // the same product, closes it as interrupted with another, and writes a
    // closed lot once, never twice.
    void lotsUnderWaySurviveAKill_data()
    {
        QTest::addColumn<QString>("before");   // what the first run leaves
        QTest::addColumn<double>("nominal");   // the second run's product
        QTest::addColumn<QStringList>("lots"); // "packages closed-by" of each row at the end
        QTest::newRow("two packages under way, the same product")
            << "open" << 1000.0 << QStringList{"3 count", "2 end of data"};
        QTest::newRow("two packages under way, another product")
            << "open" << 500.0 << QStringList{"2 interrupted", "3 count"};
        QTest::newRow("a closed lot not written (a FIFO on lots.csv)")
            << "waiting" << 1000.0 << QStringList{"3 count", "3 count"};
        QTest::newRow("a closed lot written before the journal was told")
            << "written" << 1000.0 << QStringList{"3 count", "3 count"};
    }
    void lotsUnderWaySurviveAKill()
    {
        QFETCH(QString, before);
        QFETCH(double, nominal);
        QFETCH(QStringList, lots);
        QTemporaryDir dir;
        const QString csv = LotFilesOutput::lotsFileName(dir.path());
        Product p = lotsOfTwo();
        p.lotSize = 3;
        auto describe = [&](const Product& product) {
            RunDescription d;
            d.machine = "F7";
            d.log = {true, 100, dir.path()};
            d.product = product;
            return d;
        };
        QString error;
        qint64 container = 0;
        std::vector<FillRecord> written;
        {
            LogModel rows;
            Recording r(rows);
            Run run(r);
            QSignalSpy fills(&r, &Recording::fillCompleted);
            if (before == "waiting")
                QCOMPARE(::mkfifo(QFile::encodeName(csv).constData(), 0600), 0);
            QVERIFY(run.start(describe(p), error));
            r.linkStarted("2025-12-16-08-30-00");
            for (int i = before == "open" ? 2 : 3; i > 0; --i)
                fillOne(r, ++container, 1002);
            for (const QList<QVariant>& f : fills)
                written.push_back(f.at(0).value<FillRecord>());
            // No end: the run is killed here.
        }
        const QString journal = LotJournal::fileName(dir.path(), "F7");
        if (before == "waiting")
            QVERIFY(QFile::remove(csv));
        if (before == "written") {
            // As though the kill came after the row and before the journal let the lot go.
            QVERIFY(!QFile::exists(journal));
            QFile f(journal);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(LotJournal::text(p, {{p, written, "count"}}, {}));
        } else {
            QVERIFY(QFile::exists(journal));
        }
        {
            LogModel rows;
            Recording r(rows);
            Run run(r);
            Product next = p;
            next.nominal = nominal;
            QVERIFY(run.start(describe(next), error));
            r.linkStarted("2025-12-16-08-31-00");
            for (int i = 0; i < 3; ++i)
                fillOne(r, ++container, 1002);
            run.end();
        }
        QStringList rowsSeen;
        for (const auto& lot : testfiles::csvRecords(testfiles::content(csv)))
            rowsSeen << lot.value("PACKAGES") + ' ' + lot.value("CLOSED BY");
        QCOMPARE(rowsSeen, lots);
        QCOMPARE(QDir(dir.path()).entryList({"lot-*.pdf"}).size(), lots.size());
        QVERIFY(!QFile::exists(journal));
    }

    // A full disk or a read-only folder under the lot files: the lot waits,
    // the status says why, and once the folder takes files again the lot is
    // written whole (one header, one full row, a report that is not empty)
    // and the lot under way is kept on the disk again.
    void lotFilesWaitOutAFolderThatTakesNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("full disk") << "full";
        QTest::newRow("read-only folder") << "read-only";
    }
    void lotFilesWaitOutAFolderThatTakesNothing()
    {
        QFETCH(QString, fault);
        QTemporaryDir dir;
        const QString folder = dir.filePath("lots");
        QVERIFY(QDir().mkpath(folder));
        const bool mounted = testfiles::mountSmallDisk(folder, "256k");
        auto unmount = qScopeGuard([&] {
            if (mounted)
                QProcess::execute("umount", {folder});
        });
        if (fault == "full" && !mounted)
            QSKIP("cannot mount a small file system here (needs root)");
        // Root writes into a folder without write permission: a read-only mount then.
        auto block = [&](bool on) {
            if (fault == "full")
                return on ? testfiles::fillUp(folder + "/filler") : QFile::remove(folder + "/filler");
            if (mounted)
                return QProcess::execute("mount", {"-o", on ? "remount,ro" : "remount,rw", folder}) == 0;
            return QFile::setPermissions(folder, on ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                    : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);
        };
        LogModel rows;
        Recording r(rows);
        Run run(r);
        RunDescription d;
        d.machine = "F7";
        d.log = {true, 100000, folder};
        d.product = lotsOfTwo();
        QString error;
        QVERIFY(run.start(d, error));
        r.linkStarted("2025-12-16-08-40-00");
        fillOne(r, 1, 1004);
        QVERIFY(block(true));
        fillOne(r, 2, 1006);
        fillOne(r, 3, 1003);
        const QString status = run.statusLines().join('\n');
        QVERIFY2(status.contains("Lot files : 1 lots not written"), qPrintable(status));
        QVERIFY(block(false));
        QTRY_VERIFY_WITH_TIMEOUT((r.idle(), run.statusLines().isEmpty()), 10000);
        const QStringList lots = testfiles::lines(LotFilesOutput::lotsFileName(folder));
        QCOMPARE(lots.size(), 2);
        QCOMPARE(lots[1].count(','), lots[0].count(','));
        const QStringList pdfs = QDir(folder).entryList({"lot-*"});
        QCOMPARE(pdfs.size(), 1);
        QVERIFY(QFileInfo(QDir(folder).filePath(pdfs[0])).size() > 0);
        // The third fill is the lot under way, on the disk.
        QCOMPARE(LotJournal::read(LotJournal::fileName(folder, "F7")).open.size(), size_t(1));
        run.end();
    }

    // A lots.csv begun by an earlier version, with other columns: its rows
    // stay under their own header in a file of their own, and said.
    void aLotsFileOfEarlierColumnsIsKeptApart()
    {
        QTemporaryDir dir;
        const QByteArray earlier = "PRODUCT,UNIT,NOMINAL\r\noil,g,1000.0\r\n";
        QVERIFY(testfiles::writeFile(LotFilesOutput::lotsFileName(dir.path()), earlier));
        LotFilesOutput out(dir.path(), "F1");
        QStringList told;
        out.onEvent = [&](const QString& t) { told << t; };
        LotVerdict lot;
        lot.product = "oil";
        lot.packages = 2;
        lot.firstMs = lot.lastMs = 1765866506000;
        out.lot(lot);
        QCOMPARE(out.waiting(), 0);
        const QStringList kept = QDir(dir.path()).entryList({"lots-until-*.csv"});
        QCOMPARE(kept.size(), 1);
        QCOMPARE(testfiles::content(dir.filePath(kept[0])), earlier);
        const auto rows = testfiles::csvRecords(testfiles::content(LotFilesOutput::lotsFileName(dir.path())));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].value("LOT ID"), lotId("F1", lot));
        QCOMPARE(told.size(), 1);
        QVERIFY2(told[0].contains(kept[0]), qPrintable(told[0]));
    }

    // An alarm is an event when it is raised and when it clears: the link
    // down for longer than its limit moves its figure every second ("No
    // link for 3 s"), which the window shows, but the outputs hear it once.
    void alarmsAreEventsNotAFlood()
    {
        LogModel rows;
        Recording r(rows);
        ProbeOutput probe;
        r.addOutput(&probe);
        Product p = lotsOfTwo();
        p.linkDownAlarmS = 1;
        r.setProduct(p);
        QSignalSpy shown(&r, &Recording::alarmsChanged);
        r.linkStarted("2025-12-16-09-00-00");
        r.linkEnded(QDateTime::currentMSecsSinceEpoch());
        // Three figures of the same alarm shown: raised, then moved twice.
        QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 3, 10000);
        QCOMPARE(probe.events.filter("alarms ").size(), 1);
        QCOMPARE(probe.events.filter("alarms ").first(), QString("alarms link-down"));
        // Frames again: cleared, one event more.
        r.linkStarted("2025-12-16-09-00-10");
        fillOne(r, 1, 1004);
        QTRY_VERIFY(r.alarms().empty());
        QCOMPARE(probe.events.filter("alarms ").size(), 2);
        r.removeOutput(&probe);
    }

    // A journal cut by a kill in the middle of a line: the whole lines are
    // read, the cut one is named.
    void aCutJournalLineIsSkippedAndNamed()
    {
        QTemporaryDir dir;
        const QString name = LotJournal::fileName(dir.path(), "");
        FillRecord a, b;
        a.container = 1;
        a.settledNet = 1001;
        b.container = 2;
        b.settledNet = 999;
        b.flags = FillGap;
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(LotJournal::text(lotsOfTwo(), {}, {a, b}) + "fill 3 17659");
        f.close();
        const LotJournal::Contents c = LotJournal::read(name);
        QVERIFY(c.product && *c.product == lotsOfTwo());
        QCOMPARE(c.open, (std::vector<FillRecord>{a, b}));
        QCOMPARE(c.damaged, QStringList{"line 5: cut short"});
    }

    // A journal made huge (planted, or grown by a fault) is read no further
    // than any journal of lots under way goes: memory stays bounded.
    void aHugeJournalIsReadOnlyAsFarAsAJournalGoes()
    {
        QTemporaryDir dir;
        const QString name = LotJournal::fileName(dir.path(), "");
        FillRecord a;
        a.container = 1;
        a.settledNet = 1001;
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(LotJournal::text(lotsOfTwo(), {}, {}));
        const QByteArray line = LotJournal::fillLine(a);
        QByteArray block;
        while (block.size() < (1 << 20))
            block += line;
        for (qint64 at = 0; at < LotJournal::MostBytes + (8 << 20); at += block.size())
            f.write(block);
        f.close();
        const LotJournal::Contents c = LotJournal::read(name);
        QVERIFY(qint64(c.open.size()) * line.size() <= LotJournal::MostBytes);
        QCOMPARE(c.damaged.size(), 1);
        QVERIFY2(c.damaged[0].contains("larger than any journal"), qPrintable(c.damaged[0]));
    }

    // A lot waiting to be written when the output folder changes is written
    // into the new one, not dropped with the old output.
    void aWaitingLotFollowsTheFolder()
    {
        QTemporaryDir a, b;
        QVERIFY(QFile::link(a.filePath("elsewhere.txt"), LotFilesOutput::lotsFileName(a.path())));
        LogModel rows;
        Recording r(rows);
        Run run(r);
        RunDescription d;
        d.machine = "F7";
        d.log = {true, 100, a.path()};
        d.product = lotsOfTwo();
        QString error;
        QVERIFY(run.start(d, error));
        QStringList told;
        run.onEvent = [&](const Output&, const QString& t) { told << t; };
        r.linkStarted("2025-12-16-08-20-00");
        fillOne(r, 1, 1004);
        fillOne(r, 2, 1006);
        QCOMPARE(told.size(), 1); // not written: said
        run.setLog({true, 100, b.path()});
        QCOMPARE(testfiles::lines(LotFilesOutput::lotsFileName(b.path())).size(), 2);
        QVERIFY(run.statusLines().isEmpty());
    }

    // Two programs on one folder: the header goes first, once, whoever made
    // the file (here it is there, still empty, when the first lot comes).
    void lotsFileHasOneHeaderWhoeverMadeIt()
    {
        QTemporaryDir dir;
        QFile made(LotFilesOutput::lotsFileName(dir.path()));
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        LotFilesOutput first(dir.path(), "F1"), second(dir.path(), "F2");
        LotVerdict lot;
        lot.product = "oil";
        for (int i = 0; i < 3; ++i) {
            lot.firstMs = lot.lastMs = 1765866506000 + i * 1000;
            (i % 2 ? second : first).lot(lot);
        }
        const QStringList lines = testfiles::lines(made.fileName());
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines.first().startsWith(QString::fromUtf8(lotCsvHeader()).section(',', 0, 0)),
                 qPrintable(lines.first()));
        QCOMPARE(lines.filter(lines.first()).size(), 1);
    }

    void rowsAreSavedEveryNAndAtTheEnd()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        run.setLog({true, 3, m_dir.path()});
        QSignalSpy saved(&run.csvLog(), &CsvLogOutput::saved);
        QSignalSpy added(&r, &Recording::rowAdded);
        r.linkStarted("2025-12-16-07-08-26");
        for (int i = 1; i <= 7; ++i) {
            if (i == 5)
                r.HoldPending = true;
            feed(r, frame(i, 100 + i));
        }
        QCOMPARE(added.size(), 7);
        QCOMPARE(saved.size(), 2);
        QCOMPARE(rows.rowCount(), 1);
        r.linkEnded(m_clock);
        QCOMPARE(saved.size(), 3);
        const auto last = saved.last().first().value<SaveResult>();
        QVERIFY(last.error.isEmpty());
        QCOMPARE(last.fileName, m_dir.filePath("2025-12-16-07-08-26.csv"));
        QCOMPARE(rows.rowCount(), 0);

        const QStringList lines = testfiles::lines(last.fileName);
        QCOMPARE(lines.size(), 1 + 7);
        for (int i = 1; i <= 7; ++i) {
            const QStringList cells = lines[i].split(',');
            QCOMPARE(cells.value(1).toInt(), i);
            QCOMPARE(cells.value(2).toInt(), 100 + i);
            QCOMPARE(cells.last(), i == 5 ? QStringLiteral("true") : QStringLiteral("false"));
        }
        QVERIFY(!r.HoldPending);
    }

    void aFailedSaveLosesNothingAndIsTriedAgain()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        const QString folder = m_dir.filePath("not-yet");
        run.setLog({true, 1, folder});
        QSignalSpy saved(&run.csvLog(), &CsvLogOutput::saved);
        r.linkStarted("2025-12-16-07-09-00");
        feed(r, frame(1, 101));
        QCOMPARE(saved.size(), 1);
        const auto failed = saved.last().first().value<SaveResult>();
        QVERIFY(!failed.error.isEmpty());
        QCOMPARE(failed.rowsWaiting, 1);
        QVERIFY(run.csvLog().saveFailing());
        // Frames go on coming; the rows wait, and no save is tried for each.
        feed(r, frame(2, 102));
        feed(r, frame(3, 103));
        QCOMPARE(rows.rowCount(), 3);
        QVERIFY(saved.size() <= 2);
        // The folder is back: a pass with nothing to read lands the rows, on the retry's schedule.
        QVERIFY(QDir().mkpath(folder));
        QTRY_VERIFY_WITH_TIMEOUT((r.idle(), !run.csvLog().saveFailing()), 5000);
        QCOMPARE(rows.rowCount(), 0);
        QVERIFY(saved.last().first().value<SaveResult>().error.isEmpty());
        const QStringList lines = testfiles::lines(folder + "/2025-12-16-07-09-00.csv");
        QCOMPARE(lines.size(), 1 + 3);
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(lines[i].split(',').value(1).toInt(), i);
    }

    void aLostLinkSavesAndLoggingOffKeepsNoRows()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        run.setLog({true, 100, m_dir.path()});
        r.linkStarted("2025-12-16-07-10-00");
        feed(r, frame(1, 101));
        r.linkLost();
        QCOMPARE(rows.rowCount(), 0);
        QCOMPARE(testfiles::lines(m_dir.filePath("2025-12-16-07-10-00.csv")).size(), 2);

        run.setLog({false, 1, m_dir.path()});
        QSignalSpy taken(&r, &Recording::frameTaken);
        r.HoldPending = true;
        feed(r, frame(2, 102));
        QCOMPARE(rows.rowCount(), 0);
        QCOMPARE(taken.size(), 1);
        QVERIFY(r.HoldPending); // kept for the first row once logging is on again
        r.linkEnded(m_clock);
        QCOMPARE(testfiles::lines(m_dir.filePath("2025-12-16-07-10-00.csv")).size(), 2);
    }

    void fillsAreTrackedWhateverIsLogged()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        run.setLog({false, 1, m_dir.path()});
        QSignalSpy fills(&r, &Recording::fillCompleted);
        r.linkStarted("2025-12-16-07-11-00");
        feed(r, frame(4, 0, 1));
        feed(r, frame(4, 600, 2));
        feed(r, frame(4, 998, 4));  // reached its limit
        feed(r, frame(4, 1004, 0)); // the product in flight lands
        QCOMPARE(fills.size(), 0);  // still settling
        feed(r, frame(4, 10, 0));   // lifted off
        QCOMPARE(fills.size(), 1);
        const auto done = fills.first().first().value<FillRecord>();
        QCOMPARE(done.container, 4);
        QCOMPARE(done.settledNet, 1004);
        QCOMPARE(done.outcome, FillOutcome::ReachedLimit);

        // Disconnect in the middle of a fill, Connect, and the same container
        // fills on: one fill, not two.
        feed(r, frame(5, 0, 1));
        feed(r, frame(5, 300, 2));
        r.linkEnded(m_clock);
        QCOMPARE(fills.size(), 1);
        r.linkStarted("2025-12-16-07-12-00");
        feed(r, frame(5, 700, 2));
        feed(r, frame(6, 1001, 4));
        feed(r, frame(6, 10, 0));
        QCOMPARE(fills.size(), 2);
        const auto joined = fills.last().first().value<FillRecord>();
        QCOMPARE(joined.container, 5);
        QCOMPARE(joined.outcome, FillOutcome::ReachedLimit);
        QCOMPARE(joined.settledNet, 1001);
        QVERIFY(joined.flags & FillJoined);

        // Cut by the last Disconnect: reported as cut short when the run ends.
        feed(r, frame(7, 0, 1));
        feed(r, frame(7, 300, 2));
        r.linkEnded(m_clock);
        QCOMPARE(fills.size(), 2);
        r.endFills();
        QCOMPARE(fills.size(), 3);
        QCOMPARE(fills.last().first().value<FillRecord>().outcome, FillOutcome::LinkEnded);
    }

    // Disconnect in the middle of a fill and Connect again: two log files.
    // Read together they give the one fill the live record gave; the first
    // alone, a fill cut short.
    void aFillAcrossTwoLogFilesIsOne()
    {
        LogModel rows;
        Recording r(rows);
        Run run(r);
        run.setLog({true, 1000, m_dir.path()});
        QSignalSpy fills(&r, &Recording::fillCompleted);
        r.linkStarted("2025-12-16-07-20-00");
        feed(r, frame(8, 0, 0));
        feed(r, frame(8, 0, 1));
        feed(r, frame(8, 318, 2));
        r.linkEnded(m_clock);
        m_clock += 20000;
        r.linkStarted("2025-12-16-07-20-20");
        feed(r, frame(8, 500, 2));
        feed(r, frame(9, 1003, 4));
        feed(r, frame(9, 1007, 0));
        feed(r, frame(9, 0, 0)); // lifted
        r.linkEnded(m_clock);
        r.endFills();
        QCOMPARE(fills.size(), 1);
        const auto live = fills.first().first().value<FillRecord>();
        QCOMPARE(live.settledNet, 1007);
        QCOMPARE(live.flags, quint8(FillJoined | FillGap));

        const QString first = m_dir.filePath("2025-12-16-07-20-00.csv"),
                      second = m_dir.filePath("2025-12-16-07-20-20.csv");
        const std::vector<FillRecord> both = fillsInLogs({first, second});
        QCOMPARE(both.size(), size_t(1));
        QCOMPARE(both.front(), live);
        const std::vector<FillRecord> alone = fillsInLogs({first});
        QCOMPARE(alone.size(), size_t(1));
        QCOMPARE(alone.front().outcome, FillOutcome::LinkEnded);
        QCOMPARE(alone.front().settledNet, 318);
    }
};

QTEST_MAIN(TestRecording)
#include "tst_recording.moc"

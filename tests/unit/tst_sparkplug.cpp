#include "publish/PublishMessages.h"
#include "publish/PublishSettings.h"
#include "publish/Sparkplug.h"

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

using namespace ambrel;
using namespace ambrel::sparkplug;

namespace {

// The payload as an independent decoder reads it: protoc --decode with the schema.
QString decoded(const QByteArray& payload)
{
    QProcess protoc;
    const QFileInfo proto(QStringLiteral(AMBREL_SPARKPLUG_PROTO));
    protoc.start(QStringLiteral("protoc"),
                 {"--decode=sparkplug.Payload", "--proto_path=" + proto.absolutePath(), proto.fileName()});
    if (!protoc.waitForStarted())
        return QStringLiteral("protoc did not start");
    protoc.write(payload);
    protoc.closeWriteChannel();
    protoc.waitForFinished(30000);
    return QString::fromUtf8(protoc.readAllStandardOutput() + protoc.readAllStandardError());
}

} // namespace

// Sparkplug B payloads and topics, read back by protoc, not by our own code.
class TestSparkplug : public QObject {
    Q_OBJECT

private slots:
    void primaryHostState_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("said"); // -1 nothing, 0 offline, 1 online
        QTest::newRow("online") << QByteArray(R"({"online":true,"timestamp":2000})") << 1;
        QTest::newRow("offline") << QByteArray(R"({"online":false,"timestamp":1000})") << 0;
        QTest::newRow("not JSON") << QByteArray("ONLINE") << -1;
        QTest::newRow("online as text") << QByteArray(R"({"online":"true","timestamp":2000})") << -1;
        QTest::newRow("no time") << QByteArray(R"({"online":true})") << -1;
    }
    void primaryHostState()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, said);
        const std::optional<HostState> state = parseHostState(payload);
        QCOMPARE(state ? int(state->online) : -1, said);
    }

    void legacyHostState()
    {
        QCOMPARE(parseLegacyHostState("ONLINE", 5)->online, true);
        QCOMPARE(parseLegacyHostState("OFFLINE\n", 5)->timestampMs, 5);
        QVERIFY(!parseLegacyHostState("online", 5));
        QVERIFY(!parseLegacyHostState(R"({"online":true,"timestamp":2000})", 5));
    }

    // A host gives a stop its reason through the node's String metric.
    void stopReasonCommands_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("command");
        const QString json = QStringLiteral(R"({"stop":"2027-01-05T04:30:39.265Z","reason":"cleaning"})");
        QTest::newRow("the String metric")
            << encodePayload(1, {{QStringLiteral("Shift/Stop reason"), 0, String, json, 1, false}}, 0)
            << json.toUtf8();
        QTest::newRow("beside a rebirth")
            << encodePayload(1,
                             {{QStringLiteral("Node Control/Rebirth"), 0, Boolean, true, 1, false},
                              {QStringLiteral("Shift/Stop reason"), 0, String, json, 1, false}},
                             0)
            << json.toUtf8();
        QTest::newRow("typed otherwise")
            << encodePayload(1, {{QStringLiteral("Shift/Stop reason"), 0, Int64, qint64(3), 1, false}}, 0)
            << QByteArray();
        QTest::newRow("another metric")
            << encodePayload(1, {{QStringLiteral("Stop reason"), 0, String, json, 1, false}}, 0)
            << QByteArray();
        QTest::newRow("not a payload") << QByteArray("\xff\xff\xff", 3) << QByteArray();
    }
    void stopReasonCommands()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, command);
        const std::optional<QByteArray> got = stopReasonCommand(payload);
        QCOMPARE(bool(got), !command.isEmpty());
        if (got)
            QCOMPARE(*got, command);
    }

    void rebirthCommands_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("rebirth");
        auto command = [](DataType type, bool value) {
            return encodePayload(1, {{QStringLiteral("Node Control/Rebirth"), 0, type, value, 1, false}}, 0);
        };
        QTest::newRow("Boolean true") << command(Boolean, true) << true;
        QTest::newRow("Boolean false") << command(Boolean, false) << false;
        QTest::newRow("true, typed as a string") << command(String, true) << false;
        QTest::newRow("another metric")
            << encodePayload(1, {{QStringLiteral("Rebirth"), 0, Boolean, true, 1, false}}, 0) << false;
        QTest::newRow("not a payload") << QByteArray("\xff\xff\xff", 3) << false;
    }
    void rebirthCommands()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, rebirth);
        QCOMPARE(isRebirthCommand(payload), rebirth);
    }

    // STATE messages of a session, each "on" or "off" with its timestamp
    // relative to this clock in seconds ("|" a new session): whether the
    // host is online at the end, and how many were passed over as older.
    void primaryHostStateSequences_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<bool>("online");
        QTest::addColumn<int>("passedOver");
        QTest::newRow("in order") << "on@-10 off@-5 on@0" << true << 0;
        QTest::newRow("an older retained one") << "on@0 off@-10" << true << 1;
        QTest::newRow("online from a clock a year ahead, then the true offline")
            << "on@31536000 off@1" << false << 0;
        QTest::newRow("offline from a clock a year ahead, then the true online")
            << "off@31536000 on@1" << true << 0;
        QTest::newRow("ahead, set back, then online again") << "on@31536000 off@1 on@2" << true << 0;
        QTest::newRow("a little ahead is the newest") << "on@60 off@30" << true << 1;
        QTest::newRow("a new session forgets the newest") << "on@10 | off@-10" << false << 0;
    }
    void primaryHostStateSequences()
    {
        QFETCH(QString, sequence);
        QFETCH(bool, online);
        QFETCH(int, passedOver);
        const qint64 now = 1765866506000;
        HostWatch watch;
        int passed = 0;
        for (const QString& step : sequence.split(' ')) {
            if (step == "|") {
                watch.reset();
                continue;
            }
            const QStringList parts = step.split('@');
            const HostState state{parts[0] == "on", now + parts[1].toLongLong() * 1000};
            if (!watch.take(state, now))
                ++passed;
        }
        QCOMPARE(watch.online(), online);
        QCOMPARE(passed, passedOver);
    }

    void ids_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "Hall1" << true;
        QTest::newRow("with a dash and digits") << "filler-07" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("a level") << "hall/1" << false;
        QTest::newRow("a wildcard") << "hall+" << false;
        QTest::newRow("all below") << "#" << false;
    }
    void ids()
    {
        QFETCH(QString, id);
        QFETCH(bool, valid);
        QCOMPARE(sparkplugIdProblem(id, QStringLiteral("group ID")).isEmpty(), valid);
    }

    void topics()
    {
        QCOMPARE(topic("Plant", "NBIRTH", "logger1"), QString("spBv1.0/Plant/NBIRTH/logger1"));
        QCOMPARE(topic("Plant", "DDATA", "logger1", "F2"), QString("spBv1.0/Plant/DDATA/logger1/F2"));
    }

    void birthAndDeathCarryTheSameBdSeq()
    {
        const QString birth = decoded(nodeBirth(1765866506123, 7, 0));
        QVERIFY2(birth.contains("timestamp: 1765866506123") && birth.contains("seq: 0") &&
                     birth.contains("name: \"bdSeq\"\n  timestamp: 1765866506123\n  datatype: 4") &&
                     birth.contains("long_value: 7") && birth.contains("name: \"Node Control/Rebirth\"") &&
                     birth.contains("boolean_value: false"),
                 qPrintable(birth));
        // The lot metrics only for a run with lots.
        QVERIFY(birth.contains("name: \"Lot/packages\""));
        const QString noLots = decoded(nodeBirth(1765866506123, 7, 0, {}, {}, {}, false));
        QVERIFY2(!noLots.contains("Lot/") && noLots.contains("name: \"Fill/id\""), qPrintable(noLots));
        // Where the chain over the records stands, only when one is kept: in
        // the birth by name, in data by alias.
        QVERIFY(!birth.contains("Records/Chain"));
        const QByteArray chain = R"({"chain":"chain-1.chain","link":"ab12","save":40})";
        const QString withChain = decoded(nodeBirth(1765866506123, 7, 0, {}, {}, {}, false, chain));
        QVERIFY2(withChain.contains("name: \"Records/Chain\"\n  alias: 401") &&
                     withChain.contains(R"(\"save\":40)"),
                 qPrintable(withChain));
        const QString data = decoded(encodePayload(1765866506200, chainMetrics(chain, 1765866506200), 3));
        QVERIFY2(data.contains("alias: 401") && !data.contains("name:") && data.contains("chain-1.chain"),
                 qPrintable(data));
        // The shift's figures: OEE and its factors as doubles, one not given as null.
        const QByteArray shift =
            R"({"shift":"Early","availability":0.75,"performance":0.5,"quality":null,"oee":null})";
        const QString withShift = decoded(nodeBirth(1765866506123, 7, 0, {}, {}, {}, false, {}, shift));
        QVERIFY2(withShift.contains("name: \"Shift/Name\"\n  alias: 501") &&
                     withShift.contains("name: \"Shift/Availability\"\n  alias: 502") &&
                     withShift.contains("double_value: 0.75") &&
                     withShift.contains("name: \"Shift/OEE\"\n  alias: 505") &&
                     withShift.contains("name: \"Shift/Figures\"\n  alias: 506"),
                 qPrintable(withShift));
        const QString shiftData =
            decoded(encodePayload(1765866506200, shiftMetrics(shift, 1765866506200), 4));
        QVERIFY2(shiftData.contains("alias: 504") && shiftData.contains("is_null: true") &&
                     shiftData.contains("double_value: 0.5") && !shiftData.contains("name:"),
                 qPrintable(shiftData));
        const QString death = decoded(nodeDeath(1765866507000, 7));
        QVERIFY2(death.contains("long_value: 7") && !death.contains("seq:"), qPrintable(death));
    }

    void frameMetricsAndOnlyTheChanged()
    {
        DeviceStatus a;
        a.ContainerNumber = 5000000000LL; // beyond 32 bits
        a.Weight = -12;
        a.Tare = 150;
        a.AutoFill = true;
        const QString birth = decoded(encodePayload(1765866506000, frameMetrics(a, 1765866506000), 1));
        QCOMPARE(birth.count("metrics {"), FrameFieldCount);
        QVERIFY2(birth.contains("name: \"ContainerNumber\"\n  alias: 1") &&
                     birth.contains("long_value: 5000000000"),
                 qPrintable(birth));
        // Int32 as Sparkplug B stores it: two's complement in the 32-bit field.
        QVERIFY2(birth.contains("name: \"Weight\"\n  alias: 2") && birth.contains("int_value: 4294967284"),
                 qPrintable(birth));
        QVERIFY(birth.contains("name: \"AutoFill\"") && birth.contains("boolean_value: true"));

        DeviceStatus b = a;
        b.Weight = 480;
        b.AutoFill = false;
        const QString data = decoded(encodePayload(1765866506100, changedMetrics(a, b, 1765866506100), 2));
        QCOMPARE(data.count("metrics {"), 2);
        QVERIFY2(!data.contains("name:") && data.contains("alias: 2") && data.contains("int_value: 480") &&
                     data.contains("boolean_value: false"),
                 qPrintable(data));
        QVERIFY(changedMetrics(b, b, 0).empty());
    }

    void historicalFlag()
    {
        const QString text = decoded(encodePayload(
            1765866600000, {{QStringLiteral("Fill/SettledNet"), 0, Int64, qint64(1006), 1765866506000, true}},
            3));
        QVERIFY2(text.contains("is_historical: true") && text.contains("timestamp: 1765866506000"),
                 qPrintable(text));
    }

    // A fill record from the queue as node metrics: by alias, typed, stamped
    // with the fill's end; a lot's from its own aliases; the alarms' list.
    void recordsAndAlarmsAsMetrics()
    {
        FillRecord r;
        r.container = 12;
        r.startMs = 1765866506123;
        r.endMs = 1765866511123;
        r.target = 1000;
        r.settledNet = 1006;
        const QString fill = decoded(encodePayload(1765866600000, recordMetrics(fillJson("F1", r), true), 4));
        QCOMPARE(fill.count("metrics {"), 15);
        // By alias only, their types as the birth declared them.
        QVERIFY2(fill.contains("alias: 101\n  timestamp: 1765866511123\n  is_historical: true\n"
                               "  string_value: \"F1/2025-12-16T06:28:26.123Z/12\"") &&
                     fill.contains("alias: 110\n  timestamp: 1765866511123\n  is_historical: true\n"
                                   "  long_value: 1006") &&
                     fill.contains("is_historical: true\n  long_value: 1765866511123") &&
                     !fill.contains("datatype"),
                 qPrintable(fill));

        LotVerdict lot;
        lot.firstMs = 1765866506123;
        lot.lastMs = 1765870106123;
        lot.mean = 1002.5;
        lot.pass = true;
        const QString lotText = decoded(encodePayload(1, recordMetrics(lotJson("F1", lot), false), 5));
        QCOMPARE(lotText.count("metrics {"), 36);
        // A figure the lot lacks the inputs for (no reference sample under 100 packages) is null.
        QVERIFY2(lotText.contains("alias: 231\n  timestamp: 1765870106123\n  is_null: true"),
                 qPrintable(lotText));
        QVERIFY2(lotText.contains("alias: 214\n  timestamp: 1765870106123\n  double_value: 1002.5") &&
                     !lotText.contains("is_historical"),
                 qPrintable(lotText));
        QVERIFY(recordMetrics("not a record", false).empty());

        // A birth after them carries the last fill's values by name and
        // alias, not historical; a lot that has not been, declared null.
        const QString birth = decoded(nodeBirth(1765866600000, 3, 0, {}, fillJson("F1", r)));
        QVERIFY2(birth.contains("name: \"Fill/settledNet\"\n  alias: 110\n  timestamp: 1765866511123\n"
                                "  datatype: 4\n  long_value: 1006") &&
                     birth.contains("name: \"Fill/id\"\n  alias: 101") &&
                     birth.contains("name: \"Lot/id\"\n  alias: 201\n  timestamp: 1765866600000\n"
                                    "  datatype: 12\n  is_null: true") &&
                     !birth.contains("is_historical"),
                 qPrintable(birth));

        const std::vector<Alarm> alarms{{"below-t2", "A package below T2", "Stop the line"}};
        const QString alarmText =
            decoded(encodePayload(1, alarmMetrics(alarmsJson("F1", alarms, 1765866506123), 7, true), 6));
        QVERIFY2(alarmText.contains("name: \"Alarms/Count\"\n  alias: 301") &&
                     alarmText.contains("long_value: 1") &&
                     alarmText.contains("string_value: \"[{\\\"action\\\":\\\"Stop the line\\\""),
                 qPrintable(alarmText));
    }

    void sequenceWraps()
    {
        QCOMPARE(nextSeq(0), 1);
        QCOMPARE(nextSeq(254), 255);
        QCOMPARE(nextSeq(255), 0);
        QVERIFY(decoded(nodeBirth(1, 1, 255)).contains("seq: 255"));
    }
};

QTEST_GUILESS_MAIN(TestSparkplug)
#include "tst_sparkplug.moc"

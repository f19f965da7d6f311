#include "MqttBroker.h"
#include "PtyPeer.h"
#include "TestFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// One metric as protoc printed it.
struct Metric {
    QString name;
    quint64 alias = 0;
    qint64 timestamp = 0;
    int datatype = 0;
    bool historical = false;
    bool null = false;
    QString value; // the text after "<kind>_value: "
    QString templateRef;
    std::vector<Metric> members; // a template's, by name

    const Metric* member(const QString& n) const
    {
        for (const Metric& m : members)
            if (m.name == n)
                return &m;
        return nullptr;
    }
};

// One message as a subscriber got it, its payload decoded by protoc.
struct Message {
    QString type; // NBIRTH, DDATA, ...
    QString topic;
    qint64 timestamp = 0;
    int seq = -1; // -1: none
    QList<Metric> metrics;

    const Metric* named(const QString& name) const
    {
        for (const Metric& m : metrics)
            if (m.name == name)
                return &m;
        return nullptr;
    }
};

// protoc's text form of a batch of payloads, line by line: "payload {",
// "metrics {" (a template's members nested in "template_value {"), other
// blocks (properties), "key: value" and "}".
QList<Message> parseDecoded(const QString& text)
{
    QList<Message> out;
    QStringList blocks;     // the blocks open, outermost first
    QList<Metric*> metrics; // the metrics open, outermost first
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.endsWith(u" {")) {
            const QString block = line.chopped(2);
            if (block == u"payload") {
                out.append(Message{});
            } else if (block == u"metrics") {
                if (metrics.isEmpty()) {
                    out.last().metrics.append(Metric{});
                    metrics.append(&out.last().metrics.last());
                } else {
                    metrics.last()->members.emplace_back();
                    metrics.append(&metrics.last()->members.back());
                }
            }
            blocks.append(block);
            continue;
        }
        if (line == u"}") {
            if (!blocks.isEmpty() && blocks.takeLast() == u"metrics")
                metrics.removeLast();
            continue;
        }
        const qsizetype colon = line.indexOf(u": ");
        if (colon <= 0 || out.isEmpty())
            continue;
        const QString key = line.left(colon);
        QString value = line.mid(colon + 2);
        if (value.startsWith(u'"'))
            value = value.mid(1).chopped(1);
        if (blocks.size() == 1) {
            if (key == u"timestamp")
                out.last().timestamp = value.toLongLong();
            else if (key == u"seq")
                out.last().seq = value.toInt();
            continue;
        }
        if (metrics.isEmpty())
            continue;
        Metric& m = *metrics.last();
        if (blocks.last() == u"template_value") {
            if (key == u"template_ref")
                m.templateRef = value;
            continue;
        }
        if (blocks.last() != u"metrics")
            continue; // properties
        if (key == u"name")
            m.name = value;
        else if (key == u"alias")
            m.alias = value.toULongLong();
        else if (key == u"timestamp")
            m.timestamp = value.toLongLong();
        else if (key == u"datatype")
            m.datatype = value.toInt();
        else if (key == u"is_historical")
            m.historical = value == u"true";
        else if (key == u"is_null")
            m.null = value == u"true";
        else if (key.endsWith(u"_value"))
            m.value = value;
    }
    return out;
}

// A varint as protobuf writes it.
QByteArray varint(quint64 v)
{
    QByteArray out;
    do {
        char b = char(v & 0x7f);
        v >>= 7;
        if (v)
            b = char(b | 0x80);
        out.append(b);
    } while (v);
    return out;
}

} // namespace

// The recorder as a Sparkplug B edge node, against a real mosquitto and the
// simulator; every payload read back by protoc with the schema, not by the
// program's own code.
class TestSparkplugEdge : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The conformance run, made once for all its rows.
    bool m_conformanceRun = false;
    QJsonObject m_report;
    QString m_brokerLog;
    std::vector<testfiles::FillTruth> m_truth;

    // A real mosquitto logging every packet, a primary host on Tahu's codec
    // that comes online 1.5 s after the node connected, the simulator, and
    // the recorder with a product, lots of 4, shifts and the audit; fills,
    // a rebirth the host asks for by alias, and a clean stop.
    void runConformance()
    {
        if (m_conformanceRun)
            return;
        m_conformanceRun = true;
        MqttBroker broker(path("broker-tck"), "log_type all");
        QVERIFY(broker.start());
        QProcess host;
        const QString report = path("tck-report.json");
        startSparkplugHost(host, QStringLiteral(AMBREL_SPARKPLUG_HOST_JS),
                           QStringLiteral(AMBREL_SPARKPLUG_HOST_MODULES), broker.port(), report, {"1500"});
        QVERIFY2(host.waitForStarted(), "node did not start: scripts/install-deps --test installs it");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(report + ".started") || host.state() != QProcess::Running,
                                 20000);
        QVERIFY2(
            host.state() == QProcess::Running,
            "the primary host ended at once: are its packages installed (ctest's sparkplug_host_install)?");
        QProcess sim, recorder;
        QFile::remove(path("fills.txt"));
        startSim(sim, {"--rate", "250", "--speed", "100", "--cycle", "24", "--seed", "12", "--log-fills",
                       path("fills.txt")});
        startRecorder(recorder, broker.port(), "E8",
                      {"--sparkplug-host", "SCADA", "--nominal", "1000", "--lot-size", "4", "--shifts",
                       "00:00 Day", "--audit"});
        auto seen = [&](const QString& what) {
            return testfiles::lines(report + ".seen").count(what + " E8");
        };
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= 10, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(path("out/mqtt-queue-E8.txt")).size(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(seen("NBIRTH"), 2, 30000); // the rebirth the host asked for
        stop(recorder);
        sim.terminate();
        sim.waitForFinished();
        QTRY_COMPARE_WITH_TIMEOUT(seen("NDEATH"), 1, 20000);
        QCOMPARE(::kill(pid_t(host.processId()), SIGTERM), 0);
        QVERIFY(host.waitForFinished(20000));
        const QJsonDocument doc = QJsonDocument::fromJson(testfiles::content(report));
        QVERIFY2(doc.isObject(), "no report from the primary host");
        m_report = doc.object();
        m_brokerLog = broker.log();
        m_truth = testfiles::simulatorFills(path("fills.txt"));
    }

    // The node's PUBLISHes of one message type as the broker logged them:
    // "q<qos> r<retain>" each.
    QSet<QString> published(const QString& type) const
    {
        QSet<QString> out;
        static const QRegularExpression line(
            R"(Received PUBLISH from ambrel-E8 \(d\d, q(\d), r(\d), m\d+, 'spBv1\.0/Plant/(\w+)/)");
        for (auto it = line.globalMatch(m_brokerLog); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.captured(3) == type)
                out.insert(QStringLiteral("q%1 r%2").arg(m.captured(1), m.captured(2)));
        }
        return out;
    }

    QString path(const QString& n) const { return m_dir.filePath(n); }

    QProcess* protoc(const QStringList& args)
    {
        auto* p = new QProcess(this);
        const QFileInfo schema(QStringLiteral(AMBREL_SPARKPLUG_PROTO));
        p->start(QStringLiteral("protoc"), args + QStringList{"--proto_path=" + schema.absolutePath(),
                                                              "--proto_path=" + m_dir.path(), "batch.proto"});
        return p;
    }

    // The subscriber's messages under spBv1.0/ (but a host's STATE, which is
    // JSON), decoded in one protoc run: the payloads go as the repeated field
    // of a batch message.
    QList<Message> received(const MqttSubscriber& sub)
    {
        QList<MqttSubscriber::Message> raw = sub.messages();
        raw.removeIf([](const MqttSubscriber::Message& m) { return m.topic.startsWith("spBv1.0/STATE/"); });
        QByteArray batch;
        for (const auto& m : raw)
            batch += char(0x0a) + varint(quint64(m.payload.size())) + m.payload;
        QProcess* p = protoc({"--decode=Batch"});
        p->waitForStarted();
        p->write(batch);
        p->closeWriteChannel();
        p->waitForFinished(60000);
        QList<Message> out = parseDecoded(QString::fromUtf8(p->readAllStandardOutput()));
        delete p;
        if (out.size() != raw.size())
            return {};
        for (qsizetype i = 0; i < out.size(); ++i) {
            out[i].topic = raw[i].topic;
            out[i].type = raw[i].topic.section(u'/', 2, 2);
        }
        return out;
    }
    static QList<Message> ofType(const QList<Message>& all, const QString& type)
    {
        QList<Message> out;
        for (const Message& m : all)
            if (m.type == type)
                out.append(m);
        return out;
    }
    // NCMD "Node Control/Rebirth" = true, encoded by protoc from text.
    QByteArray rebirthCommand()
    {
        QProcess* p = protoc({"--encode=sparkplug.Payload"});
        p->waitForStarted();
        p->write(
            "timestamp: 1\nmetrics { name: \"Node Control/Rebirth\" datatype: 11 boolean_value: true }\n");
        p->closeWriteChannel();
        p->waitForFinished(30000);
        const QByteArray out = p->readAllStandardOutput();
        delete p;
        return out;
    }

    void startSim(QProcess& sim, const QStringList& args)
    {
        QFile::remove(path("port"));
        sim.start(QStringLiteral(AMBREL_SIM),
                  QStringList{"--link", path("port"), "--self-check", "0"} + args);
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(QFile::exists(path("port")));
    }
    void startRecorder(QProcess& recorder, int port, const QString& machine, const QStringList& more = {})
    {
        recorder.setStandardOutputFile(path("events-" + machine + ".txt"), QIODevice::Append);
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       QStringList{"--record", "--port", path("port"), "--out", path("out"), "--mqtt",
                                   QStringLiteral("mqtt://127.0.0.1:%1").arg(port), "--machine", machine,
                                   "--sparkplug", "Plant"} +
                           more);
        QVERIFY(recorder.waitForStarted());
    }
    static void stop(QProcess& p)
    {
        QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
        QVERIFY(p.waitForFinished(20000));
    }

    // The fill (or lot) records among the node's NDATA, the instances of
    // their template by alias, each member as "Fill/<member>" with the
    // record's time and historical flag: each record once (a copy sent again
    // is the same), in the order first seen.
    static QList<QHash<QString, Metric>> fills(const QList<Message>& all, const QString& kind = "Fill/")
    {
        const quint64 alias = kind == u"Fill/" ? 101 : 201;
        QList<QHash<QString, Metric>> out;
        QSet<QString> seen;
        for (const Message& d : ofType(all, "NDATA"))
            for (const Metric& m : d.metrics) {
                if (m.alias != alias)
                    continue;
                QHash<QString, Metric> record;
                for (Metric member : m.members) {
                    member.historical = m.historical;
                    record.insert(kind + member.name, member);
                }
                if (!record.contains(kind + "id") || seen.contains(record[kind + "id"].value))
                    continue;
                seen.insert(record[kind + "id"].value);
                out.append(record);
            }
        return out;
    }
    static void compareWithTruth(const QList<QHash<QString, Metric>>& got, const QString& fillLog)
    {
        const std::vector<testfiles::FillTruth> truth = testfiles::simulatorFills(fillLog);
        QCOMPARE(size_t(got.size()), truth.size());
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i]["Fill/container"].value.toLongLong(), truth[size_t(i)].container);
            QCOMPARE(got[i]["Fill/target"].value.toLongLong(), truth[size_t(i)].target);
            QCOMPARE(got[i]["Fill/settledNet"].value.toLongLong(), truth[size_t(i)].settled);
        }
    }

private slots:
    // Every statement of Sparkplug 3.0 that binds this edge node, as a
    // primary host on Eclipse Tahu's codec checked each message it got.
    void conformanceByTheHost_data()
    {
        QTest::addColumn<QString>("id");
        for (const char* id : {"tck-id-message-flow-edge-node-birth-publish-phid-wait",
                               "tck-id-payloads-nbirth-seq",
                               "tck-id-topics-nbirth-seq-num",
                               "tck-id-payloads-nbirth-timestamp",
                               "tck-id-topics-nbirth-timestamp",
                               "tck-id-payloads-nbirth-bdseq",
                               "tck-id-topics-nbirth-bdseq-included",
                               "tck-id-payloads-nbirth-rebirth-req",
                               "tck-id-topics-nbirth-rebirth-metric",
                               "tck-id-operational-behavior-data-commands-rebirth-name",
                               "tck-id-operational-behavior-data-commands-rebirth-datatype",
                               "tck-id-operational-behavior-data-commands-rebirth-value",
                               "tck-id-topics-ndeath-seq",
                               "tck-id-payloads-ndeath-seq",
                               "tck-id-topics-ndeath-payload",
                               "tck-id-payloads-ndeath-bdseq",
                               "tck-id-message-flow-device-birth-publish-nbirth-wait",
                               "tck-id-payloads-sequence-num-always-included",
                               "tck-id-payloads-sequence-num-incrementing",
                               "tck-id-payloads-dbirth-seq",
                               "tck-id-payloads-dbirth-order",
                               "tck-id-payloads-template-is-definition",
                               "tck-id-payloads-template-definition-nbirth-only",
                               "tck-id-payloads-template-definition-is-definition",
                               "tck-id-payloads-template-definition-ref",
                               "tck-id-payloads-template-ref-definition",
                               "tck-id-payloads-template-version",
                               "tck-id-payloads-template-instance-is-definition",
                               "tck-id-payloads-template-instance-ref",
                               "tck-id-payloads-template-definition-nbirth",
                               "tck-id-payloads-template-instance-members",
                               "tck-id-payloads-template-definition-members",
                               "tck-id-payloads-template-instance-members-birth",
                               "tck-id-payloads-name-requirement",
                               "tck-id-payloads-metric-datatype-req",
                               "tck-id-operational-behavior-data-publish-nbirth-values",
                               "tck-id-payloads-metric-datatype-value",
                               "tck-id-payloads-metric-datatype-value-type",
                               "tck-id-payloads-name-birth-data-requirement",
                               "tck-id-payloads-alias-birth-requirement",
                               "tck-id-payloads-alias-uniqueness",
                               "tck-id-payloads-alias-data-cmd-requirement",
                               "tck-id-payloads-metric-datatype-not-req",
                               "tck-id-case-sensitivity-metric-names",
                               "tck-id-payloads-propertyset-keys-array-size",
                               "tck-id-payloads-propertyset-values-array-size",
                               "tck-id-payloads-metric-propertyvalue-type-req",
                               "tck-id-payloads-metric-propertyvalue-type-value"})
            QTest::newRow(id) << QString::fromLatin1(id);
    }
    void conformanceByTheHost()
    {
        QFETCH(QString, id);
        runConformance();
        QVERIFY(!m_report.isEmpty());
        const QJsonObject rule = m_report.value("rules").toObject().value(id).toObject();
        QVERIFY2(rule.value("checked").toInt() > 0, "never checked: the run did not reach it");
        const QJsonArray failures = rule.value("failures").toArray();
        QVERIFY2(failures.isEmpty(), QJsonDocument(failures).toJson().constData());
    }

    // QoS and retain of each message type, the will, the NCMD subscription
    // and the clean stop, as the broker's own log has them.
    void conformanceByTheBroker_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("expected");
        // tck-id-payloads-nbirth-qos, -retain; -dbirth-qos, -retain; topics-ndata/ddata/ddeath-mqtt
        for (const char* type : {"NBIRTH", "DBIRTH", "NDATA", "DDATA", "DDEATH"})
            QTest::newRow(type) << QString::fromLatin1(type) << "q0 r0";
        QTest::newRow("NDEATH") << "NDEATH"
                                << "q1 r0";
    }
    void conformanceByTheBroker()
    {
        QFETCH(QString, type);
        QFETCH(QString, expected);
        runConformance();
        QCOMPARE(published(type), QSet<QString>{expected});
    }
    void conformanceOfTheSession()
    {
        runConformance();
        QVERIFY(!m_brokerLog.isEmpty());
        // tck-id-payloads-ndeath-will-message-qos, -retain: the will, QoS 1, not retained.
        QVERIFY2(
            m_brokerLog.contains(QRegularExpression(
                R"(Will message specified \(\d+ bytes\) \(r0, q1\)\.\s+\S*\s*spBv1\.0/Plant/NDEATH/E8)")),
            "no will on the NDEATH topic at QoS 1, not retained");
        // tck-id-message-flow-edge-node-ncmd-subscribe: NCMD at QoS 1.
        QVERIFY(m_brokerLog.contains(QRegularExpression(R"(spBv1\.0/Plant/NCMD/E8 \(QoS 1\))")));
        // tck-id-operational-behavior-edge-node-intentional-disconnect-ndeath, -packet: NDEATH, then
        // DISCONNECT.
        const qsizetype death = m_brokerLog.lastIndexOf("'spBv1.0/Plant/NDEATH/E8'");
        const qsizetype disconnect = m_brokerLog.lastIndexOf("Received DISCONNECT from ambrel-E8");
        QVERIFY(death > 0 && disconnect > death);
        // The host's rebirth by alias was answered: a second NBIRTH.
        const QJsonObject node = m_report.value("nodes").toObject().value("E8").toObject();
        // One birth for the connection (products, shifts and the audit add
        // none), and one for the rebirth.
        QCOMPARE(node.value("rebirthAskedAt").toInt(), 1);
        QCOMPARE(node.value("births").toInt(), 2);
    }

    // Machines publish to one broker with a historian's primary host
    // subscribed at QoS 1 in a kept session; the broker goes away while they
    // fill and comes back. No node shows a seq gap (a host would ask for a
    // rebirth), every fill reaches the host at least once by its id, and
    // those held through the outage say they are history. (With
    // --sparkplug-qos1 the same run shows gaps: the broker sends the replayed
    // QoS 1 records behind the node's newer QoS 0 messages.)
    void anOutageLeavesNoGapAndLosesNoRecord()
    {
        const QStringList machines{"O1", "O2", "O3"};
        MqttBroker broker(path("broker-outage-host"));
        QVERIFY(broker.start());
        QProcess host;
        const QString report = path("outage-report.json");
        startSparkplugHost(host, QStringLiteral(AMBREL_SPARKPLUG_HOST_JS),
                           QStringLiteral(AMBREL_SPARKPLUG_HOST_MODULES), broker.port(), report,
                           {"0", "persistent"});
        QVERIFY(host.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(report + ".started"), 20000);
        std::vector<std::unique_ptr<QProcess>> sims, recorders;
        auto fillsOf = [&](const QString& m) { return testfiles::lines(path("fills-" + m + ".txt")).size(); };
        for (const QString& m : machines) {
            const QString port = path("port-" + m), out = path("out-" + m);
            QFile::remove(port);
            QFile::remove(path("fills-" + m + ".txt"));
            QDir(out).removeRecursively();
            QVERIFY(QDir().mkpath(out));
            auto& sim = sims.emplace_back(std::make_unique<QProcess>());
            sim->start(QStringLiteral(AMBREL_SIM),
                       {"--link", port, "--self-check", "0", "--rate", "250", "--speed", "100", "--cycle",
                        "24", "--seed", QString::number(20 + sims.size()), "--log-fills",
                        path("fills-" + m + ".txt")});
            QVERIFY(sim->waitForStarted());
            QTRY_VERIFY(QFile::exists(port));
            auto& rec = recorders.emplace_back(std::make_unique<QProcess>());
            rec->setStandardOutputFile(path("events-" + m + ".txt"));
            rec->start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", port, "--out", out, "--mqtt",
                        QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), "--machine", m,
                        "--sparkplug", "Plant", "--sparkplug-host", "SCADA"});
            QVERIFY(rec->waitForStarted());
        }
        for (const QString& m : machines)
            QTRY_VERIFY_WITH_TIMEOUT(fillsOf(m) >= 3, 60000);
        const qint64 stoppedAt = QDateTime::currentMSecsSinceEpoch();
        broker.stop();
        QHash<QString, qsizetype> before;
        for (const QString& m : machines)
            before.insert(m, fillsOf(m));
        for (const QString& m : machines)
            QTRY_VERIFY_WITH_TIMEOUT(fillsOf(m) >= before[m] + 8, 60000);
        QVERIFY(broker.start());
        const qint64 backAt = QDateTime::currentMSecsSinceEpoch();
        for (const QString& m : machines) {
            const qsizetype then = fillsOf(m);
            QTRY_VERIFY_WITH_TIMEOUT(fillsOf(m) >= then + 4, 60000);
        }
        for (const QString& m : machines)
            QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(path("out-" + m + "/mqtt-queue-" + m + ".txt")).size(), 0,
                                      60000);
        for (auto& r : recorders)
            stop(*r);
        for (auto& sim : sims) {
            sim->terminate();
            sim->waitForFinished();
        }
        QCOMPARE(::kill(pid_t(host.processId()), SIGTERM), 0);
        QVERIFY(host.waitForFinished(20000));
        const QJsonObject nodes =
            QJsonDocument::fromJson(testfiles::content(report)).object().value("nodes").toObject();
        for (const QString& m : machines) {
            const QJsonObject n = nodes.value(m).toObject();
            QVERIFY2(!n.isEmpty(), qPrintable(m));
            QCOMPARE(n.value("gaps").toInt(), 0);
            const QJsonObject records = n.value("records").toObject();
            // id: machine/start/container.
            QHash<qint64, QJsonObject> byContainer;
            for (auto it = records.begin(); it != records.end(); ++it)
                byContainer.insert(it.key().section(u'/', 2).toLongLong(), it.value().toObject());
            int held = 0;
            for (const testfiles::FillTruth& t : testfiles::simulatorFills(path("fills-" + m + ".txt")))
                QVERIFY2(byContainer.contains(t.container),
                         qPrintable(m + " " + QString::number(t.container)));
            for (auto it = records.begin(); it != records.end(); ++it) {
                const qint64 start = QDateTime::fromString(it.key().section(u'/', 1, 1), Qt::ISODateWithMs)
                                         .toMSecsSinceEpoch();
                // Begun and ended while the broker was away, settled well before it came back.
                const qint64 end = qint64(it.value().toObject().value("end").toDouble());
                if (start > stoppedAt && end < backAt - 500) {
                    QVERIFY2(it.value().toObject().value("historical").toBool(), qPrintable(it.key()));
                    ++held;
                }
            }
            QVERIFY2(held >= 2, qPrintable(m + ": " + QString::number(held)));
            QVERIFY(n.value("historicalFrames").toInt() > 0);
        }
    }

    // Through a bridge from a line's broker to the plant's, the nodes'
    // NDEATHs die with the line's broker: with the bridge's notifications
    // (as the plant integration document gives them) the plant's broker
    // itself says the bridge is gone, by the will the bridge left there, and
    // the SCADA marks what came through it stale.
    void aLostEdgeBrokerIsSeenThroughTheBridge()
    {
        MqttBroker central(path("broker-central"));
        QVERIFY(central.start());
        const QString state = "plant/bridges/line-E9/state";
        MqttBroker edge(path("broker-edge"), QStringLiteral("connection line-E9\n"
                                                            "address 127.0.0.1:%1\n"
                                                            "cleansession true\n"
                                                            "keepalive_interval 5\n"
                                                            "notifications true\n"
                                                            "notification_topic %2\n"
                                                            "topic spBv1.0/+/NBIRTH/# out 1\n"
                                                            "topic spBv1.0/+/NDEATH/# out 1\n"
                                                            "topic spBv1.0/+/NDATA/# out 1\n"
                                                            "topic spBv1.0/+/DBIRTH/# out 1\n"
                                                            "topic spBv1.0/+/DDATA/# out 1\n"
                                                            "topic spBv1.0/+/DDEATH/# out 1\n"
                                                            "topic spBv1.0/+/NCMD/# in 1\n"
                                                            "topic spBv1.0/STATE/# in 1\n")
                                                 .arg(central.port())
                                                 .arg(state));
        QVERIFY(edge.start());
        MqttSubscriber scada(central.port(), "#", "scada-central");
        QTRY_VERIFY(scada.connected());
        QTRY_VERIFY_WITH_TIMEOUT(
            !scada.messages(state).isEmpty() && scada.messages(state).last().payload == "1", 20000);
        QProcess sim, recorder;
        startSim(sim, {"--rate", "200", "--speed", "40", "--cycle", "100", "--seed", "9"});
        startRecorder(recorder, edge.port(), "E9");
        QTRY_VERIFY_WITH_TIMEOUT(!scada.messages("/DBIRTH/E9/Filler").isEmpty(), 30000);
        edge.kill();
        QTRY_VERIFY_WITH_TIMEOUT(scada.messages(state).last().payload == "0", 20000);
        QVERIFY(scada.messages("/NDEATH/E9").isEmpty()); // the node's own death never arrives
        // A SCADA that starts now finds the bridge gone, retained.
        MqttSubscriber late(central.port(), state, "scada-late");
        QTRY_VERIFY(!late.messages().isEmpty());
        QCOMPARE(late.messages().last().payload, QByteArray("0"));
        QVERIFY(late.messages().last().retained);
        stop(recorder);
        sim.terminate();
        sim.waitForFinished();
    }

    // A host reads a fill, a lot, the shift and the alarms as instances of
    // the templates the birth defined, each member with its unit, with no
    // mapping of its own; the fills are the ones the machine made.
    void aHostReadsTheRecordsAsTemplates()
    {
        runConformance();
        const QJsonObject readable =
            m_report.value("nodes").toObject().value("E8").toObject().value("readable").toObject();
        auto last = [&](const char* name) {
            return readable.value(QLatin1String(name)).toArray().last().toObject();
        };
        const QJsonObject fill = last("Fill/Last");
        QCOMPARE(fill.value("template").toString(), QString("FillRecord"));
        const QJsonObject settled = fill.value("members").toObject().value("settledNet").toObject();
        QCOMPARE(settled.value("unit").toString(), QString("g"));
        QVERIFY(!settled.value("description").toString().isEmpty());
        // Each settled fill as the machine made it (one the stop caught settling says so).
        QHash<qint64, qint64> made;
        qint64 lastMade = 0;
        for (const testfiles::FillTruth& t : m_truth) {
            made.insert(t.container, t.settled);
            lastMade = std::max(lastMade, t.container);
        }
        int fills = 0;
        for (const QJsonValue& f : readable.value("Fill/Last").toArray()) {
            const QJsonObject m = f.toObject().value("members").toObject();
            auto value = [&](const char* k) { return m.value(QLatin1String(k)).toObject().value("value"); };
            if (!value("settled").toBool())
                continue;
            ++fills;
            const qint64 container = qint64(value("container").toDouble());
            if (container > lastMade)
                continue; // logged as its container is lifted off, after it settled: the last may not be yet
            QVERIFY2(made.contains(container), qPrintable(QString::number(container)));
            QCOMPARE(qint64(value("settledNet").toDouble()), made.value(container));
        }
        QVERIFY(fills >= 10);
        const QJsonObject lot = last("Lot/Last");
        QCOMPARE(lot.value("template").toString(), QString("LotRecord"));
        const QJsonObject mean = lot.value("members").toObject().value("mean").toObject();
        QCOMPARE(mean.value("unit").toString(), QString("g"));
        QVERIFY(mean.value("value").toDouble() > 900);
        QCOMPARE(lot.value("members").toObject().value("nominal").toObject().value("value").toDouble(),
                 1000.0);
        const QJsonObject shift = last("Shift/Current");
        QCOMPARE(shift.value("template").toString(), QString("ShiftFigures"));
        QCOMPARE(shift.value("members").toObject().value("shift").toObject().value("value").toString(),
                 QString("Day"));
        QCOMPARE(shift.value("members").toObject().value("plannedS").toObject().value("unit").toString(),
                 QString("s"));
        const QJsonObject alarms = last("Alarms");
        QCOMPARE(alarms.value("template").toString(), QString("AlarmState"));
        QVERIFY(alarms.value("members").toObject().contains("below-t2"));
        QVERIFY(alarms.value("members").toObject().contains("count"));
    }

    void initTestCase()
    {
        QFile batch(path("batch.proto"));
        QVERIFY(batch.open(QIODevice::WriteOnly));
        batch.write("syntax = \"proto2\";\nimport \"sparkplug_b.proto\";\n"
                    "message Batch { repeated sparkplug.Payload payload = 1; }\n");
    }
    void init()
    {
        QDir(path("out")).removeRecursively();
        QVERIFY(QDir().mkpath(path("out")));
    }

    // A whole session: births, frames as DDATA of what changed, fill records
    // as NDATA, seq through a wrap, DDEATH when the machine goes, NDEATH at
    // the end. Records at QoS 0 unless QoS 1 is chosen, either way kept in
    // the queue until the broker has them; without a product the lot's
    // instance is declared without a value.
    void aSessionFromBirthToDeath_data()
    {
        QTest::addColumn<bool>("qos0");
        QTest::newRow("records at QoS 0") << true;
        QTest::newRow("records at QoS 1, as chosen") << false;
    }
    void aSessionFromBirthToDeath()
    {
        QFETCH(bool, qos0);
        MqttBroker broker(path("broker-session"));
        QVERIFY(broker.start());
        MqttSubscriber scada(broker.port(), "spBv1.0/#", "scada");
        QTRY_VERIFY(scada.connected());
        QProcess sim, recorder;
        QFile::remove(path("fills.txt"));
        startSim(sim, {"--rate", "500", "--speed", "40", "--cycle", "4", "--seed", "9", "--log-fills",
                       path("fills.txt")});
        startRecorder(recorder, broker.port(), "E1",
                      QStringList{"--sparkplug-device", "Filler1"} +
                          (qos0 ? QStringList{} : QStringList{"--sparkplug-qos1"}));
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= 4, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(fills(received(scada)).size(), 4, 30000);
        QVERIFY(scada.messages().size() > 300); // seq wraps at least once
        sim.terminate();
        QVERIFY(sim.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(!scada.messages("/DDEATH/E1/Filler1").isEmpty(), 20000);
        stop(recorder);
        QCOMPARE(recorder.exitCode(), 0);
        QTRY_VERIFY(!scada.messages("/NDEATH/E1").isEmpty());

        const QList<Message> all = received(scada);
        QVERIFY(!all.isEmpty());
        const Message& nbirth = all.first();
        QCOMPARE(nbirth.topic, QString("spBv1.0/Plant/NBIRTH/E1"));
        QCOMPARE(nbirth.seq, 0);
        QVERIFY(nbirth.named("bdSeq") && nbirth.named("bdSeq")->datatype == 4);
        QCOMPARE(nbirth.named("Node Control/Rebirth")->value, QString("false"));
        QVERIFY(nbirth.named("Fill/Last") && nbirth.named("Fill/Last")->member("settledNet")->null);
        // No product: the lot's instance declared, without a value.
        QVERIFY(nbirth.named("Lot/Last") && nbirth.named("Lot/Last")->member("packages")->null);
        QCOMPARE(all[1].topic, QString("spBv1.0/Plant/DBIRTH/E1/Filler1"));
        QCOMPARE(all[1].metrics.size(), 23);

        // seq: one more per message, 255 then 0; NDEATH has none, and is last.
        QCOMPARE(all.last().type, QString("NDEATH"));
        QCOMPARE(all.last().seq, -1);
        QCOMPARE(all.last().named("bdSeq")->value, nbirth.named("bdSeq")->value);
        QCOMPARE(all[all.size() - 2].type, QString("DDEATH"));
        bool wrapped = false;
        for (qsizetype i = 1; i + 1 < all.size(); ++i) {
            QCOMPARE(all[i].seq, (all[i - 1].seq + 1) % 256);
            wrapped = wrapped || all[i].seq == 0;
        }
        QVERIFY(wrapped);

        // DDATA: only what changed since the values the device last told.
        QHash<quint64, QString> now;
        for (const Metric& m : all[1].metrics) {
            QVERIFY(!m.name.isEmpty() && m.alias >= 1 && m.alias <= 23);
            now.insert(m.alias, m.value);
        }
        const QList<Message> data = ofType(all, "DDATA");
        QVERIFY(data.size() > 100);
        for (const Message& d : data) {
            QVERIFY(!d.metrics.isEmpty() && d.metrics.size() < 23);
            for (const Metric& m : d.metrics) {
                QVERIFY(m.name.isEmpty() && now.contains(m.alias));
                QVERIFY2(now.value(m.alias) != m.value, qPrintable(QString::number(m.alias)));
                now.insert(m.alias, m.value);
            }
        }

        // The records' QoS, as asked; delivered either way, the queue file empty.
        for (const auto& m : scada.messages("/NDATA/E1"))
            QCOMPARE(m.qos, qos0 ? 0 : 1);
        QCOMPARE(QFileInfo(path("out/mqtt-queue-E1.txt")).size(), 0);

        // The fills as filled, live ones not historical, stamped with their end.
        const auto records = fills(all);
        compareWithTruth(records, path("fills.txt"));
        for (const auto& r : records) {
            QVERIFY(!r["Fill/id"].historical);
            QCOMPARE(r["Fill/settledNet"].timestamp, r["Fill/end"].value.toLongLong());
        }
    }

    // The broker's will says the node died, with the bdSeq of its birth; the
    // next run is born with the next bdSeq (255, then 0), and an NCMD asks
    // for the births again.
    void willBdSeqAndRebirth()
    {
        MqttBroker broker(path("broker-will"));
        QVERIFY(broker.start());
        MqttSubscriber scada(broker.port(), "spBv1.0/#", "scada-will");
        QTRY_VERIFY(scada.connected());
        QFile kept(path("out/sparkplug-bdseq-E2.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("254\n");
        kept.close();
        QProcess sim, first, second;
        const QStringList line{"--rate", "200", "--speed", "40", "--cycle", "100", "--seed", "4"};
        startSim(sim, line);
        startRecorder(first, broker.port(), "E2");
        QTRY_VERIFY_WITH_TIMEOUT(!scada.messages("/DBIRTH/E2/Filler").isEmpty(), 30000);
        QVERIFY(testfiles::killHard(first));
        QTRY_VERIFY_WITH_TIMEOUT(!scada.messages("/NDEATH/E2").isEmpty(), 30000);
        // A pseudo-terminal keeps the exclusive hold of a program killed
        // while it had it open (only root gets past it): the line is plugged
        // in anew, as a real adapter's last close would free it.
        sim.terminate();
        QVERIFY(sim.waitForFinished());
        startSim(sim, line);
        startRecorder(second, broker.port(), "E2");
        QTRY_COMPARE_WITH_TIMEOUT(scada.messages("/NBIRTH/E2").size(), 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(scada.messages("/DBIRTH/E2/Filler").size(), 2, 30000);
        // A fill in this run first: the rebirth's NBIRTH carries it.
        const qsizetype records = scada.messages("/NDATA/E2").size();
        QTRY_VERIFY_WITH_TIMEOUT(scada.messages("/NDATA/E2").size() > records, 60000);

        // A rebirth command padded past the size limit (64 KB in the payload's
        // body) is refused unread, said, and changes nothing.
        const QByteArray padded =
            rebirthCommand() + QByteArray("\x2a\x80\x80\x04", 4) + QByteArray(65536, 'x');
        const qsizetype ddata = scada.messages("/DDATA/E2/Filler").size();
        QVERIFY(scada.publish("spBv1.0/Plant/NCMD/E2", padded));
        const QString refused = QStringLiteral("refused unread, over its size limit: %1 bytes on "
                                               "spBv1.0/Plant/NCMD/E2")
                                    .arg(padded.size());
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("events-E2.txt")).join('\n').contains(refused), 30000);
        QCOMPARE(scada.messages("/NBIRTH/E2").size(), 2);
        // The frames kept coming meanwhile (bench/big_command measures the pace and memory).
        QTRY_VERIFY_WITH_TIMEOUT(scada.messages("/DDATA/E2/Filler").size() > ddata + 10, 30000);
        QVERIFY(scada.publish("spBv1.0/Plant/NCMD/E2", rebirthCommand()));
        QTRY_COMPARE_WITH_TIMEOUT(scada.messages("/NBIRTH/E2").size(), 3, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(scada.messages("/DBIRTH/E2/Filler").size(), 3, 30000);
        stop(second);
        QTRY_COMPARE(scada.messages("/NDEATH/E2").size(), 2);
        sim.terminate();
        sim.waitForFinished();

        const QList<Message> all = received(scada);
        const QList<Message> births = ofType(all, "NBIRTH");
        const QList<Message> deaths = ofType(all, "NDEATH");
        QCOMPARE(births.size(), 3);
        QCOMPARE(deaths.size(), 2);
        QCOMPARE(births[0].named("bdSeq")->value, QString("255"));
        QCOMPARE(deaths[0].named("bdSeq")->value, QString("255")); // the will
        QCOMPARE(deaths[0].seq, -1);
        QCOMPARE(births[1].named("bdSeq")->value, QString("0"));
        QCOMPARE(births[2].named("bdSeq")->value, QString("0")); // a rebirth, same session
        QCOMPARE(deaths[1].named("bdSeq")->value, QString("0"));
        // The rebirth's NBIRTH holds the last fill's values: one the node sent.
        const Metric* lastFill = births[2].named("Fill/Last")->member("id");
        QVERIFY(lastFill && !lastFill->null && !lastFill->value.isEmpty());
        QStringList sent;
        for (const Message& m : ofType(all, "NDATA"))
            for (const Metric& x : m.metrics)
                if (x.alias == 101)
                    sent << x.member("id")->value;
        QVERIFY2(sent.contains(lastFill->value), qPrintable(lastFill->value + " / " + sent.join(' ')));
        // After the rebirth seq starts again: NBIRTH 0, DBIRTH 1.
        qsizetype at = 0;
        for (qsizetype i = 0; i < all.size(); ++i)
            if (all[i].type == u"NBIRTH")
                at = i;
        QCOMPARE(all[at].seq, 0);
        QCOMPARE(all[at + 1].type, QString("DBIRTH"));
        QCOMPARE(all[at + 1].seq, 1);
    }

    // bdSeq counts CONNECTs that reached a broker, not attempts: with the
    // broker down, a listener in its place that takes each connection and
    // drops it unanswered, and nothing listening at all, the next birth is
    // the last one's bdSeq plus one.
    void bdSeqCountsConnectionsNotAttempts()
    {
        MqttBroker broker(path("broker-bdseq"));
        QVERIFY(broker.start());
        MqttSubscriber scada(broker.port(), "spBv1.0/#", "scada-bdseq");
        QTRY_VERIFY(scada.connected());
        QProcess sim, recorder;
        startSim(sim, {"--rate", "200", "--speed", "40", "--cycle", "100", "--seed", "8"});
        startRecorder(recorder, broker.port(), "E7");
        QTRY_VERIFY_WITH_TIMEOUT(!scada.messages("/DBIRTH/E7/Filler").isEmpty(), 30000);
        broker.stop();
        QTcpServer mute;
        QVERIFY(mute.listen(QHostAddress::LocalHost, quint16(broker.port())));
        int taken = 0;
        connect(&mute, &QTcpServer::newConnection, &mute, [&] {
            while (QTcpSocket* c = mute.nextPendingConnection()) {
                ++taken;
                c->abort();
                c->deleteLater();
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(taken >= 2, 30000);
        mute.close();
        QVERIFY(broker.start());
        // The birth at QoS 0 may pass while the subscriber is still away:
        // a rebirth asked for now and then brings one, with the same bdSeq.
        QElapsedTimer asked;
        auto askAgain = [&] {
            if (!asked.isValid() || asked.hasExpired(1000)) {
                asked.start();
                scada.publish("spBv1.0/Plant/NCMD/E7", rebirthCommand());
            }
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(scada.messages("/NBIRTH/E7").size() >= 2 || askAgain(),
                                  qPrintable(testfiles::lines(path("events-E7.txt")).join('\n')), 30000);
        stop(recorder);
        sim.terminate();
        sim.waitForFinished();
        const QList<Message> births = ofType(received(scada), "NBIRTH");
        QVERIFY(births.size() >= 2);
        QCOMPARE(births.last().named("bdSeq")->value.toInt(),
                 (births[0].named("bdSeq")->value.toInt() + 1) % 256);
        QCOMPARE(testfiles::content(path("out/sparkplug-bdseq-E7.txt")).trimmed(),
                 births.last().named("bdSeq")->value.toUtf8());
    }

    // The broker is away while fills happen: their records wait in the queue
    // and arrive after the next birth as historical metrics stamped with
    // their own time; none is lost. Lots of 8 packages go the same way.
    void historicalRecordsAfterAnOutage()
    {
        MqttBroker broker(path("broker-outage"));
        QVERIFY(broker.start());
        MqttSubscriber scada(broker.port(), "spBv1.0/#", "scada-outage");
        QTRY_VERIFY(scada.connected());
        QProcess sim, recorder;
        QFile::remove(path("fills.txt"));
        startSim(sim, {"--rate", "1000", "--speed", "100", "--cycle", "24", "--abort-chance", "0.05",
                       "--seed", "3", "--log-fills", path("fills.txt")});
        startRecorder(recorder, broker.port(), "E3", {"--nominal", "1000", "--lot-size", "8"});
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= 6, 60000);
        broker.stop();
        const int before = testfiles::lines(path("fills.txt")).size();
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= before + 6, 60000);
        QVERIFY(broker.start());
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= 24, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(fills(received(scada)).size(), 24, 60000);
        stop(recorder);
        QCOMPARE(recorder.exitCode(), 0);
        sim.terminate();
        sim.waitForFinished();

        QList<QHash<QString, Metric>> records = fills(received(scada));
        std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return a["Fill/container"].value.toLongLong() < b["Fill/container"].value.toLongLong();
        });
        compareWithTruth(records, path("fills.txt"));
        int historical = 0;
        for (const auto& r : records) {
            historical += r["Fill/id"].historical;
            QCOMPARE(r["Fill/id"].timestamp, r["Fill/end"].value.toLongLong());
        }
        QVERIFY2(historical >= 5 && historical < 24, qPrintable(QString::number(historical)));
        // The birth after the broker came back carries the last fill the
        // node had made, not a blank tag.
        const QList<Message> births = ofType(received(scada), "NBIRTH");
        QVERIFY(births.size() >= 2);
        const Metric* lastFill = births.last().named("Fill/Last")->member("id");
        QVERIFY(lastFill && !lastFill->null && lastFill->value.startsWith("E3/"));
        QTRY_COMPARE(QFile(path("out/mqtt-queue-E3.txt")).size(), 0);

        // The device's frames of the outage, forwarded after its next birth
        // as historical DDATA with their own times, the first of them whole.
        const QList<Message> all = received(scada);
        qsizetype reborn = -1;
        for (qsizetype i = 0; i < all.size(); ++i)
            if (all[i].type == u"DBIRTH")
                reborn = i;
        QVERIFY(reborn > 0);
        QList<Message> forwarded;
        for (qsizetype i = 0; i < all.size(); ++i)
            if (all[i].type == u"DDATA" && !all[i].metrics.isEmpty() && all[i].metrics[0].historical) {
                QVERIFY2(i > reborn, "history before the device's birth");
                forwarded.append(all[i]);
            }
        QVERIFY2(forwarded.size() > 50, qPrintable(QString::number(forwarded.size())));
        QCOMPARE(forwarded.first().metrics.size(), 23);
        qint64 last = 0;
        for (const Message& d : forwarded)
            for (const Metric& m : d.metrics) {
                QVERIFY(m.historical);
                QVERIFY(m.timestamp >= last && m.timestamp < all[reborn].timestamp);
                last = m.timestamp;
            }

        // Every fill in a lot, the last one closed at the stop.
        auto listedInLots = [&] {
            qint64 listed = 0;
            for (const auto& lot : fills(received(scada), "Lot/"))
                listed += lot["Lot/packages"].value.toLongLong() + lot["Lot/notCounted"].value.toLongLong();
            return listed;
        };
        QTRY_COMPARE(listedInLots(), qint64(24));
        const auto lots = fills(received(scada), "Lot/");
        QVERIFY(lots.size() >= 3);
        for (const auto& lot : lots) {
            QCOMPARE(lot["Lot/nominal"].value.toDouble(), 1000.0);
            QCOMPARE(lot["Lot/id"].timestamp, lot["Lot/last"].value.toLongLong());
        }
    }

    // With a primary host named, the node is born only once the host's
    // STATE says online (an older STATE does not count), and dies and
    // comes back with the next bdSeq when the host goes offline and returns.
    void waitsForThePrimaryHost()
    {
        MqttBroker broker(path("broker-host"));
        QVERIFY(broker.start());
        MqttSubscriber scada(broker.port(), "spBv1.0/#", "scada-host");
        QTRY_VERIFY(scada.connected());
        const QString state = "spBv1.0/STATE/SCADA";
        auto say = [&](bool online, qint64 timestamp) {
            const QByteArray json = QByteArray("{\"online\":") + (online ? "true" : "false") +
                                    ",\"timestamp\":" + QByteArray::number(timestamp) + "}";
            QVERIFY(scada.publish(state, json, true));
            QTRY_VERIFY(scada.messages(state).size() > 0 && scada.messages(state).last().payload == json);
        };
        say(false, 1000);
        QProcess sim, recorder;
        startSim(sim, {"--rate", "200", "--speed", "40", "--cycle", "100", "--seed", "6"});
        startRecorder(recorder, broker.port(), "E5", {"--sparkplug-host", "SCADA"});
        const QString events = path("events-E5.txt");
        auto waitingTimes = [&] {
            return testfiles::lines(events).filter("waiting for the primary host SCADA").size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(waitingTimes(), 1, 30000);
        say(true, 500); // older than what the host said last: not taken
        say(true, 2000);
        QTRY_VERIFY_WITH_TIMEOUT(!scada.messages("/DBIRTH/E5/Filler").isEmpty(), 30000);
        say(false, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(scada.messages("/NDEATH/E5").size(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(waitingTimes(), 2, 30000);
        say(true, 4000);
        QTRY_COMPARE_WITH_TIMEOUT(scada.messages("/NBIRTH/E5").size(), 2, 30000);
        stop(recorder);
        // The stop's own NDEATH reaches the subscriber a moment after the recorder has gone.
        QTRY_COMPARE(scada.messages("/NDEATH/E5").size(), 2);
        sim.terminate();
        sim.waitForFinished();

        // In the order the broker passed them on: each birth after an online
        // STATE that was the newest, the death after the offline one.
        const QList<MqttSubscriber::Message> raw = scada.messages();
        QStringList story;
        for (const auto& m : raw)
            if (m.topic == state)
                story.append(QString::fromUtf8(m.payload).contains("true") ? "online" : "offline");
            else if (m.topic.contains("/NBIRTH/") || m.topic.contains("/NDEATH/"))
                story.append(m.topic.section(u'/', 2, 2));
        QCOMPARE(story.join(' '),
                 QString("offline online online NBIRTH offline NDEATH online NBIRTH NDEATH"));
        const QList<Message> births = ofType(received(scada), "NBIRTH");
        const QList<Message> deaths = ofType(received(scada), "NDEATH");
        QCOMPARE(deaths[0].named("bdSeq")->value, births[0].named("bdSeq")->value);
        QCOMPARE(births[1].named("bdSeq")->value.toInt(), births[0].named("bdSeq")->value.toInt() + 1);
    }

    // A machine that goes silent behind an open port (switched off behind
    // its adapter, a cut cable) dies: DDEATH after the silence time, and a
    // DBIRTH with its next frame.
    void aSilentDeviceDiesAndIsBornAgain()
    {
        MqttBroker broker(path("broker-silent"));
        QVERIFY(broker.start());
        MqttSubscriber scada(broker.port(), "spBv1.0/#", "scada-silent");
        QTRY_VERIFY(scada.connected());
        PtyPeer machine;
        QFile::remove(path("port"));
        QVERIFY(QFile::link(machine.slavePath(), path("port")));
        QProcess recorder;
        startRecorder(recorder, broker.port(), "Q1", {"--silent-after", "1s"});
        auto count = [&](const QString& type) {
            return std::count_if(
                scada.messages().cbegin(), scada.messages().cend(),
                [&](const MqttSubscriber::Message& m) { return m.topic.contains("/" + type + "/"); });
        };
        auto speak = [&](int from) {
            for (int i = 0; i < 20; ++i)
                QVERIFY(machine.write(testfiles::weightFrame(from, 100 + i)));
        };
        speak(1);
        QTRY_COMPARE_WITH_TIMEOUT(count("DBIRTH"), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(count("DDEATH"), 1, 20000);
        speak(2);
        QTRY_COMPARE_WITH_TIMEOUT(count("DBIRTH"), 2, 20000);
        stop(recorder);
        QStringList order;
        for (const auto& m : scada.messages())
            if (m.topic.contains("/DBIRTH/") || m.topic.contains("/DDEATH/"))
                order << m.topic.section('/', 2, 2);
        QCOMPARE(order, (QStringList{"DBIRTH", "DDEATH", "DBIRTH", "DDEATH"}));
        const QString events = testfiles::lines(path("events-Q1.txt")).join('\n');
        QVERIFY2(events.contains("machine silent") && events.contains("machine sends frames again"),
                 qPrintable(events));
    }

    void refusesBadIds_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("problem");
        QTest::newRow("a level in the group")
            << QStringList{"--sparkplug", "Plant/1"} << "Sparkplug group ID";
        QTest::newRow("a wildcard in the group")
            << QStringList{"--sparkplug", "Plant+"} << "Sparkplug group ID";
        QTest::newRow("an empty group") << QStringList{"--sparkplug", ""} << "Sparkplug group ID";
        QTest::newRow("a wildcard device")
            << QStringList{"--sparkplug", "Plant", "--sparkplug-device", "#"} << "Sparkplug device ID";
        QTest::newRow("a device without a group") << QStringList{"--sparkplug-device", "F"} << "--sparkplug";
    }
    void refusesBadIds()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, problem);
        QProcess recorder;
        recorder.start(QStringLiteral(AMBREL_LOGGER), QStringList{"--record", "--port", "/dev/null", "--mqtt",
                                                                  "mqtt://127.0.0.1:1", "--machine", "E4"} +
                                                          args);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 2);
        const QString said = QString::fromUtf8(recorder.readAllStandardError());
        QVERIFY2(said.contains(problem), qPrintable(said));
    }
};

QTEST_GUILESS_MAIN(TestSparkplugEdge)
#include "tst_sparkplug_edge.moc"

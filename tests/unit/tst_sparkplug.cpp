/*
 * Checks the Sparkplug B topics, payloads, host states and commands. Outgoing payloads are piped
 * to protoc by decoded(), and parsed() turns the text it prints into a tree of Nodes, which the
 * tests search by metric, member and property name. An encoding error therefore can't be hidden by
 * a matching error in our own decoder. Incoming commands go the other way: encodePayload() builds
 * what a host would send, and the functions under test must accept or refuse it. protoc is started
 * by name, so it must be on the PATH.
 */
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
    // The path of the schema is a string literal defined by the build. protoc wants the file name
    // relative to --proto_path, so the path is split into directory and name.
    const QFileInfo proto(QStringLiteral(AMBREL_SPARKPLUG_PROTO));
    protoc.start(QStringLiteral("protoc"),
                 {"--decode=sparkplug.Payload", "--proto_path=" + proto.absolutePath(), proto.fileName()});
    // The text returned here has no "key: value" line, so parsed() makes an empty tree of it and
    // the comparisons fail.
    if (!protoc.waitForStarted())
        return QStringLiteral("protoc did not start");
    protoc.write(payload);
    // protoc reads its input to the end. Without closing the channel it would keep waiting for
    // more and the call below would run into its 30 seconds.
    protoc.closeWriteChannel();
    protoc.waitForFinished(30000);
    // Error output is appended so that tests which print this text on failure also show protoc's
    // complaint.
    return QString::fromUtf8(protoc.readAllStandardOutput() + protoc.readAllStandardError());
}

// protoc's text form as a tree: "key: value" lines and "key {" blocks.
struct Node {
    // A multimap, because a repeated scalar such as a property set's "keys" gives several lines
    // with the same key. The blocks are a list, as their order carries meaning: a property's value
    // is found by its position.
    QMultiMap<QString, QString> fields;
    QList<std::pair<QString, Node>> blocks;

    // Gives an empty string for a missing key, so tests that require a field to be absent ask
    // fields.contains() instead.
    QString field(const QString& key) const { return fields.value(key); }
    QList<Node> all(const QString& key) const
    {
        // Looks at direct children only and keeps their order in the payload.
        QList<Node> out;
        for (const auto& [k, n] : blocks)
            if (k == key)
                out.append(n);
        return out;
    }
    // The metric of this payload or template named `name`.
    Node metric(const QString& name) const
    {
        // Payloads and templates both hold their metrics in "metrics" blocks, so one lookup serves
        // both. An unknown name gives an empty Node, whose fields then fail the comparison.
        for (const Node& m : all("metrics"))
            if (m.field("name") == name)
                return m;
        return {};
    }
    Node member(const QString& name) const
    {
        // Goes from a template metric into its template_value and finds the member there by name.
        const QList<Node> t = all("template_value");
        return t.isEmpty() ? Node{} : t.first().metric(name);
    }
    QString property(const QString& key) const
    {
        // A property set is two parallel lists: the n-th "keys" line names the n-th "values"
        // block.
        const QList<Node> p = all("properties");
        if (p.isEmpty())
            return {};
        // For the keys description, engUnit in the payload this list is engUnit, description. With
        // i = 0 the loop below reads keys[2 - 1 - 0], which is description, and pairs it with
        // values[0].
        const QStringList keys = p.first().fields.values("keys");
        const QList<Node> values = p.first().all("values");
        // QMultiMap keeps a key's values newest first.
        for (qsizetype i = 0; i < keys.size(); ++i)
            if (keys[keys.size() - 1 - i] == key && i < values.size()) {
                const Node& v = values[i];
                // The field's name depends on the type, such as string_value or double_value, so
                // the suffix is matched. The block's type line is passed over.
                for (auto it = v.fields.cbegin(); it != v.fields.cend(); ++it)
                    if (it.key().endsWith("_value"))
                        return it.value();
            }
        return {};
    }
    bool valid() const { return !fields.isEmpty() || !blocks.isEmpty(); }
};

Node parsed(const QString& text)
{
    // The open blocks, innermost last. The pointers lead into the blocks lists and stay good
    // because a list grows only while its own node is on top, when none of its children is on the
    // stack any more.
    QList<Node*> stack;
    Node root;
    stack.append(&root);
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.endsWith(u" {")) {
            // "metrics {" loses its last two characters and becomes a child named "metrics"; the
            // lines up to its "}" go into that child.
            stack.last()->blocks.append({line.chopped(2), Node{}});
            stack.append(&stack.last()->blocks.last().second);
        } else if (line == u"}") {
            stack.removeLast();
        } else if (const qsizetype colon = line.indexOf(u": "); colon > 0) {
            // Splits at the first ": ", so a value may itself contain one. The line name: "bdSeq"
            // becomes the key name with the value bdSeq.
            QString value = line.mid(colon + 2);
            if (value.startsWith(u'"'))
                value = value.mid(1).chopped(1);
            // Only the outer quotes were removed. Quotes inside a string keep protoc's
            // backslashes, so a JSON value can't be compared whole; the tests look for a part of
            // it.
            stack.last()->fields.insert(line.left(colon), value);
        }
    }
    return root;
}

Node decodedTree(const QByteArray& payload) { return parsed(decoded(payload)); }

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
        // A state without a time can't be ordered against others, so it is refused as a whole.
        QTest::newRow("no time") << QByteArray(R"({"online":true})") << -1;
    }
    void primaryHostState()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, said);
        const std::optional<HostState> state = parseHostState(payload);
        // Folds the optional into one number: -1 for a refused payload, else 0 or 1 from the flag.
        QCOMPARE(state ? int(state->online) : -1, said);
    }

    void legacyHostState()
    {
        // The plain text form carries no time, so the result takes the one passed in, here 5. A
        // trailing newline is accepted, but lower case and the JSON form are not.
        QCOMPARE(parseLegacyHostState("ONLINE", 5)->online, true);
        QCOMPARE(parseLegacyHostState("OFFLINE\n", 5)->timestampMs, 5);
        QVERIFY(!parseLegacyHostState("online", 5));
        QVERIFY(!parseLegacyHostState(R"({"online":true,"timestamp":2000})", 5));
    }

    // A host gives a stop its reason through the node's String metric.
    void stopReasonCommands_data()
    {
        QTest::addColumn<QByteArray>("payload");
        // The text that must come back; empty means that the payload holds no stop reason command.
        QTest::addColumn<QByteArray>("command");
        const QString json = QStringLiteral(R"({"stop":"2027-01-05T04:30:39.265Z","reason":"cleaning"})");
        // A metric is given as name, alias, type, value, time and historical flag, in this order.
        QTest::newRow("the String metric")
            << encodePayload(1, {{QStringLiteral("Shift/Stop reason"), 0, String, json, 1, false}}, 0)
            << json.toUtf8();
        QTest::newRow("beside a rebirth")
            << encodePayload(1,
                             {{QStringLiteral("Node Control/Rebirth"), 0, Boolean, true, 1, false},
                              {QStringLiteral("Shift/Stop reason"), 0, String, json, 1, false}},
                             0)
            << json.toUtf8();
        // The right name isn't enough: with any type but String the metric is no command.
        QTest::newRow("typed otherwise")
            << encodePayload(1, {{QStringLiteral("Shift/Stop reason"), 0, Int64, qint64(3), 1, false}}, 0)
            << QByteArray();
        QTest::newRow("another metric")
            << encodePayload(1, {{QStringLiteral("Stop reason"), 0, String, json, 1, false}}, 0)
            << QByteArray();
        // The birth gives the name and alias, after which a host may leave out the name. The stop
        // reason is the third alias of the NodeControlAliases block, the rebirth the second.
        QTest::newRow("by its alias")
            << encodePayload(1, {{QString(), NodeControlAliases + 2, String, json, 1, false}}, 0)
            << json.toUtf8();
        // Each 0xff byte announces that the number goes on, so the bytes end in the middle of a
        // protobuf tag and decoding fails.
        QTest::newRow("not a payload") << QByteArray("\xff\xff\xff", 3) << QByteArray();
    }
    void stopReasonCommands()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, command);
        const std::optional<QByteArray> got = stopReasonCommand(payload);
        // Presence is checked first, so an empty command returned in place of none fails too.
        QCOMPARE(bool(got), !command.isEmpty());
        if (got)
            QCOMPARE(*got, command);
    }

    void rebirthCommands_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("rebirth");
        // Type and value are set apart from each other, so a row can declare String and still pass
        // a bool.
        auto command = [](DataType type, bool value) {
            return encodePayload(1, {{QStringLiteral("Node Control/Rebirth"), 0, type, value, 1, false}}, 0);
        };
        QTest::newRow("Boolean true") << command(Boolean, true) << true;
        // The birth announces this metric as false, so only true may count as a request.
        QTest::newRow("Boolean false") << command(Boolean, false) << false;
        QTest::newRow("true, typed as a string") << command(String, true) << false;
        QTest::newRow("another metric")
            << encodePayload(1, {{QStringLiteral("Rebirth"), 0, Boolean, true, 1, false}}, 0) << false;
        QTest::newRow("not a payload") << QByteArray("\xff\xff\xff", 3) << false;
        // A host that uses the aliases of the birth sends the command by alias only.
        QTest::newRow("by its alias")
            << encodePayload(1, {{QString(), NodeControlAliases + 1, Boolean, true, 1, false}}, 0) << true;
        // The first alias of the block isn't the rebirth's, so true under it must not start one.
        QTest::newRow("by another alias")
            << encodePayload(1, {{QString(), NodeControlAliases, Boolean, true, 1, false}}, 0) << false;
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
        // The second message is 10 s older than the newest one taken, so it is passed over and the
        // host stays online.
        QTest::newRow("an older retained one") << "on@0 off@-10" << true << 1;
        // 31536000 s is 365 days. A time that far ahead must not count as the newest, or no true
        // message would be taken for a year.
        QTest::newRow("online from a clock a year ahead, then the true offline")
            << "on@31536000 off@1" << false << 0;
        QTest::newRow("offline from a clock a year ahead, then the true online")
            << "off@31536000 on@1" << true << 0;
        QTest::newRow("ahead, set back, then online again") << "on@31536000 off@1 on@2" << true << 0;
        // 60 s ahead still counts as an ordinary clock difference: off@30 is older than on@60 and
        // is passed over.
        QTest::newRow("a little ahead is the newest") << "on@60 off@30" << true << 1;
        // off@-10 is older than on@10 but is taken, because the reset between them drops the time
        // kept.
        QTest::newRow("a new session forgets the newest") << "on@10 | off@-10" << false << 0;
    }
    void primaryHostStateSequences()
    {
        QFETCH(QString, sequence);
        QFETCH(bool, online);
        QFETCH(int, passedOver);
        // One fixed time for the whole sequence, so the result doesn't depend on the real clock.
        const qint64 now = 1765866506000;
        HostWatch watch;
        int passed = 0;
        for (const QString& step : sequence.split(' ')) {
            if (step == "|") {
                watch.reset();
                continue;
            }
            const QStringList parts = step.split('@');
            // "off@-5" becomes offline at now - 5000 ms. The offset is read as 64 bits because a
            // year in milliseconds, 31536000000, doesn't fit in 32.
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
        // MQTT uses '/' to separate topic levels and '+' and '#' as wildcards, so an ID containing
        // one would change the topic's structure or make it invalid for publishing.
        QTest::newRow("a level") << "hall/1" << false;
        QTest::newRow("a wildcard") << "hall+" << false;
        QTest::newRow("all below") << "#" << false;
    }
    void ids()
    {
        QFETCH(QString, id);
        QFETCH(bool, valid);
        // The function returns a description of the problem, empty when the ID can be used. Its
        // second argument says which ID is meant.
        QCOMPARE(sparkplugIdProblem(id, QStringLiteral("group ID")).isEmpty(), valid);
    }

    void topics()
    {
        QCOMPARE(topic("Plant", "NBIRTH", "logger1"), QString("spBv1.0/Plant/NBIRTH/logger1"));
        // With a device given, its ID becomes a fifth level; without one, the topic ends at the
        // node.
        QCOMPARE(topic("Plant", "DDATA", "logger1", "F2"), QString("spBv1.0/Plant/DDATA/logger1/F2"));
    }

    // The birth: bdSeq, the commands, the record templates' definitions and
    // an instance of each with its value now, every metric with its name,
    // alias and type and stamped with the birth's time (a record's own time
    // is a member). The death: bdSeq alone, no seq.
    void theBirthDeclaresEveryMetric()
    {
        FillRecord r;
        r.container = 12;
        r.startMs = 1765866506123;
        r.endMs = 1765866511123;
        r.target = 1000;
        r.settledNet = 1006;
        const QByteArray chain = R"({"chain":"chain-1.chain","link":"ab12","save":40})";
        // quality and oee are null and plannedS isn't there at all, yet the instance checked below
        // must have all the members of its definition.
        const QByteArray shift =
            R"({"shift":"Early","availability":0.75,"performance":0.5,"quality":null,"oee":null,"fillsAuto":40,)"
            R"("stops":[{"begin":"2027-01-05T06:00:00","lostS":30,"reason":""}]})";
        const qint64 at = 1765866600000;
        // The second, fourth and fifth entries bring the fill, the chain and the shift. The two
        // empty ones must not take their metrics out of the birth, since a host knows only what
        // the birth declared.
        const QString text = decoded(nodeBirth(at, 7, 0, {{}, fillJson("F1", r), {}, chain, shift}));
        const Node birth = parsed(text);
        QCOMPARE(birth.field("seq"), QString("0"));
        QCOMPARE(birth.field("timestamp"), QString::number(at));
        const QList<Node> metrics = birth.all("metrics");
        // Four definitions, five metrics for the four instances and Records/Chain, and three
        // others, among them bdSeq and the rebirth command.
        QCOMPARE(metrics.size(), 3 + 4 + 5);
        QSet<QString> aliases;
        for (const Node& m : metrics) {
            QVERIFY2(!m.field("name").isEmpty() && !m.field("datatype").isEmpty(), qPrintable(text));
            QCOMPARE(m.field("timestamp"), QString::number(at));
            QVERIFY(!m.fields.contains("is_historical"));
            // Definitions have no alias; the rest one each, none twice.
            if (m.field("name").startsWith("_types_/"))
                continue;
            // Later messages name a metric by its alias alone, so an alias used twice would put a
            // value under the wrong metric.
            QVERIFY2(!m.field("alias").isEmpty() && !aliases.contains(m.field("alias")), qPrintable(text));
            aliases.insert(m.field("alias"));
        }
        // In Sparkplug B's list of data types 4 is Int64; the 19 below is Template.
        QCOMPARE(birth.metric("bdSeq").field("datatype"), QString("4"));
        QCOMPARE(birth.metric("bdSeq").field("long_value"), QString("7"));
        QCOMPARE(birth.metric("Node Control/Rebirth").field("boolean_value"), QString("false"));

        // Definitions: is_definition, no template_ref, members with units and descriptions.
        for (const char* type : {"FillRecord", "LotRecord", "AlarmState", "ShiftFigures"}) {
            const Node d = birth.metric(QStringLiteral("_types_/") + QLatin1String(type));
            QCOMPARE(d.field("datatype"), QString("19"));
            // value(0) gives an empty Node when the block is missing, so the test fails at the
            // comparison below.
            const Node t = d.all("template_value").value(0);
            QCOMPARE(t.field("is_definition"), QString("true"));
            QVERIFY(!t.fields.contains("template_ref"));
            QVERIFY(!t.all("metrics").isEmpty());
            for (const Node& m : t.all("metrics"))
                QVERIFY2(!m.property("description").isEmpty(), qPrintable(m.field("name")));
        }
        QCOMPARE(birth.metric("_types_/FillRecord").member("settledNet").property("engUnit"), QString("g"));
        QCOMPARE(birth.metric("_types_/ShiftFigures").member("plannedS").property("engUnit"), QString("s"));

        // Instances: each member of its definition, in a birth each typed.
        for (const auto& [name, type] :
             {std::pair{"Fill/Last", "FillRecord"}, std::pair{"Lot/Last", "LotRecord"},
              std::pair{"Alarms", "AlarmState"}, std::pair{"Shift/Current", "ShiftFigures"}}) {
            const Node i = birth.metric(name);
            const Node t = i.all("template_value").value(0);
            QCOMPARE(t.field("template_ref"), QString(type));
            QCOMPARE(t.field("is_definition"), QString("false"));
            // Indexing is fine here because the loop above has already required a template_value
            // in each of these definitions.
            const QList<Node> defined =
                birth.metric(QStringLiteral("_types_/") + type).all("template_value")[0].all("metrics");
            // Equal sizes come first, because the loop below uses one index for both lists. It
            // also requires the same order of members.
            QCOMPARE(t.all("metrics").size(), defined.size());
            for (qsizetype k = 0; k < defined.size(); ++k) {
                QCOMPARE(t.all("metrics")[k].field("name"), defined[k].field("name"));
                QCOMPARE(t.all("metrics")[k].field("datatype"), defined[k].field("datatype"));
            }
        }
        const Node fill = birth.metric("Fill/Last");
        QCOMPARE(fill.field("alias"), QString::number(FillAliases));
        QCOMPARE(fill.member("settledNet").field("long_value"), QString("1006"));
        QCOMPARE(fill.member("end").field("long_value"), QString("1765866511123"));
        // The ID joins the device, the start of the fill in UTC and the container number:
        // 1765866506123 ms is 06:28:26.123 on that day.
        QCOMPARE(fill.member("id").field("string_value"), QString("F1/2025-12-16T06:28:26.123Z/12"));
        // No lot yet: declared, every member null.
        for (const Node& m : birth.metric("Lot/Last").all("template_value")[0].all("metrics"))
            QCOMPARE(m.field("is_null"), QString("true"));
        QCOMPARE(birth.metric("Records/Chain").field("alias"), QString::number(ChainAlias));
        QVERIFY(birth.metric("Records/Chain").field("string_value").contains("chain-1.chain"));
        const Node figures = birth.metric("Shift/Current");
        QCOMPARE(figures.member("availability").field("double_value"), QString("0.75"));
        // The null from the JSON must arrive as a null and not as 0, which would read as a real
        // figure.
        QCOMPARE(figures.member("oee").field("is_null"), QString("true"));
        QCOMPARE(figures.member("fillsAuto").field("long_value"), QString("40"));
        QVERIFY(figures.member("stops").field("string_value").contains("lostS"));

        // Data messages by alias only, the instance's members by name.
        const Node data = decodedTree(encodePayload(at + 100, shiftMetrics(shift, at + 100), 4));
        QCOMPARE(data.all("metrics").size(), 1);
        QCOMPARE(data.all("metrics")[0].field("alias"), QString::number(ShiftAliases));
        QVERIFY(!data.all("metrics")[0].fields.contains("name"));
        QVERIFY(!data.all("metrics")[0].fields.contains("datatype"));
        QCOMPARE(data.all("metrics")[0].member("performance").field("double_value"), QString("0.5"));

        const Node death = decodedTree(nodeDeath(1765866507000, 7));
        QCOMPARE(death.all("metrics").size(), 1);
        // The same number as in the birth above: by it a host knows which birth a death belongs to
        // and can ignore one left from an earlier session.
        QCOMPARE(death.metric("bdSeq").field("long_value"), QString("7"));
        QVERIFY(!death.fields.contains("seq"));
    }

    void frameMetricsAndOnlyTheChanged()
    {
        DeviceStatus a;
        a.ContainerNumber = 5000000000LL; // beyond 32 bits
        a.Weight = -12;
        a.Tare = 150;
        a.AutoFill = true;
        a.FillStatus = 2;
        const Node birth = decodedTree(encodePayload(1765866506000, frameMetrics(a, 1765866506000), 1));
        // The two beyond the frame's fields are NetWeight and FillStatusText, both derived from
        // them.
        QCOMPARE(birth.all("metrics").size(), FrameFieldCount + 2);
        QCOMPARE(birth.metric("ContainerNumber").field("alias"), QString("1"));
        QCOMPARE(birth.metric("ContainerNumber").field("long_value"), QString("5000000000"));
        // Int32 as Sparkplug B stores it: two's complement in the 32-bit field.
        QCOMPARE(birth.metric("Weight").field("alias"), QString("2"));
        // -12 is stored as 2^32 - 12 = 4294967284.
        QCOMPARE(birth.metric("Weight").field("int_value"), QString("4294967284"));
        QCOMPARE(birth.metric("Weight").property("engUnit"), QString("g"));
        QCOMPARE(birth.metric("AutoFill").field("boolean_value"), QString("true"));
        // What the JSON frames carry beside the fields.
        // Int64 in the unsigned 64-bit field, two's complement.
        QCOMPARE(birth.metric("NetWeight").field("long_value"), QString::number(quint64(qint64(-162))));
        QCOMPARE(birth.metric("NetWeight").field("alias"), QString::number(NetWeightAlias));
        QCOMPARE(birth.metric("FillStatusText").field("string_value"), fillStatusText(2));

        // What the host has been told so far. changedMetrics() compares the new state with it and
        // brings it up to date with what it reports.
        DeviceStatus told = a;
        DeviceStatus b = a;
        b.Weight = 480;
        b.AutoFill = false;
        const Node data =
            decodedTree(encodePayload(1765866506100, changedMetrics(told, b, 1765866506100), 2));
        // NetWeight goes along although no field of that name was set: with the tare still 150 it
        // moved from -162 to 330.
        QCOMPARE(data.all("metrics").size(), 3); // Weight, AutoFill, NetWeight
        for (const Node& m : data.all("metrics"))
            QVERIFY(!m.fields.contains("name") && !m.fields.contains("datatype"));
        QCOMPARE(told.Weight, 480);
        // The first call made told equal to b, so the same state again gives nothing to send.
        QVERIFY(changedMetrics(told, b, 0).empty());
    }

    // Report by exception: with a deadband the weight goes once it moved
    // that far from the value told, or exactly with any other change; the
    // host's weight is never off by the deadband or more.
    void weightDeadband_data()
    {
        QTest::addColumn<QList<int>>("weights"); // one frame each; a negative one also changes FillStatus
        QTest::addColumn<int>("deadband");
        QTest::addColumn<QList<int>>("told"); // the weights that went
        QTest::newRow("none: every change")
            << QList<int>{150, 151, 153, 153, 160} << 0 << QList<int>{151, 153, 160};
        // From 150 the moves to 151 and 154 are under 5 and are held back; 155 goes. From 155, 159
        // is held and 160 goes, and 149 is 11 away, so it goes too.
        QTest::newRow("5 g") << QList<int>{150, 151, 154, 155, 159, 160, 149} << 5
                             << QList<int>{155, 160, 149};
        // 104 and 96 are each 4 away from 100, the value told, though 8 from each other; only 95
        // reaches the band.
        QTest::newRow("just under, then at the band") << QList<int>{100, 104, 96, 95} << 5 << QList<int>{95};
        // 153 is just 3 away from 150 but goes because FillStatus changes in the same frame. 154
        // is then 1 away from the new value and is held.
        QTest::newRow("exact with another change") << QList<int>{150, 152, -153, 154} << 5 << QList<int>{153};
    }
    void weightDeadband()
    {
        QFETCH(QList<int>, weights);
        QFETCH(int, deadband);
        QFETCH(QList<int>, told);
        DeviceStatus host;
        // The first weight is where host and device agree at the start, so it isn't reported and
        // doesn't appear in told.
        host.Weight = qAbs(weights.first());
        DeviceStatus now = host;
        QList<int> went;
        for (int w : weights.mid(1)) {
            now.Weight = qAbs(w);
            if (w < 0)
                now.FillStatus += 1;
            for (const Metric& m : changedMetrics(host, now, 0, deadband))
                if (m.alias == 2)
                    went << int(std::get<qint64>(m.value));
            // Checked after every frame. With a deadband of 0 the bound becomes 1, which means
            // that the two weights must be equal.
            QVERIFY(qAbs(host.Weight - now.Weight) < qMax(deadband, 1));
        }
        QCOMPARE(went, told);
    }

    void historicalFlag()
    {
        // The payload's time is 94 s later than the metric's, so finding the earlier one proves
        // that the metric keeps its own.
        const QString text = decoded(encodePayload(
            1765866600000, {{QStringLiteral("Fill/SettledNet"), 0, Int64, qint64(1006), 1765866506000, true}},
            3));
        QVERIFY2(text.contains("is_historical: true") && text.contains("timestamp: 1765866506000"),
                 qPrintable(text));
    }

    // A record from the queue as its template instance: by alias, stamped
    // with its own end, historical when forwarded; a lot's weights in the
    // lot's unit with the product's limits; the alarms one member pair a kind.
    void recordsAndAlarmsAsTemplates()
    {
        FillRecord r;
        r.container = 12;
        r.startMs = 1765866506123;
        r.endMs = 1765866511123;
        r.target = 1000;
        r.settledNet = 1006;
        const Node fill =
            decodedTree(encodePayload(1765866600000, recordMetrics(fillJson("F1", r), true), 4));
        QCOMPARE(fill.all("metrics").size(), 1);
        const Node f = fill.all("metrics")[0];
        QCOMPARE(f.field("alias"), QString::number(FillAliases));
        QCOMPARE(f.field("timestamp"), QString("1765866511123"));
        QCOMPARE(f.field("is_historical"), QString("true"));
        QVERIFY(!f.fields.contains("name") && !f.fields.contains("datatype"));
        QCOMPARE(f.all("template_value")[0].field("template_ref"), QString("FillRecord"));
        QCOMPARE(f.member("settledNet").field("long_value"), QString("1006"));
        QCOMPARE(f.member("start").field("long_value"), QString("1765866506123"));

        LotVerdict lot;
        lot.firstMs = 1765866506123;
        lot.lastMs = 1765870106123;
        lot.unit = "ml";
        lot.limits.nominal = 500;
        lot.limits.t1 = 485;
        lot.limits.t2 = 470;
        lot.mean = 502.5;
        lot.pass = true;
        const Node lotData = decodedTree(encodePayload(1, recordMetrics(lotJson("F1", lot), false), 5));
        const Node l = lotData.all("metrics").value(0);
        QCOMPARE(l.field("alias"), QString::number(LotAliases));
        // A lot has no single moment; it is stamped with its last package, here one hour after the
        // first.
        QCOMPARE(l.field("timestamp"), QString("1765870106123"));
        QVERIFY(!l.fields.contains("is_historical"));
        QCOMPARE(l.member("mean").field("double_value"), QString("502.5"));
        // The unit comes from the lot and can differ between products, so the member carries it
        // even in a data message.
        QCOMPARE(l.member("mean").property("engUnit"), QString("ml"));
        // A figure the lot lacks the inputs for (no reference sample under 100 packages) is null.
        QCOMPARE(l.member("referenceSample").field("is_null"), QString("true"));
        // The limits are properties of the lot metric itself, not members of its template: nominal
        // becomes Qn, t1 and t2 become T1 and T2.
        QCOMPARE(l.property("Qn"), QString("500"));
        QCOMPARE(l.property("T1"), QString("485"));
        QCOMPARE(l.property("T2"), QString("470"));
        // Text that is no record gives no metrics.
        QVERIFY(recordMetrics("not a record", false).empty());

        // One kind that the template has members for and one that it doesn't.
        const std::vector<Alarm> alarms{{"below-t2", "A package below T2", "Stop the line"},
                                        {"something-new", "Another alarm", ""}};
        const Node a =
            decodedTree(encodePayload(1, alarmMetrics(alarmsJson("F1", alarms, 1765866506123), 7), 6))
                .all("metrics")
                .value(0);
        QCOMPARE(a.field("alias"), QString::number(AlarmAliases));
        // Both alarms count, also the one without a member of its own. That one appears only by
        // its text, under others.
        QCOMPARE(a.member("count").field("long_value"), QString("2"));
        QCOMPARE(a.member("below-t2").field("boolean_value"), QString("true"));
        QCOMPARE(a.member("below-t2/text").field("string_value"), QString("A package below T2"));
        // A kind that isn't raised is sent as false and not left out, so the host sees an earlier
        // alarm of that kind end.
        QCOMPARE(a.member("no-fill").field("boolean_value"), QString("false"));
        QCOMPARE(a.member("others").field("string_value"), QString("Another alarm"));
    }

    void sequenceWraps()
    {
        QCOMPARE(nextSeq(0), 1);
        QCOMPARE(nextSeq(254), 255);
        // The sequence number fits one byte: 255 is followed by 0, not by 256.
        QCOMPARE(nextSeq(255), 0);
        // nodeBirth() uses the number it is given and doesn't start again at 0 by itself; that is
        // up to the caller.
        QVERIFY(decoded(nodeBirth(1, 1, 255)).contains("seq: 255"));
    }
};

// Creates a QCoreApplication for QProcess to run under, without needing a display.
QTEST_GUILESS_MAIN(TestSparkplug)
#include "tst_sparkplug.moc"

/*
 * Exercises the publishing code from the outside: it parses broker addresses and settings, checks
 * the JSON payloads, works FillQueue on real files, and runs MqttPublisher against a broker of the
 * test's own. QtTest feeds the rows of a _data function to the test of the same name. Queue tests
 * check both what waitingFrom() offers and what is left in the file. Publisher tests start a
 * publisher in an output folder, publish, then wait on snapshot(), describe() and what a
 * MqttSubscriber received. The fdatasync() defined here notes flushes in a list under a lock,
 * which the durability test reads. Many tests share one temporary folder, so their names in it
 * must not clash.
 */
#include "MqttBroker.h"
#include "TestFiles.h"
#include "log/LogRows.h"
#include "publish/FillQueue.h"
#include "publish/MqttPublisher.h"
#include "publish/PublishMessages.h"
#include "publish/PublishSettings.h"
#include "settings/IniFile.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ambrel;

namespace {

// Each fdatasync of this program, with the file and its size at that moment:
// what the queue has made durable.
struct Sync {
    // The path with links resolved, as the kernel reports it for the open descriptor. A test that
    // looks for its file here has to compare with a canonical path.
    QString file;
    qint64 size;
};
// Guards syncs: fdatasync() may be called on another thread than the one a test reads the list on.
std::mutex syncsLock;
// Grows for the whole run and is not cleared between tests, so a reader has to pick out its own
// file and look from the end for the latest flush.
QList<Sync> syncs;

// A frame's JSON as Qt's own writer makes it from a QJsonObject: the reference
// the hand-written frameJson() is held to. 64-bit values beyond a double's
// digits go as text.
QByteArray frameJsonByObject(const QString& machine, const DeviceStatus& s, qint64 timeMs, qint64 seq)
{
    // A double holds whole numbers exactly up to 2^53. The bounds are exclusive: 9007199254740991
    // goes as a number, 9007199254740992 and its negative already as text.
    auto wide = [](qint64 v) {
        constexpr qint64 exact = qint64(1) << 53;
        return v > -exact && v < exact ? QJsonValue(double(v)) : QJsonValue(QString::number(v));
    };
    // QJsonObject keeps its keys sorted, so the order of the entries here does not show in the
    // output; frameJson() has to write its fields in that sorted order to match. The net weight is
    // widened before the subtraction, because the difference of two 32-bit values can need 33
    // bits.
    QJsonObject o{
        {QStringLiteral("machine"), machine},
        {QStringLiteral("time"), isoUtc(timeMs)},
        {QStringLiteral("seq"), wide(seq)},
        {QStringLiteral("NetWeight"), wide(qint64(s.Weight) - qint64(s.Tare))},
        {QStringLiteral("Action"), actionText(s)},
        {QStringLiteral("FillStatusText"), fillStatusText(s.FillStatus)},
        {QStringLiteral("schema"), JsonSchema},
    };
    // Each table entry points at a DeviceStatus member through one of three member pointers. The
    // last branch uses int64 without testing it, so an entry with neither flag nor int32 must have
    // int64 set.
    for (const FrameField& field : FrameFields) {
        const QString name = QString::fromLatin1(field.name);
        if (field.flag)
            o.insert(name, s.*field.flag);
        else if (field.int32)
            o.insert(name, s.*field.int32);
        else
            o.insert(name, wide(s.*field.int64));
    }
    // Compact leaves out the line breaks and indentation, which a comparison byte for byte would
    // trip over.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// Takes the place of the C library's, for the queue code linked into this test.
extern "C" int fdatasync(int fd)
{
    // Only a descriptor comes in, so the file's name is found through its link under /proc. The
    // longest text is 14 characters, 11 for the number and the end mark, well within 64.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The size is taken before the flush, so it says how much data the flush was asked to cover.
    // Zeroed first: should fstat() fail, the entry says 0 bytes rather than a random number.
    struct stat st {};
    ::fstat(fd, &st);
    {
        // The lock covers the append alone and is free again before the flush, so a slow disk does
        // not hold up a reader of the list.
        std::lock_guard lock(syncsLock);
        syncs.append({QFileInfo(QString::fromLocal8Bit(path)).symLinkTarget(), qint64(st.st_size)});
    }
    // Goes to the kernel directly: a call to fdatasync() by name would come back to this function
    // without end. The result and errno are the kernel's, so the queue still sees a failed flush.
    return int(::syscall(SYS_fdatasync, fd));
}

namespace {

// A finished, settled fill with a target of 1000, ending 900 ms after its start and weighing 4
// less at the stop than once settled. For settled = 1006 that gives 1002 at the stop and a
// deviation of 6. Callers vary the container and the start, from which the record's ID is made.
FillRecord fill(qint64 container, qint64 startMs, qint64 settled)
{
    FillRecord r;
    r.container = container;
    r.startMs = startMs;
    r.endMs = startMs + 900;
    r.duration = 87;
    r.target = 1000;
    r.netAtStop = settled - 4;
    r.settledNet = settled;
    return r;
}

// Bytes that do not parse, or that hold an array, give an empty object. Its values read as
// undefined, so a bad payload shows up as a failed comparison in the calling test.
QJsonObject object(const QByteArray& json)
{
    QJsonParseError e{};
    const QJsonDocument d = QJsonDocument::fromJson(json, &e);
    return e.error == QJsonParseError::NoError ? d.object() : QJsonObject();
}

} // namespace

// m_dir lives as long as this object, so files made by one test are still there for the next. That
// is what lets the TLS tests share certificates, and why tests that write into it take file and
// folder names of their own.
class TestPublish : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Settings for a broker on this machine; what is not set here keeps its default. The space in
    // the prefix is deliberate: topics must carry it as it is, as in "plant/hall 1/F1/frame".
    PublishSettings settingsFor(int port, const QString& folderName) const
    {
        PublishSettings s;
        s.enabled = true;
        s.host = QStringLiteral("127.0.0.1");
        s.port = port;
        s.prefix = QStringLiteral("plant/hall 1");
        s.machine = folderName;
        return s;
    }

private slots:
    void brokerAddresses_data()
    {
        // In the rows that are refused, host, port, tls and prefix are mere fillers: the test
        // returns before it looks at them.
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("plain") << "mqtt://broker.plant:1884/plant/hall1" << true << "broker.plant" << 1884
                               << false << "plant/hall1";
        QTest::newRow("default port") << "mqtt://10.0.0.5" << true << "10.0.0.5" << 1883 << false << "";
        QTest::newRow("tls default port") << "mqtts://broker/p" << true << "broker" << 8883 << true << "p";
        // The prefix is compared in its decoded form, so %20 has to come out as a plain space.
        QTest::newRow("escaped space") << "mqtt://b/hall%201" << true << "b" << 1883 << false << "hall 1";
        QTest::newRow("wildcard +") << "mqtt://b/plant/+" << false << "" << 0 << false << "";
        // %23 decodes to #. The wildcard check has to look at the decoded text, or this one would
        // slip through into a topic.
        QTest::newRow("escaped wildcard #") << "mqtt://b/plant%23" << false << "" << 0 << false << "";
        QTest::newRow("empty level") << "mqtt://b/plant//x" << false << "" << 0 << false << "";
        QTest::newRow("trailing slash") << "mqtt://b/plant/" << false << "" << 0 << false << "";
        QTest::newRow("broker's own topics") << "mqtt://b/$SYS" << false << "" << 0 << false << "";
        // The word "secret" is what the test looks for in the refusal's text; change both
        // together.
        QTest::newRow("password in address") << "mqtt://u:secret@b/p" << false << "" << 0 << false << "";
        QTest::newRow("other scheme") << "http://b/p" << false << "" << 0 << false << "";
        QTest::newRow("no host") << "mqtt:///p" << false << "" << 0 << false << "";
    }
    void brokerAddresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, ok);
        PublishSettings s;
        QString problem;
        QCOMPARE(parseBrokerUrl(url, s, problem), ok);
        // The two ways of telling success must agree: a refused address always comes with a
        // reason, an accepted one leaves the reason empty.
        QCOMPARE(problem.isEmpty(), ok);
        if (!ok) {
            // A refusal may describe the address but not repeat the password in it.
            QVERIFY(!problem.contains("secret"));
            return;
        }
        QTEST(s.host, "host");
        QTEST(s.port, "port");
        QTEST(s.tls, "tls");
        QTEST(s.prefix, "prefix");
    }

    void machineIds_data()
    {
        // The machine ID becomes one level of the topics, so it can hold neither a separator nor a
        // wildcard; names that would read as a path or a hidden file are refused as well.
        QTest::addColumn<QString>("machine");
        QTest::addColumn<bool>("ok");
        QTest::newRow("plain") << "Filler-07_a.b" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("level separator") << "a/b" << false;
        QTest::newRow("wildcard") << "a+" << false;
        QTest::newRow("path") << "../x" << false;
        QTest::newRow("hidden") << ".x" << false;
        QTest::newRow("space") << "a b" << false;
        // Pins down that 65 characters are too many; the longest length allowed is not tested
        // here.
        QTest::newRow("too long") << QString(65, 'x') << false;
    }
    void machineIds()
    {
        QFETCH(QString, machine);
        QFETCH(bool, ok);
        // machineIdProblem() returns the reason for a refusal, and an empty text for a good ID.
        QCOMPARE(machineIdProblem(machine).isEmpty(), ok);
    }

    void settingsRoundTripThroughIni()
    {
        IniFile ini;
        // An INI file without these settings reads as the defaults, so the values alone cannot
        // tell "not set up" from "set to the defaults"; hasPublishSettings() can.
        QVERIFY(!hasPublishSettings(ini));
        QCOMPARE(readPublishSettings(ini), PublishSettings());
        PublishSettings s = settingsFor(1884, "F1");
        s.tls = true;
        s.user = "line1";
        s.passwordFile = "/etc/ambrel/mqtt-password";
        s.framesPerSecond = 5;
        s.queueLimit = 500;
        writePublishSettings(ini, s);
        IniFile back;
        // Goes through the serialized text into a second object, so that what is compared is what
        // a file would bring back, not values still held in the first one.
        back.parse(ini.serialize());
        QVERIFY(hasPublishSettings(back));
        QCOMPARE(readPublishSettings(back), s);
        QVERIFY(!ini.serialize().contains("secret"));
        // Sparkplug B's keys appear once it is chosen, and stay to say it is off.
        QVERIFY(!ini.serialize().contains("Sparkplug"));
        s.sparkplug = true;
        s.sparkplugGroup = "Plant";
        s.sparkplugDevice = "Filler2";
        writePublishSettings(ini, s);
        back.parse(ini.serialize());
        QCOMPARE(readPublishSettings(back), s);
        // Switched off, the group and device still have to survive the round trip: s keeps "Plant"
        // and "Filler2" and must compare equal, so switching Sparkplug B on again finds them.
        s.sparkplug = false;
        writePublishSettings(ini, s);
        back.parse(ini.serialize());
        QCOMPARE(readPublishSettings(back), s);
        QVERIFY(ini.serialize().contains("Sparkplug=0"));
    }

    void topicsShownToTheUser()
    {
        // Without a machine ID there are no topics to name, and the text is empty rather than one
        // with a gap in it.
        PublishSettings s = settingsFor(1883, "");
        QCOMPARE(topicsText(s), QString());
        s.machine = "F9";
        s.prefix = "plant";
        QCOMPARE(topicsText(s), QString("Topics: plant/F9/{status, frame, fill}"));
        // Once chosen, the Sparkplug B topics stand in place of the plain ones, and the prefix
        // "plant" no longer shows. "Filler" at the end is the default device ID, as none is set
        // here.
        s.sparkplug = true;
        s.sparkplugGroup = "Hall1";
        QCOMPARE(topicsText(s), QString("Topics: spBv1.0/Hall1/{NBIRTH, NDATA, NDEATH, NCMD}/F9\n"
                                        "        spBv1.0/Hall1/{DBIRTH, DDATA, DDEATH}/F9/Filler"));
    }

    void sparkplugIdsAreChecked_data()
    {
        // The problem column holds the start of the expected message; empty means the IDs are
        // accepted.
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("problem");
        QTest::newRow("good") << "Plant-1"
                              << "Filler"
                              << "";
        QTest::newRow("no group") << ""
                                  << "Filler"
                                  << "the Sparkplug group ID is empty";
        QTest::newRow("a level") << "Plant/1"
                                 << "Filler"
                                 << "the Sparkplug group ID may only hold";
        QTest::newRow("a wildcard device") << "Plant"
                                           << "F+"
                                           << "the Sparkplug device ID may only hold";
        QTest::newRow("no device") << "Plant"
                                   << ""
                                   << "the Sparkplug device ID is empty";
    }
    void sparkplugIdsAreChecked()
    {
        QFETCH(QString, group);
        QFETCH(QString, device);
        QFETCH(QString, problem);
        PublishSettings s = settingsFor(1883, "F1");
        s.sparkplugGroup = group;
        s.sparkplugDevice = device;
        QCOMPARE(s.problem(), QString()); // not chosen: not checked
        s.sparkplug = true;
        // Only the beginning is compared, since some expected texts stop in mid-sentence, before
        // the message lists what is allowed.
        QVERIFY2(problem.isEmpty() ? s.problem().isEmpty() : s.problem().startsWith(problem),
                 qPrintable(s.problem()));
    }

    void passwordFileMustBePrivate()
    {
        const QString name = m_dir.filePath("password");
        // Mode 0644 lets group and others read the file, which is reason enough to refuse it
        // whatever it holds.
        QVERIFY(testfiles::writeFile(name, "s3cret\nsecond line\n", 0644));
        QString password, problem;
        QVERIFY(!readPasswordFile(name, password, problem));
        // The message has to give the remedy, yet not quote what the file holds.
        QVERIFY2(problem.contains("chmod 600") && !problem.contains("s3cret"), qPrintable(problem));
        ::chmod(QFile::encodeName(name).constData(), 0600);
        QVERIFY(readPasswordFile(name, password, problem));
        // Only the first line counts, without its line break; the second line is there to show
        // that it is left out.
        QCOMPARE(password, QStringLiteral("s3cret"));
        // A missing file is a failure as well, not an empty password.
        QVERIFY(!readPasswordFile(m_dir.filePath("absent"), password, problem));
    }

    void messagesAreJson()
    {
        DeviceStatus s;
        s.ContainerNumber = (qint64(1) << 60) + 1; // beyond what a double holds exactly
        // With the tare below, the net weight is -5 - 2147483647 = -2147483652, just under the
        // smallest 32-bit number. Computed in 32 bits it would wrap round to a positive value.
        s.Weight = -5;
        s.Tare = 2147483647;
        s.FillStatus = 2;
        s.AutoFill = true;
        s.CalibrationWeight = 7;
        const QJsonObject f = object(frameJson("F1", s, 1765866506123, 42));
        // Read as text on purpose: toString() on a JSON number gives an empty string, so this
        // fails if 2^60 + 1 was written as a number.
        QCOMPARE(f.value("ContainerNumber").toString(), QString::number((qint64(1) << 60) + 1));
        QCOMPARE(f.value("Weight").toInt(), -5);
        QCOMPARE(f.value("NetWeight").toDouble(), -5.0 - 2147483647.0);
        QCOMPARE(f.value("AutoFill").toBool(), true);
        QCOMPARE(f.value("CalibrationWeight").toInt(), 7);
        QCOMPARE(f.value("FillStatusText").toString(), QStringLiteral("Filling"));
        QCOMPARE(f.value("time").toString(), QStringLiteral("2025-12-16T06:28:26.123Z"));
        QCOMPARE(f.value("seq").toInt(), 42);
        QCOMPARE(f.value("schema").toInt(), 1);
        // 21 fields from the FrameFields table and 7 made up beside it: machine, time, seq,
        // NetWeight, Action, FillStatusText and schema. A field added to a frame has to be added
        // to this count.
        QCOMPARE(f.size(), 21 + 7);

        // Settled at 1006 against a target of 1000: the deviation is 6, and 6 of 1000 is 0.6
        // percent.
        const FillRecord r = fill(12, 1765866506123, 1006);
        const QJsonObject o = object(fillJson("F1", r));
        // The ID is made from the machine, the start time and the container alone, so the same
        // fill gets the same ID however often it is made into JSON. The queue tests rely on that
        // to match a settling record with its whole one.
        QCOMPARE(o.value("id").toString(), QStringLiteral("F1/2025-12-16T06:28:26.123Z/12"));
        QCOMPARE(o.value("id").toString(), fillId("F1", r));
        QCOMPARE(o.value("settledNet").toInt(), 1006);
        QCOMPARE(o.value("deviation").toInt(), 6);
        QCOMPARE(o.value("outcome").toString(), QStringLiteral("reached limit"));
        QCOMPARE(o.value("deviationPercent").toDouble(), 0.6);
        // Every payload says the version of its layout.
        const LotVerdict lot;
        // A default lot and shift will do, as only the schema number is looked at in their JSON.
        const ShiftUpdate shift;
        for (const QByteArray& json :
             {fillJson("F1", r), lotJson("F1", lot),
              alarmsJson("F1", {{"no-fill", "No fill", "Look"}}, 1765866506123), shiftJson("F1", shift)})
            QCOMPARE(object(json).value("schema").toInt(), JsonSchema);
    }

    // The frame's JSON is written by hand for speed: byte for byte what Qt's
    // JSON writer makes of the same object.
    void frameJsonIsQtsJson_data()
    {
        QTest::addColumn<QString>("machine");
        QTest::addColumn<qint64>("container");
        QTest::addColumn<qint32>("weight");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint32>("fillStatus");
        QTest::addColumn<bool>("flags");
        QTest::addColumn<qint64>("seq");
        QTest::newRow("filling") << "F1" << qint64(1234) << 1150 << qint64(5400) << 2 << true << qint64(42);
        // With the fixed tare of 150, a weight of -150 makes a net weight of -300. The duration of
        // -1 checks the sign on a 64-bit field as well.
        QTest::newRow("zero and negative")
            << "F1" << qint64(0) << -150 << qint64(-1) << 0 << false << qint64(0);
        // The ends of the 32-bit range. The net weight is -2147483648 - 150 = -2147483798, which
        // only fits when it is worked out in 64 bits.
        QTest::newRow("32-bit ends") << "F1" << qint64(2147483647) << int(0x80000000) << qint64(-2147483648LL)
                                     << 9 << true << qint64(1);
        // Long runs of zeros are where a number writer may choose between plain digits and an
        // exponent; whichever Qt picks, the fast writer has to pick too.
        QTest::newRow("round millions")
            << "F1" << qint64(1000000000000000) << 1000000 << qint64(100000000000) << 4 << false << qint64(1);
        // Here the container, the duration and the sequence number must all go as text. The last
        // two are exactly -2^53 and 2^53, the first values outside the range sent as numbers.
        QTest::newRow("beyond a double's digits")
            << "F1" << (qint64(1) << 60) + 1 << 7 << -(qint64(1) << 53) << 3 << true << (qint64(1) << 53);
        // A quote, a backslash, a line break, a tab, a control character, DEL and a letter beyond
        // ASCII, for the escaping. The space after \x7f is needed: a hex escape takes in the hex
        // digits that follow, and the f would become part of it.
        QTest::newRow("text to escape")
            << "F\"1\\\n\t\x01\x7f f\u00fcller" << qint64(5) << 5 << qint64(5) << 1 << true << qint64(5);
    }
    void frameJsonIsQtsJson()
    {
        QFETCH(QString, machine);
        QFETCH(qint64, container);
        QFETCH(qint32, weight);
        QFETCH(qint64, duration);
        QFETCH(qint32, fillStatus);
        QFETCH(bool, flags);
        QFETCH(qint64, seq);
        DeviceStatus s;
        s.ContainerNumber = container;
        s.Weight = weight;
        // A fixed tare makes the net weight differ from the weight, so mixing the two up would
        // show: 1150 gives 1000.
        s.Tare = 150;
        s.Duration = duration;
        s.FillStatus = fillStatus;
        s.ManualFill = s.AutoFill = s.Weighing = s.AutoFillAborted = flags;
        s.RawData4 = -weight;
        const QByteArray fast = frameJson(machine, s, 1765866506123, seq);
        QCOMPARE(fast, frameJsonByObject(machine, s, 1765866506123, seq));
        QVERIFY(!QJsonDocument::fromJson(fast).isNull());
    }

    void queueKeepsWaitingRecordsAcrossReopen()
    {
        // The inner block ends the first queue's life, which gives up the file. The same name is
        // opened again further down and would otherwise be "in use".
        const QString name = m_dir.filePath("queue.txt");
        {
            FillQueue q(name, 6);
            QString error;
            QVERIFY2(q.open(error), qPrintable(error));
            for (int i = 0; i < 6; ++i)
                QVERIFY(q.append(QStringLiteral("{\"n\":%1}").arg(i).toUtf8(), error));
            QVERIFY(!q.append("{\"n\":6}", error)); // full: refused and counted
            QCOMPARE(q.refused(), 1);
            // The second object is in the same process, so the claim on the file must hold between
            // two open queues, not just between two programs.
            FillQueue other(name, 6);
            QVERIFY(!other.open(error)); // one program at a time
            QVERIFY(error.contains("in use"));
            // delivered() takes a record's sequence number. In a fresh queue these count from 0 in
            // the order of append(), so here they equal n. With 0 and 2 done, 1, 3, 4 and 5 are
            // left.
            q.delivered(0);
            q.delivered(2); // out of order: stays in the file, marked
            QCOMPARE(q.size(), 4);
            // The first argument is the lowest sequence number wanted, the second the most records
            // to return. Numbers do not move up when others are delivered: asking from 4 still
            // gives n = 4.
            QCOMPARE(q.waitingFrom(1, 10).size(), size_t(4));
            QCOMPARE(q.waitingFrom(4, 10).front().json, QByteArray("{\"n\":4}"));
        }
        // A crash in the middle of the next line.
        QFile f(name);
        QVERIFY(f.open(QIODevice::Append));
        // No line break at the end: that is what a write cut off half way leaves behind.
        f.write("- {\"n\":9");
        f.close();
        FillQueue q(name, 6);
        QString error;
        QVERIFY(q.open(error));
        // Only the cut line counts as dropped. Records 0 and 2 are gone too, but they had been
        // delivered.
        QCOMPARE(q.droppedAtOpen(), 1);
        QStringList left;
        for (const auto& e : q.waitingFrom(0, 10))
            left << QString::fromUtf8(e.json);
        QCOMPARE(left, QStringList({"{\"n\":1}", "{\"n\":3}", "{\"n\":4}", "{\"n\":5}"}));
        // Opening has rewritten the file: the delivered records and the cut line are out, and the
        // waiting ones keep their order behind the mark "- ".
        QCOMPARE(testfiles::content(name),
                 QByteArray("- {\"n\":1}\n- {\"n\":3}\n- {\"n\":4}\n- {\"n\":5}\n"));
        // delivered() changes the queue while the loop walks the result, so waitingFrom() has to
        // hand out a list of its own and not a view into the queue.
        for (const auto& e : q.waitingFrom(0, 10))
            q.delivered(e.seq);
        QCOMPARE(q.size(), 0);
        // With the last record delivered the file is emptied, so delivered lines do not pile up in
        // it.
        QCOMPARE(testfiles::content(name), QByteArray());
    }

    // A damaged queue file: only whole records are sent; a line that is not
    // one is set aside with its line number, in a file of its own, and named.
    void aDamagedQueueLineIsSetAside_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        QTest::newRow("binary after the mark") << QByteArray("- {\x01\x02\xff garbage\n");
        QTest::newRow("cut JSON") << QByteArray("- {\"id\":\"F1/1\",\"n\"\n");
        QTest::newRow("not a JSON object") << QByteArray("- {1}\n");
        // The JSON itself is fine here; it is the missing "- " in front that makes the line no
        // record.
        QTest::newRow("no mark") << QByteArray("{\"n\":7}\n");
        // Well-formed, with the mark and 2097152 times x in the text, so its length is the only
        // thing that can get it set aside.
        QTest::newRow("a line of 2 MB") << "- {\"n\":\"" + QByteArray(2 << 20, 'x') + "\"}\n";
    }
    void aDamagedQueueLineIsSetAside()
    {
        QFETCH(QByteArray, damaged);
        QTemporaryDir dir;
        const QString name = dir.filePath("mqtt-queue-F1.txt");
        // Four lines: a waiting record, the damaged one, a settling record marked "~ ", and a last
        // line cut short. The damage sits in the middle so that the test sees reading go on after
        // it.
        QVERIFY(testfiles::writeFile(name, "- {\"n\":1}\n" + damaged + "~ {\"n\":2}\n- {\"n\":3"));
        FillQueue q(name, 10);
        QString error;
        QVERIFY2(q.open(error), qPrintable(error));
        // Asks the queue anew at each call, so the same lambda shows the state before and after
        // the settling record is released.
        auto sent = [&] {
            QStringList out;
            for (const auto& e : q.waitingFrom(0, 10))
                out << QString::fromUtf8(e.json);
            return out;
        };
        // The settling record waits until the run says its fill was not taken whole.
        QCOMPARE(sent(), QStringList({"{\"n\":1}"}));
        q.releaseSettling();
        QCOMPARE(sent(), QStringList({"{\"n\":1}", "{\"n\":2}"}));
        QCOMPARE(q.droppedAtOpen(), 2); // and the last line, cut short
        QVERIFY2(q.openReport().contains("line 2, 4"), qPrintable(q.openReport()));
        // The name is made from the queue file's own, with "-set-aside" put before the ending, so
        // queues in one folder do not mix their damaged lines.
        QCOMPARE(q.setAsideFileName(), dir.filePath("mqtt-queue-F1-set-aside.txt"));
        const QStringList aside = testfiles::lines(q.setAsideFileName());
        QCOMPARE(aside.size(), 2);
        // For the damaged line only the number in front is checked, as its bytes may be no valid
        // text; the cut one is compared in full and has to be kept as it was found.
        QVERIFY(aside[0].startsWith("line 2: ") && aside[1] == "line 4: - {\"n\":3");
        // Releasing has turned the mark "~ " into "- " in the file as well, so after a crash the
        // record would be found waiting, not settling.
        QCOMPARE(testfiles::content(name), QByteArray("- {\"n\":1}\n- {\"n\":2}\n"));
    }

    // A kill between a fill's whole record and the mark that its settling one
    // is done leaves both: the fill goes out once, whole, not also as a
    // record saying it did not settle.
    void aSettlingRecordWithItsWholeOneIsDone_data()
    {
        QTest::addColumn<char>("wholeMark"); // the whole record waiting, or delivered already
        QTest::newRow("whole one waiting") << '-';
        QTest::newRow("whole one delivered") << '+';
    }
    void aSettlingRecordWithItsWholeOneIsDone()
    {
        QFETCH(char, wholeMark);
        QTemporaryDir dir;
        const QString name = dir.filePath("mqtt-queue-F1.txt");
        QVERIFY(testfiles::writeFile(name, "- {\"id\":\"F1/fill/1\",\"settled\":true}\n"
                                           "~ {\"id\":\"F1/fill/2\",\"settled\":false}\n"
                                           "- {\"id\":\"F1/fill/3\",\"settled\":true}\n" +
                                               QByteArray(1, wholeMark) +
                                               " {\"id\":\"F1/fill/2\",\"settled\":true}\n"));
        FillQueue q(name, 10);
        QString error;
        QVERIFY2(q.open(error), qPrintable(error));
        // Open has already settled the matter, so nothing is left for the run to complete.
        QVERIFY(q.settlingFound().empty());
        // Called all the same, because this is the step that would send the unsettled record if
        // open had left it in.
        q.releaseSettling();
        QStringList sent;
        for (const auto& e : q.waitingFrom(0, 10))
            sent << QString::fromUtf8(e.json);
        // The whole record keeps its own place at the end of the file, not that of the settling
        // one, so fill 3 comes before fill 2.
        QStringList expected{"{\"id\":\"F1/fill/1\",\"settled\":true}",
                             "{\"id\":\"F1/fill/3\",\"settled\":true}"};
        // Marked "+", the whole record has gone out already, and then nothing at all may be sent
        // for fill 2.
        if (wholeMark == '-')
            expected << "{\"id\":\"F1/fill/2\",\"settled\":true}";
        QCOMPARE(sent, expected);
    }

    // Records found at open beyond the limit (a limit set lower, a file from
    // elsewhere) go out first and keep no new record out.
    void recordsFoundBeyondTheLimitKeepNoNewOneOut()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath("queue.txt");
        QByteArray found;
        for (int i = 0; i < 5; ++i)
            found += "- {\"found\":" + QByteArray::number(i) + "}\n";
        QVERIFY(testfiles::writeFile(name, found));
        // A limit of 2 with 5 records in the file: open must take in all five rather than stop at
        // the limit.
        FillQueue q(name, 2);
        QString error;
        QVERIFY(q.open(error));
        QVERIFY2(q.append("{\"new\":1}", error), qPrintable(error));
        QVERIFY(q.append("{\"new\":2}", error));
        QVERIFY(!q.append("{\"new\":3}", error)); // two of this run's: the limit
        // The 5 found and the 2 added: the limit holds against this run's own records, not against
        // the total.
        QCOMPARE(q.size(), 7);
        QCOMPARE(q.waitingFrom(0, 1).front().json, QByteArray("{\"found\":0}"));
    }

    // A settling record never jams the queue: its whole record takes its
    // place even at the limit (a fill is one record), and once everything is
    // delivered the file is empty again.
    void aSettlingRecordResolvesAtTheLimit()
    {
        const QString name = m_dir.filePath("queue-settling.txt");
        FillQueue q(name, 2);
        QString error;
        QVERIFY2(q.open(error), qPrintable(error));
        QVERIFY(q.append("{\"n\":1}", error));
        // appendSettling() puts the record's number here. complete() needs it to know which record
        // the whole one replaces.
        quint64 settling = 0;
        QVERIFY(q.appendSettling("{\"n\":2,\"settled\":false}", settling, error));
        QCOMPARE(q.size(), 2); // at the limit
        // An append() would be refused now, with 2 records at a limit of 2. complete() swaps one
        // record for another, so the size stays 2 and nothing is counted as refused.
        QVERIFY2(q.complete(settling, "{\"n\":2,\"settled\":true}", error), qPrintable(error));
        QCOMPARE(q.size(), 2);
        QCOMPARE(q.refused(), 0);
        QStringList waiting;
        for (const auto& e : q.waitingFrom(0, 10))
            waiting << QString::fromUtf8(e.json);
        // The whole record waits after n = 1, as the settling one did; the unsettled text is not
        // offered any more.
        QCOMPARE(waiting, QStringList({"{\"n\":1}", "{\"n\":2,\"settled\":true}"}));
        for (const auto& e : q.waitingFrom(0, 10))
            q.delivered(e.seq);
        QCOMPARE(q.size(), 0);
        QCOMPARE(testfiles::content(name), QByteArray());
    }

    // The disk fills between a fill's stop and its whole record: the
    // settling record goes out as it stands rather than wait for ever.
    void aSettlingRecordResolvesOnAFullDisk()
    {
        QTemporaryDir dir;
        const QString disk = dir.filePath("disk");
        QVERIFY(QDir().mkdir(disk));
        // Mounting needs root, so elsewhere the test is skipped rather than failed.
        if (!testfiles::mountSmallDisk(disk, "64k"))
            QSKIP("cannot mount a small file system here (needs root)");
        // Declared after the folder and before the queue. C++ destroys in reverse order: the queue
        // closes its file, then the disk is unmounted, then the folder is removed. Any other order
        // would find the mount busy or the folder still mounted. It also runs when a check fails
        // and the test returns early.
        auto unmount = qScopeGuard([&] { QProcess::execute("umount", {disk}); });
        FillQueue q(disk + "/queue.txt", 100);
        QString error;
        QVERIFY2(q.open(error), qPrintable(error));
        quint64 settling = 0;
        QVERIFY(q.appendSettling("{\"n\":1,\"settled\":false}", settling, error));
        QVERIFY(q.waitingFrom(0, 10).empty()); // not sent while it settles
        // Only now, with the settling record already on the disk: filled up earlier,
        // appendSettling() itself would have failed.
        QVERIFY(testfiles::fillUp(disk + "/filler"));
        // The 8192 spaces make the record larger than the room that may be left in the file's last
        // block, so the write fails even though the file already owns that block.
        QVERIFY(!q.complete(settling, "{\"n\":1,\"settled\":true," + QByteArray(8192, ' ') + "}", error));
        const auto waiting = q.waitingFrom(0, 10);
        // The failed complete() has made the settling record an ordinary waiting one, without a
        // call to releaseSettling().
        QCOMPARE(waiting.size(), size_t(1));
        QCOMPARE(waiting.front().json, QByteArray("{\"n\":1,\"settled\":false}"));
        // Marking it delivered has to work on the full disk too, or the record would be stuck in
        // the queue.
        q.delivered(waiting.front().seq);
        QCOMPARE(q.size(), 0);
    }

    void queueAppendsAfterWhatItFoundWaiting()
    {
        // Opened on a file with waiting records and nothing to clean up, a new
        // record goes after them, not over them.
        const QString name = m_dir.filePath("reopened-queue.txt");
        QString error;
        // Each round opens and closes the file, so round n finds the n records of the rounds
        // before it: 0, 1, then 2.
        for (int run = 0; run < 3; ++run) {
            FillQueue q(name, 10);
            QVERIFY2(q.open(error), qPrintable(error));
            QCOMPARE(q.size(), run);
            QVERIFY(q.append(QStringLiteral("{\"run\":%1}").arg(run).toUtf8(), error));
        }
        QCOMPARE(testfiles::content(name), QByteArray("- {\"run\":0}\n- {\"run\":1}\n- {\"run\":2}\n"));
    }

    void queuedRecordIsOnTheDisk()
    {
        // A record counts as queued only once the file holding it was flushed
        // to the disk, so that a power cut cannot take it.
        const QString name = QDir(m_dir.path()).canonicalPath() + "/durable-queue.txt";
        FillQueue q(name, 10);
        QString error;
        QVERIFY2(q.open(error), qPrintable(error));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(q.append(QStringLiteral("{\"n\":%1}").arg(i).toUtf8(), error));
            const qint64 size = QFileInfo(name).size();
            // The lock goes at the end of the loop body. That matters: the next append() calls
            // fdatasync(), which takes the same lock and would wait for ever if it were still held
            // here.
            std::lock_guard lock(syncsLock);
            // Searched from the end for this file's latest flush. An earlier one would carry a
            // smaller size, and other queues' flushes are in the same list.
            auto last =
                std::find_if(syncs.crbegin(), syncs.crend(), [&](const Sync& s) { return s.file == name; });
            QVERIFY2(last != syncs.crend(), "the queue file was never flushed");
            // Equal sizes mean the flush came after the new line was written. A flush made before
            // the write would have noted the file one record shorter.
            QCOMPARE(last->size, size); // flushed with the new record in it
        }
        QCOMPARE(q.size(), 3);
        q.delivered(1);
        QCOMPARE(q.size(), 2); // counted, not walked
    }

    void queueRefusesALink()
    {
        const QString target = m_dir.filePath("precious");
        QVERIFY(testfiles::writeFile(target, "keep"));
        const QString name = m_dir.filePath("linked-queue.txt");
        QVERIFY(QFile::link(target, name));
        FillQueue q(name, 10);
        QString error;
        // Following the link would have the queue read, and rewrite, a file that is not its own.
        // It has to refuse before it touches the target, which the next check confirms.
        QVERIFY(!q.open(error));
        QCOMPARE(testfiles::content(target), QByteArray("keep"));
    }

    // The containers that have arrived, as a set: a fill received twice counts once, so tests that
    // look for duplicates have to go through the messages themselves. It stands among the slots
    // but is not run as a test, since QtTest only runs slots that take no arguments and return
    // nothing.
    static QSet<int> containersSeen(const MqttSubscriber& sub)
    {
        QSet<int> seen;
        for (const auto& m : sub.messages("/fill"))
            seen.insert(object(m.payload).value("container").toInt());
        return seen;
    }

    void recordsTheQueueCannotTakeAreHeld()
    {
        // A queue file full at its limit: the rest wait in memory, are said,
        // and all reach the broker once it is there.
        MqttBroker broker(m_dir.filePath("broker-held"));
        // The broker knows its port before it is started, so a publisher can be set up for one
        // that is still away.
        PublishSettings s = settingsFor(broker.port(), "H1");
        s.queueLimit = 5;
        QDir().mkpath(m_dir.filePath("out-held"));
        MqttPublisher p(s, m_dir.filePath("out-held"));
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        // 30 fills with room for 5 in the file: 5 are queued, the other 25 held, and none lost.
        for (int i = 1; i <= 30; ++i)
            p.publishFill(fill(i, 1765866507000 + i * 1000, 1000));
        QTRY_COMPARE(p.snapshot().fillsHeld, 25);
        QCOMPARE(p.snapshot().fillsQueued, 5);
        QCOMPARE(p.snapshot().fillsLost, 0);
        // The line shown to the user names the number held and the reason the file did not take
        // them.
        QVERIFY2(p.describe().contains("25 fills held in memory (queue: the queue holds 5 records"),
                 qPrintable(p.describe()));
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian-held");
        QTRY_VERIFY_WITH_TIMEOUT(containersSeen(historian).size() == 30, 20000);
        // Waits for both counters, as a fill held in memory has to leave through the same door
        // before the backlog is really gone.
        QTRY_VERIFY(p.snapshot().fillsHeld == 0 && p.snapshot().fillsQueued == 0);
        QCOMPARE(p.snapshot().fillsLost, 0);
    }

    // An earlier run ended while a fill settled. If its lots took the fill
    // whole before the end, the next run publishes that whole record in the
    // settling one's place; if not, the settling record goes out as it
    // stands. Either way one fill is one record, one payload.
    void aSettlingRecordLeftByAnEndIsOneRecord_data()
    {
        QTest::addColumn<bool>("takenWhole");
        QTest::newRow("taken whole before the end") << true;
        QTest::newRow("ended while it settled") << false;
    }
    void aSettlingRecordLeftByAnEndIsOneRecord()
    {
        QFETCH(bool, takenWhole);
        const QString machine = takenWhole ? "W1" : "W2";
        // Both publishers below use this folder, so the second finds the queue the first one left.
        // The two rows have different machines and so do not meet.
        const QString out = m_dir.filePath("out-" + machine);
        QDir().mkpath(out);
        MqttBroker broker(m_dir.filePath("broker-" + machine));
        const PublishSettings s = settingsFor(broker.port(), machine);
        const FillRecord before = fill(1, 1765866507000, 1001), settling = fill(2, 1765866508000, 1003);
        QString error;
        {
            // The block stands for the earlier run: leaving it destroys the publisher with one
            // record waiting and one settling, and frees the queue file for the next.
            MqttPublisher first(s, out); // the broker is away: both stay queued
            QVERIFY2(first.start(error), qPrintable(error));
            first.publishFill(before);
            first.fillStopped(settling);
        }
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian-" + machine);
        // The subscriber has to be on before the next publisher starts, or it could miss the first
        // record.
        QTRY_VERIFY(historian.connected());
        MqttPublisher next(s, out);
        QVERIFY2(next.start(error), qPrintable(error));
        // The record queued before it goes out; the settling one is held back.
        QTRY_VERIFY_WITH_TIMEOUT(containersSeen(historian).contains(1), 20000);
        // Has to come before releaseSettling(): the whole record can only take the settling one's
        // place while that one is still held back. The other way round, the fill would go out
        // unsettled.
        if (takenWhole)
            next.publishFill(settling);
        next.releaseSettling();
        QTRY_VERIFY_WITH_TIMEOUT(containersSeen(historian).contains(2), 20000);
        QTRY_COMPARE(next.snapshot().fillsQueued, 0);
        // Collected from the messages one by one, because containersSeen() would hide a second
        // payload for the same fill.
        QList<QJsonObject> second;
        for (const auto& m : historian.messages("/fill"))
            if (object(m.payload).value("container").toInt() == 2)
                second << object(m.payload);
        QCOMPARE(second.size(), 1);
        QCOMPARE(second.first().value("settled").toBool(), takenWhole);
        // The ID does not depend on whether the fill settled, so a receiver knows the record as
        // the same fill in both cases.
        QCOMPARE(second.first().value("id").toString(), fillId(machine, settling));
    }

    // Beyond the queue file and what memory holds, a record is lost: a lot's
    // as a fill's, counted and said.
    void recordsBeyondMemoryAreCountedLost_data()
    {
        QTest::addColumn<bool>("lots");
        QTest::newRow("fill") << false;
        QTest::newRow("lot") << true;
    }
    void recordsBeyondMemoryAreCountedLost()
    {
        QFETCH(bool, lots);
        MqttBroker away(m_dir.filePath("broker-lost")); // never started
        PublishSettings s = settingsFor(away.port(), "L1");
        s.queueLimit = 1;
        const QString folder = m_dir.filePath(lots ? "out-lost-lot" : "out-lost-fill");
        QDir().mkpath(folder);
        MqttPublisher p(s, folder);
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        // One for the file, HeldLimit for the memory, and two more that find no room anywhere.
        for (int i = 1; i <= 1 + MqttPublisher::HeldLimit + 2; ++i) {
            if (lots) {
                LotVerdict lot;
                lot.product = "oil";
                lot.firstMs = lot.lastMs = 1765866507000 + i * 1000;
                p.publishLot(lot);
            } else {
                p.publishFill(fill(i, 1765866507000 + i * 1000, 1000));
            }
        }
        // Read once and without waiting, so a record must have been counted by the time
        // publishFill() or publishLot() returns.
        const MqttPublisher::Snapshot snap = p.snapshot();
        // The counters are called fills but count lots too; only the text from describe() tells
        // the kinds apart.
        QCOMPARE(snap.fillsQueued, 1);
        QCOMPARE(snap.fillsHeld, MqttPublisher::HeldLimit);
        QCOMPARE(snap.fillsLost, 2);
        // Named for what they are.
        const QString kind = lots ? "lots" : "fills";
        QVERIFY2(p.describe().contains(", 2 " + kind + " lost"), qPrintable(p.describe()));
        QVERIFY2(p.describe().contains(
                     QStringLiteral(", %1 %2 held in memory").arg(MqttPublisher::HeldLimit).arg(kind)),
                 qPrintable(p.describe()));
        p.stop(0);
    }

    void fullDiskUnderTheQueue()
    {
        // The output folder on a small file system that runs full: records
        // still reach a connected broker at once; with the broker away they
        // wait in memory and go to the file once there is room.
        QTemporaryDir dir;
        const QString disk = dir.filePath("disk");
        QVERIFY(QDir().mkdir(disk));
        if (!testfiles::mountSmallDisk(disk, "256k"))
            QSKIP("cannot mount a small file system here (needs root)");
        // Declared before the publisher, so the publisher has closed its queue file on this disk
        // by the time it is unmounted, also after a failed check.
        auto unmount = qScopeGuard([&] { QProcess::execute("umount", {disk}); });
        MqttBroker broker(m_dir.filePath("broker-full"));
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian-full");
        QTRY_VERIFY(historian.connected());
        MqttPublisher p(settingsFor(broker.port(), "D1"), disk);
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(p.snapshot().connected, 10000);
        // Filled up only after start(), so that the queue file is open already and it is the
        // records, not the start, that run into the full disk.
        QVERIFY(testfiles::fillUp(disk + "/filler", 4096));
        for (int i = 1; i <= 40; ++i)
            p.publishFill(fill(i, 1765866507000 + i * 1000, 1000));
        // No room in the file must not stop records while the broker is there: they go from memory
        // straight to it.
        QTRY_VERIFY_WITH_TIMEOUT(containersSeen(historian).size() == 40, 20000);
        QTRY_COMPARE(p.snapshot().fillsHeld, 0);
        QCOMPARE(p.snapshot().fillsLost, 0);

        broker.stop();
        // Waits until the loss is noticed; a fill published sooner could still be handed to the
        // old connection.
        QTRY_VERIFY(!p.snapshot().connected);
        for (int i = 41; i <= 50; ++i)
            p.publishFill(fill(i, 1765866507000 + i * 1000, 1000));
        // Containers 41 to 50: ten records with neither a broker nor disk space, so all of them
        // stay in memory.
        QTRY_COMPARE(p.snapshot().fillsHeld, 10);
        QVERIFY2(p.describe().contains("No space left on device"), qPrintable(p.describe()));
        // Nothing else is called after this, so the publisher has to try the file again by itself
        // and move the ten records over.
        QVERIFY(QFile::remove(disk + "/filler"));
        QTRY_VERIFY(p.snapshot().fillsHeld == 0 && p.snapshot().fillsQueued == 10); // on the disk now
        QVERIFY(broker.start());
        QTRY_VERIFY_WITH_TIMEOUT(containersSeen(historian).size() == 50, 20000);
        QCOMPARE(p.snapshot().fillsLost, 0);
    }

    void backlogGoesOutAtItsPace()
    {
        // 300 records waiting when the broker returns, at 100 a second: a
        // second's worth at once, the rest over two more seconds at least,
        // and every one arrives.
        MqttBroker broker(m_dir.filePath("broker-backlog"));
        PublishSettings s = settingsFor(broker.port(), "B1");
        // The pace under test. Of 300 records 100 may go at once, and the other 200 need two
        // seconds at 100 a second.
        s.fillsPerSecond = 100;
        QDir().mkpath(m_dir.filePath("out-backlog"));
        MqttPublisher p(s, m_dir.filePath("out-backlog"));
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        for (int i = 1; i <= 300; ++i)
            p.publishFill(fill(i, 1765866507000 + i * 1000, 1000));
        QCOMPARE(p.snapshot().fillsQueued, 300);
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "historian-backlog");
        QTRY_VERIFY_WITH_TIMEOUT(p.snapshot().connected, 10000);
        QElapsedTimer flushing;
        flushing.start();
        QTRY_COMPARE_WITH_TIMEOUT(p.snapshot().fillsDelivered, qint64(300), 30000);
        // 1900 and not 2000 ms: the timer starts only once the connection is seen, a little after
        // the first records may have gone. Without the pacing the backlog would be through far
        // sooner.
        QVERIFY2(flushing.elapsed() >= 1900, qPrintable(QString::number(flushing.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(containersSeen(historian).size() == 300, 10000);
    }

    void twoProgramsAsOneMachineSayItAndBackOff()
    {
        // Two programs given the same machine ID: the broker hands the session
        // to the newer one; both say so, and the one that gives way watches
        // for the other to go instead of taking the session back (which
        // would turn the retained status over and over).
        MqttBroker broker(m_dir.filePath("broker-twins"));
        QVERIFY(broker.start());
        MqttSubscriber watcher(broker.port(), "plant/hall 1/T1/status", "twins-watcher");
        QTRY_VERIFY(watcher.connected());
        QDir().mkpath(m_dir.filePath("out-twin-a"));
        QDir().mkpath(m_dir.filePath("out-twin-b"));
        // Separate folders, since a queue file can be open in one publisher at a time. In one
        // folder the second would fail at start() and never reach the broker.
        MqttPublisher a(settingsFor(broker.port(), "T1"), m_dir.filePath("out-twin-a"));
        QString error;
        QVERIFY2(a.start(error), qPrintable(error));
        // The first is fully connected before the second starts, so the second really takes over a
        // living session.
        QTRY_VERIFY_WITH_TIMEOUT(a.snapshot().connected && a.snapshot().framesConnected, 10000);
        MqttPublisher b(settingsFor(broker.port(), "T1"), m_dir.filePath("out-twin-b"));
        QVERIFY2(b.start(error), qPrintable(error));
        auto backedOff = [](const MqttPublisher& p) {
            return p.snapshot().state.startsWith("another program is publishing as T1; waiting for it to go");
        };
        // Either may be the one to give way, so both are accepted. The long limit leaves time for
        // the session to change hands before one of them backs off.
        QTRY_VERIFY2_WITH_TIMEOUT(backedOff(a) || backedOff(b),
                                  qPrintable(a.describe() + " / " + b.describe()), 60000);
        // Decided once, here, so that the checks below keep speaking of the same two publishers
        // even after the one that waits has changed its state.
        MqttPublisher& stays = backedOff(a) ? b : a;
        MqttPublisher& yields = backedOff(a) ? a : b;
        QTRY_VERIFY_WITH_TIMEOUT(stays.snapshot().connected, 10000);
        // Some seconds on: no tug of war.
        const qsizetype flips = watcher.messages().size();
        QTest::qWait(3000);
        QVERIFY(stays.snapshot().connected);
        QVERIFY(!yields.snapshot().connected);
        // One more status message may still come in from the last hand-over. Two publishers taking
        // the session from each other would add many in three seconds.
        QVERIFY2(watcher.messages().size() - flips <= 1,
                 qPrintable(QString::number(watcher.messages().size() - flips)));
        QVERIFY2(stays.snapshot().sessionsTaken > 0 && stays.describe().contains("session taken"),
                 qPrintable(stays.describe()));
        // The one that stayed leaves: the other takes over, and says online.
        stays.stop();
        QTRY_VERIFY_WITH_TIMEOUT(yields.snapshot().connected, 20000);
        // The one that stops leaves "offline" on the topic, so the newcomer's "online" has to come
        // after it and be the last word.
        QTRY_COMPARE(watcher.messages().last().payload, QByteArray("online"));
        QTRY_VERIFY_WITH_TIMEOUT(yields.snapshot().framesConnected, 20000);
        // The frames' client IDs cannot be another machine's main one.
        MqttPublisher other(settingsFor(broker.port(), "T1-frames"), m_dir.filePath("out-twin-a"));
        QVERIFY2(other.start(error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(other.snapshot().connected, 10000);
        // A broker throws out the older client when a second one comes with the same ID. Half a
        // second gives such a clash time to show before the connections are checked.
        QTest::qWait(500);
        QVERIFY(yields.snapshot().connected && yields.snapshot().framesConnected);
    }

    void publishesFramesFillsAndStatus()
    {
        MqttBroker broker(m_dir.filePath("broker1"));
        QVERIFY(broker.start());
        // Subscribed before the publisher starts, so it receives the messages as they are sent and
        // the counts below can be exact.
        MqttSubscriber early(broker.port(), "plant/#", "early");
        QTRY_VERIFY(early.connected());
        PublishSettings s = settingsFor(broker.port(), "F1");
        s.framesPerSecond = 10;
        QDir().mkpath(m_dir.filePath("out1"));
        MqttPublisher p(s, m_dir.filePath("out1"));
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(p.snapshot().connected, 10000);
        // The whole line is compared: with nothing held, lost or taken over, it must say nothing
        // more than this.
        QTRY_COMPARE(p.describe(), QStringLiteral("Broker : connected, 0 fills queued"));

        // 200 frames 5 ms apart in the frames' own time: ten a second means one every 100 ms.
        DeviceStatus st;
        // The times run from 0 to 995 ms. One frame in every 100 ms passes, which is every
        // twentieth: i = 0, 20, up to 180, ten in all, with the weights checked below as i * 20.
        // The loop itself takes far less than a second, so thinning by the wall clock would give
        // another count.
        for (int i = 0; i < 200; ++i) {
            st.Weight = i;
            p.publishFrame(st, 1765866506000 + i * 5);
        }
        for (int i = 0; i < 5; ++i)
            p.publishFill(fill(i + 1, 1765866507000 + i * 1000, 1000 + i));
        QTRY_COMPARE_WITH_TIMEOUT(early.messages("/fill").size(), 5, 10000);
        // Exactly ten: fewer would mean frames lost, more that the rate is not kept.
        QTRY_COMPARE(early.messages("/frame").size(), 10);
        // The subscriber may have them a moment before the acknowledgements are in.
        QTRY_COMPARE(p.snapshot().fillsDelivered, 5);
        QCOMPARE(p.snapshot().fillsQueued, 0);
        const auto frames = early.messages("/frame");
        QCOMPARE(frames.first().topic, QStringLiteral("plant/hall 1/F1/frame"));
        for (int i = 0; i < 10; ++i)
            QCOMPARE(object(frames[i].payload).value("Weight").toInt(), i * 20);
        const auto fills = early.messages("/fill");
        // Fills are not thinned, and they arrive in the order they were published.
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(fills[i].topic, QStringLiteral("plant/hall 1/F1/fill"));
            QCOMPARE(object(fills[i].payload).value("container").toInt(), i + 1);
        }
        // The status is retained: a subscriber that comes later still sees it.
        MqttSubscriber late(broker.port(), "plant/hall 1/F1/status", "late");
        QTRY_COMPARE(late.messages().size(), 1);
        QCOMPARE(late.messages().first().payload, QByteArray("online"));
        // The broker sets this mark when it sends a stored message to a new subscriber, which
        // tells it apart from one published just now.
        QVERIFY(late.messages().first().retained);

        p.stop();
        // The subscriber still on gets "offline" as its second message; the new one below gets it
        // as its first, so it has replaced the stored "online".
        QTRY_COMPARE(late.messages().size(), 2);
        QCOMPARE(late.messages().last().payload, QByteArray("offline"));
        MqttSubscriber after(broker.port(), "plant/hall 1/F1/status", "after");
        QTRY_COMPARE(after.messages().size(), 1);
        QCOMPARE(after.messages().first().payload, QByteArray("offline"));
        // The fills were acknowledged, so stopping leaves nothing in the file for the next run to
        // send again.
        QCOMPARE(testfiles::content(p.queueFileName()), QByteArray());
    }

    // A certificate authority of the test's own, another one, and the
    // broker's certificate signed by the first (EC P-256: quick to make).
    QString makeCertificates()
    {
        const QString d = m_dir.filePath("tls");
        // Made by the first test that asks and used by the later ones, as the folder lasts for the
        // whole run.
        if (QFile::exists(d + "/server.crt"))
            return d;
        if (!QDir().mkpath(d))
            return {};
        // Runs in the certificate folder, so the file names in the arguments stay short and
        // relative. A program that is missing, fails or takes over 30 seconds gives false, and the
        // caller then returns an empty path.
        auto openssl = [&](const QStringList& args) {
            QProcess p;
            p.setWorkingDirectory(d);
            p.start("openssl", args);
            return p.waitForFinished(30000) && p.exitCode() == 0;
        };
        // TLS clients check the host against these names. Both are needed, because the tests
        // connect by address as well as by name.
        if (!testfiles::writeFile(d + "/san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n"))
            return {};
        // -nodes leaves the keys without a passphrase; with one, the broker would ask for it at
        // its start.
        const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // Two self-signed authorities. The second has signed nothing of the broker's, so whoever
        // trusts only that one must turn the broker down.
        for (const QString& ca : {QStringLiteral("ca"), QStringLiteral("other-ca")})
            if (!openssl(QStringList{"req", "-x509"} + ec +
                         QStringList{"-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2", "-subj",
                                     "/CN=Test " + ca}))
                return {};
        // First a request, then the signature by "ca". The names from san.ext are given at the
        // signing, since openssl does not take extensions over from a request by default.
        if (!openssl(QStringList{"req"} + ec +
                     QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}) ||
            !openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.ext"}))
            return {};
        // A client's own, for a broker that asks for one: by our authority and by the other.
        for (const QString& ca : {QStringLiteral("ca"), QStringLiteral("other-ca")})
            if (!openssl(QStringList{"req"} + ec +
                         QStringList{"-keyout", "client-" + ca + ".key", "-out", "client.csr", "-subj",
                                     "/CN=F1"}) ||
                !openssl({"x509", "-req", "-in", "client.csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                          "-CAcreateserial", "-out", "client-" + ca + ".crt", "-days", "2"}) ||
                !QFile::setPermissions(d + "/client-" + ca + ".key", QFile::ReadOwner | QFile::WriteOwner))
                return {};
        return d;
    }
    static QString tlsBrokerConfig(const QString& d)
    {
        // The one argument fills all three places of %1.
        return QStringLiteral("cafile %1/ca.crt\ncertfile %1/server.crt\nkeyfile %1/server.key").arg(d);
    }

    void tlsChecksTheBrokersCertificate()
    {
        const QString d = makeCertificates();
        QVERIFY(!d.isEmpty());
        MqttBroker broker(m_dir.filePath("broker-tls"), tlsBrokerConfig(d));
        QVERIFY(broker.start());
        QDir().mkpath(m_dir.filePath("out-tls"));
        // What the cases differ in is the host connected to and the authority trusted; the rest is
        // the same.
        auto settings = [&](const QString& host, const QString& ca) {
            PublishSettings s = settingsFor(broker.port(), "T1");
            s.host = host;
            s.tls = true;
            s.caFile = d + "/" + ca;
            return s;
        };
        {
            // Signed by somebody else: no connection.
            MqttPublisher stranger(settings("127.0.0.1", "other-ca.crt"), m_dir.filePath("out-tls"));
            QString error;
            QVERIFY2(stranger.start(error), qPrintable(error));
            // The start succeeds, as trust is decided only in the handshake. The refusal then
            // shows in the state, with its reason in brackets.
            QTRY_VERIFY_WITH_TIMEOUT(stranger.snapshot().state.startsWith("connecting ("), 10000);
            // Gives a further attempt time to get through, should one wrongly do so.
            QTest::qWait(500);
            QVERIFY(!stranger.snapshot().connected);
        }
        // Both names of the certificate are tried. Each round's publisher is gone before the next
        // starts, so they can share the output folder and its queue file.
        for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
            MqttPublisher p(settings(host, "ca.crt"), m_dir.filePath("out-tls"));
            QString error;
            QVERIFY2(p.start(error), qPrintable(error));
            QTRY_VERIFY2_WITH_TIMEOUT(p.snapshot().connected, qPrintable(p.describe()), 10000);
            p.publishFill(fill(1, 1765866506123, 1000));
            QTRY_COMPARE(p.snapshot().fillsDelivered, 1);
        }
    }

    // A broker that asks every client for a certificate by its authority:
    // refused without one or with a stranger's, connected with ours; a key
    // file others may read is refused before anything is tried.
    void mutualTlsWantsTheClientsCertificate_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<bool>("keyShared");
        QTest::addColumn<QString>("outcome"); // "connected", "refused", or the start's problem
        QTest::newRow("ours") << "client-ca" << false << "connected";
        QTest::newRow("none") << "" << false << "refused";
        QTest::newRow("a stranger's") << "client-other-ca" << false << "refused";
        // The same good certificate as in the first row, so the open permissions of the key are
        // all that can be wrong.
        QTest::newRow("key readable by others") << "client-ca" << true << "may be read by others";
    }
    void mutualTlsWantsTheClientsCertificate()
    {
        QFETCH(QString, cert);
        QFETCH(bool, keyShared);
        QFETCH(QString, outcome);
        const QString d = makeCertificates();
        QVERIFY(!d.isEmpty());
        MqttBroker broker(m_dir.filePath("broker-mtls"), tlsBrokerConfig(d) + "\nrequire_certificate true");
        QVERIFY(broker.start());
        // Named after the data row, so that no row finds records an earlier one left in its queue.
        const QString out = m_dir.filePath("out-mtls-" + QString::fromLatin1(QTest::currentDataTag()));
        QDir().mkpath(out);
        PublishSettings s = settingsFor(broker.port(), "M1");
        s.tls = true;
        s.caFile = d + "/ca.crt";
        // In the row without a certificate both fields stay unset, so the client has none to show
        // when the broker asks.
        if (!cert.isEmpty()) {
            s.certFile = d + "/" + cert + ".crt";
            s.keyFile = d + "/" + cert + ".key";
            if (keyShared) {
                // The permissions are loosened on a copy, because the original key is shared with
                // the other rows and has to stay private.
                QVERIFY(QFile::copy(s.keyFile, out + "/shared.key"));
                s.keyFile = out + "/shared.key";
                QVERIFY(QFile::setPermissions(s.keyFile,
                                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
            }
        }
        MqttPublisher p(s, out);
        QString error;
        const bool started = p.start(error);
        // What can be checked on this machine fails in start() with a message. What only the
        // broker decides comes later, and start() then returns true.
        if (outcome != u"connected" && outcome != u"refused") {
            QVERIFY(!started);
            QVERIFY2(error.contains(outcome), qPrintable(error));
            return;
        }
        QVERIFY2(started, qPrintable(error));
        if (outcome == u"connected") {
            QTRY_VERIFY2_WITH_TIMEOUT(p.snapshot().connected, qPrintable(p.describe()), 10000);
            p.publishFill(fill(1, 1765866506123, 1000));
            QTRY_COMPARE(p.snapshot().fillsDelivered, 1);
        } else {
            // A refusal by the broker leaves the publisher trying, with the reason shown in the
            // state.
            QTRY_VERIFY_WITH_TIMEOUT(p.snapshot().state.startsWith("connecting ("), 10000);
            QVERIFY(!p.snapshot().connected);
        }
    }

    // A Sparkplug B node not born (no broker yet) keeps the device's frames,
    // up to its limit, the oldest given up beyond it and counted; the panel
    // says how many wait. Born, it forwards them as historical DDATA.
    void framesWaitForTheBirthUpToTheLimit()
    {
        // The burst after the birth is larger than a broker queues a subscriber by default.
        MqttBroker broker(m_dir.filePath("broker-store"), "max_queued_messages 0");
        PublishSettings s = settingsFor(broker.port(), "S1");
        s.prefix.clear();
        s.sparkplug = true;
        s.sparkplugGroup = "Plant";
        s.sparkplugHost = "SCADA"; // born once the subscriber below says so
        QDir().mkpath(m_dir.filePath("out-store"));
        MqttPublisher p(s, m_dir.filePath("out-store"));
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        const int over = 500;
        DeviceStatus status;
        // 500 frames more than the store takes, so 500 of them have to be given up and counted.
        for (int i = 0; i < MqttPublisher::FrameStoreLimit + over; ++i) {
            status.Weight = i; // each frame says something new
            p.publishFrame(status, 1765866506000 + i);
            // Every thousand frames the loop waits for the store to catch up to within 100: after
            // the first thousand, at least 900 must be stored or dropped. Running ahead could lose
            // frames on the way to the store, and the exact count of 500 below would no longer
            // hold.
            if (i % 1000 == 999) // within the hand-over's own backlog
                QTRY_VERIFY(p.snapshot().framesStored + p.snapshot().framesDropped >= i + 1 - 100);
        }
        QTRY_VERIFY2(p.snapshot().framesDropped == over, qPrintable(p.describe()));
        QCOMPARE(p.snapshot().framesStored, MqttPublisher::FrameStoreLimit);
        QVERIFY2(p.describe().contains(
                     QStringLiteral("%1 frames stored to forward").arg(MqttPublisher::FrameStoreLimit)),
                 qPrintable(p.describe()));
        QVERIFY(broker.start());
        // Listens to DDATA alone, so the births do not count among the messages compared below.
        MqttSubscriber scada(broker.port(), "spBv1.0/Plant/DDATA/#", "scada-store");
        QTRY_VERIFY(scada.connected());
        // Stands in for the host application coming online. The node is set to wait for this state
        // of "SCADA", so its birth and the forwarding start here and not at the connection.
        QVERIFY(scada.publish("spBv1.0/STATE/SCADA", R"({"online":true,"timestamp":1})", true));
        // Forwarded after the birth (the last frame kept is the device's DBIRTH), each once.
        QTRY_VERIFY_WITH_TIMEOUT(p.snapshot().framesStored == 0, 30000);
        // Compared for equality: a frame forwarded twice would fail this as much as a missing one.
        QTRY_VERIFY2_WITH_TIMEOUT(scada.messages().size() == MqttPublisher::FrameStoreLimit,
                                  qPrintable(QString::number(scada.messages().size())), 30000);
        // Still 500: forwarding a full store must not cost any more frames.
        QCOMPARE(p.snapshot().framesDropped, qint64(over));
        p.stop();
    }

    void reachesTheBrokerByName()
    {
        // By its name, whatever address the name stands for first.
        MqttBroker broker(m_dir.filePath("broker-by-name"));
        QVERIFY(broker.start());
        QDir().mkpath(m_dir.filePath("out-by-name"));
        PublishSettings s = settingsFor(broker.port(), "N1");
        // The name may stand for ::1 before 127.0.0.1. If the broker does not listen on the first
        // address, the publisher has to go on to the next.
        s.host = "localhost";
        MqttPublisher p(s, m_dir.filePath("out-by-name"));
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        // Fills and frames have a connection each, and both have to find their way by the name.
        QTRY_VERIFY2_WITH_TIMEOUT(p.snapshot().connected && p.snapshot().framesConnected,
                                  qPrintable(p.describe()), 10000);
        p.publishFill(fill(1, 1765866506123, 1000));
        QTRY_COMPARE(p.snapshot().fillsDelivered, 1);
    }

    void tlsReconnectsAfterBrokerRestarts()
    {
        // Over TLS as without it: back within the same short back-off after
        // each restart of the broker, and every record arrives.
        const QString d = makeCertificates();
        QVERIFY(!d.isEmpty());
        // A second listener without TLS for the test's own subscriber.
        QTcpServer probe; // held while the broker picks its own port, so that the two differ
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const int plainPort = probe.serverPort();
        // The broker's constructor chooses its TLS port while the probe still holds the other one,
        // which then becomes its second listener.
        MqttBroker broker(m_dir.filePath("broker-tls-restarts"),
                          tlsBrokerConfig(d) + QStringLiteral("\nlistener %1 127.0.0.1").arg(plainPort));
        // Let go before the start, or the broker could not bind the port itself.
        probe.close();
        QVERIFY(broker.start());
        // The broker opens its listeners one after the other.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // A fresh socket for each attempt, so one refused connection does not spoil the
                // next.
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, quint16(plainPort));
                return s.waitForConnected(100);
            }(),
            10000);
        MqttSubscriber historian(plainPort, "plant/R1/fill", "tls-restart-historian");
        QTRY_VERIFY_WITH_TIMEOUT(historian.connected(), 10000);
        QDir().mkpath(m_dir.filePath("out-tls-restarts"));
        PublishSettings s = settingsFor(broker.port(), "R1");
        // Without the usual "hall 1", to fit the topic the subscriber above listens to.
        s.prefix = "plant";
        s.host = "localhost";
        s.tls = true;
        s.caFile = d + "/ca.crt";
        MqttPublisher p(s, m_dir.filePath("out-tls-restarts"));
        QString error;
        QVERIFY2(p.start(error), qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(p.snapshot().connected, qPrintable(p.describe()), 10000);
        int container = 0;
        for (int restart = 0; restart < 3; ++restart) {
            ++container;
            // Published right before the broker stops, so it may be caught on its way, before its
            // acknowledgement. It has to arrive even then.
            p.publishFill(fill(container, 1765866506123 + container, 1000));
            broker.stop();
            // The loss has to be seen first, so that the next fill is really one queued while the
            // broker is away.
            QTRY_VERIFY(!p.snapshot().connected);
            ++container;
            p.publishFill(fill(container, 1765866506123 + container, 1000)); // queued while away
            QVERIFY(broker.start());
            QElapsedTimer back;
            back.start();
            // Six seconds for both connections to return. A back-off that kept growing from one
            // restart to the next would break this limit by and by.
            QTRY_VERIFY2_WITH_TIMEOUT(
                p.snapshot().connected && p.snapshot().framesConnected,
                qPrintable(QStringLiteral("restart %1: %2").arg(restart + 1).arg(p.describe())), 6000);
            qInfo("restart %d: both connections back %lld ms after the broker", restart + 1, back.elapsed());
        }
        // Two fills for each of three restarts make six. The count has to match exactly, so a
        // record sent again after a cut may be counted only once.
        QTRY_COMPARE_WITH_TIMEOUT(p.snapshot().fillsDelivered, qint64(container), 10000);
        QSet<int> arrived;
        // Gathered in a set, since a record resent after a lost acknowledgement may arrive twice;
        // what counts is that none is missing.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const auto& m : historian.messages())
                    arrived.insert(object(m.payload).value("container").toInt());
                return arrived.size() == container;
            }(),
            10000);
    }

    void loginRefusedIsShownWithoutThePassword()
    {
        const QString pwFile = m_dir.filePath("broker-passwords");
        QVERIFY(QProcess::execute("mosquitto_passwd", {"-c", "-b", pwFile, "line1", "right-one"}) == 0);
        ::chmod(QFile::encodeName(pwFile).constData(), 0600);
        MqttBroker broker(m_dir.filePath("broker2"), "allow_anonymous false\npassword_file " + pwFile);
        QVERIFY(broker.start());
        // Writes the password to a file of mode 0600, as one that others can read would be refused
        // before any login. Both logins use the same user, so the password is all they differ in.
        auto login = [&](const QByteArray& password) {
            const QString name = m_dir.filePath("pw-" + password);
            testfiles::writeFile(name, password + "\n", 0600); // a file not written fails the login below
            PublishSettings s = settingsFor(broker.port(), "F2");
            s.user = "line1";
            s.passwordFile = name;
            return s;
        };
        QDir().mkpath(m_dir.filePath("out2"));
        {
            // In a block of its own, so that this publisher is gone and its queue file free before
            // the next one starts on the same folder and machine.
            MqttPublisher wrong(login("wrong-one"), m_dir.filePath("out2"));
            QString error;
            QVERIFY2(wrong.start(error), qPrintable(error));
            // "refused: " and not "connecting (": the broker was reached and has said no, which
            // the user must be able to tell from a broker that is away.
            QTRY_VERIFY2_WITH_TIMEOUT(wrong.snapshot().state.startsWith("refused: "),
                                      qPrintable(wrong.describe()), 10000);
            QVERIFY(!wrong.describe().contains("wrong-one"));
        }
        MqttPublisher right(login("right-one"), m_dir.filePath("out2"));
        QString error;
        QVERIFY2(right.start(error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(right.snapshot().connected, 10000);
    }
};

// Runs with a core application only, so no display is needed. The moc file after it belongs here
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"

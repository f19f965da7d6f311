/*
 * Tests text frames of the form #field,field,...$ from the framing check through to the decoded
 * status, plus the log that keeps received lines with a verdict on each. The checks go up in
 * layers: start and end marks, splitting into fields, number parsing, then the full decode into a
 * DeviceStatus. The decode compares new values with those already in the status, so what it
 * reports as the last key depends on the frame before; tests therefore set the old state first or
 * send several frames through one status. QtTest runs a test once for each row of the _data slot
 * that shares its name, and columns are fetched by name and type.
 */
#include "base/Integers.h"
#include "frame/StatusFrame.h"
#include "log/LineLog.h"

#include <QtTest>

using namespace ambrel;

namespace {
// A frame whose 21 fields are given; "#" and "$" added around them.
QString frameOf(const QStringList& fields) { return u'#' + fields.join(u',') + u'$'; }

// Every field is "0", which parses as a number and reads as a cleared flag, so a test changes only
// the fields it is about. The fields are joined without quoting, so a comma put inside one would
// add a field to the frame.
QStringList baseFields()
{
    QStringList f;
    for (int i = 0; i < FrameFieldCount; ++i)
        f << QStringLiteral("0");
    return f;
}
} // namespace

class TestStatusFrame : public QObject {
    Q_OBJECT
private slots:
    void framing_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << "" << false;
        // The shortest valid line: the two marks must be two separate characters, so "#" or "$"
        // alone fails although each is both first and last character. Nothing is asked about the
        // fields between them.
        QTest::newRow("hash dollar") << "#$" << true;
        QTest::newRow("hash alone") << "#" << false;
        QTest::newRow("dollar alone") << "$" << false;
        // The marks must be the very first and very last characters. Blanks are not trimmed before
        // this check, though the splitter drops them around a field.
        QTest::newRow("blank after dollar") << "#1,2$ " << false;
        QTest::newRow("blank before hash") << " #1,2$" << false;
        QTest::newRow("ordinary") << "#1,2,3$" << true;
    }
    void framing()
    {
        QFETCH(QString, line);
        QFETCH(bool, valid);
        QCOMPARE(isFrameValid(line), valid);
    }

    // What the line monitor says of a line, beside what the program does with it.
    void verdicts_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("verdict");
        QStringList tareWrong = baseFields();
        // Index 2 is Tare, and the verdict names the field that failed to convert. The line still
        // counts as valid, because one bad number does not refuse a frame.
        tareWrong[2] = "12a";
        QTest::newRow("a frame") << frameOf(baseFields()) << "valid";
        QTest::newRow("empty") << ""
                               << "invalid: empty line";
        QTest::newRow("cut short") << "#0,0,0"
                                   << "invalid: does not end with $ (cut short, or two lines in one)";
        QTest::newRow("no start") << "0,0$"
                                  << "invalid: does not start with #";
        QTest::newRow("neither")
            << "garbage"
            << "invalid: does not start with #, does not end with $ (cut short, or two lines in one)";
        // "valid" speaks of the marks only. A line with both marks but fewer than 21 fields keeps
        // that word and is then said to be not decoded.
        QTest::newRow("too few fields") << "#1,2$"
                                        << "valid, 2 fields: not decoded (21 needed)";
        QTest::newRow("one field") << "#7$"
                                   << "valid, 1 field: not decoded (21 needed)";
        QTest::newRow("nothing between") << "#$"
                                         << "valid, but no fields between # and $: not decoded (21 needed)";
        // A blank outside a mark gets a verdict of its own in place of the one about the missing
        // mark, so a stray blank is not mistaken for a cut line.
        QTest::newRow("a blank after the $") << frameOf(baseFields()) + " "
                                             << "invalid: a blank after its $";
        QTest::newRow("a tab before the #")
            << "\t" + frameOf(baseFields()) << "invalid: a blank before its #";
        QTest::newRow("a value not a number")
            << frameOf(tareWrong) << "valid, Tare not a number: kept as it was";
    }
    void verdicts()
    {
        QFETCH(QString, line);
        QFETCH(QString, verdict);
        QCOMPARE(frameVerdict(line), verdict);
        // Ties the wording to the real check: the verdict must begin with "valid" exactly when
        // isFrameValid accepts the line. "invalid" does not begin with "valid", so the prefix is
        // enough to tell them apart.
        QCOMPARE(frameVerdict(line).startsWith("valid"), isFrameValid(line));
    }

    void lineLogKeepsTheNewestAndFinds()
    {
        // Room for three lines and four are added, so "#a$" is dropped. Numbers start at 1 and are
        // not reused: "junk" stays 2, "#b$" 3 and "#c$" 4, and a dropped number finds nothing.
        LineLog log(3);
        for (const char* line : {"#a$", "junk", "#b$", "#c$"})
            log.add(1000, QString::fromLatin1(line));
        QCOMPARE(log.size(), 3);
        QCOMPARE(log.total(), qint64(4));
        QCOMPARE(log.dropped(), qint64(1));
        QCOMPARE(log.firstNumber(), qint64(2));
        QVERIFY(!log.byNumber(1));
        QCOMPARE(log.byNumber(2)->text, QByteArray("junk"));
        // By text or by verdict, round the ends, either way.
        QCOMPARE(log.find("invalid", 0), qint64(2));
        QCOMPARE(log.find("#", 3), qint64(4));
        QCOMPARE(log.find("#", 4), qint64(2)); // round the end; its verdict names the "#" it lacks
        QCOMPARE(log.find("#b", 4), qint64(3));
        QCOMPARE(log.find("#", 0, false), qint64(4));
        QCOMPARE(log.find("#c", 3, false), qint64(4)); // back round the start
        QCOMPARE(log.find("nowhere", 2), qint64(0));
        QCOMPARE(hexText("#1,\r"), QStringLiteral("23 31 2C 0D"));
        // Long lines of noise are held to the byte cap, well under the line cap.
        LineLog noise;
        // Each "x" takes one byte when stored, so a line costs 4096 bytes and MaxBytes / 4096 of
        // them fit. The 2000 lines offer 8,192,000 bytes; the cap has to be below that for the
        // dropped count to hold.
        const QString longLine(4096, u'x');
        for (int i = 0; i < 2000; ++i)
            noise.add(1000, longLine);
        QCOMPARE(qint64(noise.size()), LineLog::MaxBytes / 4096);
        QCOMPARE(noise.dropped(), 2000 - LineLog::MaxBytes / 4096);
        // The byte cap removes whole old lines; the newest one is kept at full length.
        QCOMPARE(noise.byNumber(noise.lastNumber())->text.size(), 4096);
    }

    void split_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("plain") << "a,b,c" << QStringList{"a", "b", "c"};
        // Blanks and tabs next to a comma or at the ends of the line vanish and make no extra
        // fields, while one between two characters of a field acts as a separator, as in the next
        // row.
        QTest::newRow("blanks around") << " a , b\t,c " << QStringList{"a", "b", "c"};
        QTest::newRow("blank inside splits") << "12 34,5" << QStringList{"12", "34", "5"};
        // The literal is in two pieces because a hex escape takes every hex digit that follows:
        // written as one, "\x012" would be the single character 0x12 and the 2 would be lost.
        QTest::newRow("control inside splits") << QString("1\x01"
                                                          "2,3")
                                               << QStringList{"1", "2", "3"};
        // Two commas with nothing between them, or a comma at either end, give an empty field, so
        // later fields keep their places. An empty line is different: it gives no fields, not one
        // empty field.
        QTest::newRow("empty middle") << "a,,b" << QStringList{"a", "", "b"};
        QTest::newRow("trailing comma") << "a,b," << QStringList{"a", "b", ""};
        QTest::newRow("leading comma") << ",a" << QStringList{"", "a"};
        QTest::newRow("quoted with comma") << "\"a,b\",c" << QStringList{"a,b", "c"};
        QTest::newRow("doubled quote") << "\"say \"\"hi\"\"\",x" << QStringList{"say \"hi\"", "x"};
        QTest::newRow("quoted blank kept") << "\"a b\",c" << QStringList{"a b", "c"};
        // A quote that is not closed runs to the end of the line, so the comma after it is text
        // and one field results.
        QTest::newRow("unterminated quote") << "\"abc,d" << QStringList{"abc,d"};
        QTest::newRow("flag with blank") << "1 ,0" << QStringList{"1", "0"};
        QTest::newRow("empty") << "" << QStringList{};
    }
    void split()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, fields);
        QCOMPARE(splitFrameFields(line), fields);
    }

    void parseInt_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        QTest::newRow("zero") << "0" << true << 0;
        QTest::newRow("negative") << "-15" << true << -15;
        QTest::newRow("plus") << "+7" << true << 7;
        QTest::newRow("leading zeros") << "007" << true << 7;
        QTest::newRow("max") << "2147483647" << true << 2147483647;
        // The column is declared as int and the streamed value must have that type. 2147483648
        // does not fit an int before the minus is applied, hence the wider literal and the cast.
        QTest::newRow("min") << "-2147483648" << true << int(-2147483648LL);
        QTest::newRow("over max") << "2147483648" << false << 0;
        QTest::newRow("under min") << "-2147483649" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("letters") << "12a" << false << 0;
        QTest::newRow("hex") << "0x10" << false << 0;
        // Too large even for 64 bits, so this must be refused and not wrapped into a small number.
        QTest::newRow("huge") << "99999999999999999999999" << false << 0;
    }
    void parseInt()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        qint32 v = 12345;
        QCOMPARE(parseInt32(text, v), ok);
        // 12345 stands in v beforehand to show that a failed parse leaves the output untouched;
        // the value column of failing rows is not used.
        QCOMPARE(v, ok ? value : 12345);
    }

    void decodesEveryField()
    {
        // Nearly every number differs from its neighbours, so a swapped pair of fields shows up.
        // The order checked below is the order on the line, and other tests index into it: 9 is
        // SelfCheck, 10 StartState, 11 MenuItem, 12 StepCode.
        const QString frame =
            QStringLiteral("#42,1500,300,2000,2,1,0,1,0,0,1,1,2,77,3,1800,11,12,13,14,5000$");
        DeviceStatus s;
        QString key;
        QVERIFY(decodeFrame(frame, s, key));
        QCOMPARE(s.ContainerNumber, 42);
        QCOMPARE(s.Weight, 1500);
        QCOMPARE(s.Tare, 300);
        QCOMPARE(s.WeightLimit, 2000);
        QCOMPARE(s.FillStatus, 2);
        QVERIFY(s.ManualFill);
        QVERIFY(!s.Weighing);
        QVERIFY(s.AutoFill);
        QVERIFY(!s.AutoFillAborted);
        QCOMPARE(s.SelfCheck, 0);
        QCOMPARE(s.StartState, 1);
        QCOMPARE(s.MenuItem, 1);
        QCOMPARE(s.StepCode, 2);
        QCOMPARE(s.Duration, 77);
        QCOMPARE(s.SavedLimitSlot, 3);
        QCOMPARE(s.SavedLimit, 1800);
        QCOMPARE(s.RawData1, 11);
        QCOMPARE(s.RawData2, 12);
        QCOMPARE(s.RawData3, 13);
        QCOMPARE(s.RawData4, 14);
        QCOMPARE(s.CalibrationWeight, 5000);
        QCOMPARE(key, QStringLiteral("Start")); // StartState went 0 -> 1
    }

    void conversionFailureKeepsValue()
    {
        DeviceStatus s;
        s.Weight = 999;
        s.Duration = 5;
        s.ContainerNumber = 8;
        QStringList f = baseFields();
        f[1] = "abc";
        // This is 2 to the power 32, which would become 0 if it were cut to 32 bits; Duration must
        // stay 5.
        f[13] = "4294967296"; // beyond 32 bits: a 64-bit field still refuses it
        f[0] = "";
        f[2] = "12";
        QString key;
        // True means the frame had enough fields, not that each was readable. The three unreadable
        // ones keep their old values while Tare beside them is updated.
        QVERIFY(decodeFrame(frameOf(f), s, key));
        QCOMPARE(s.Weight, 999);
        QCOMPARE(s.Duration, 5);
        QCOMPARE(s.ContainerNumber, 8);
        QCOMPARE(s.Tare, 12);
    }

    void flags_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("set");
        QTest::newRow("1") << "1" << true;
        QTest::newRow("1 blank") << "1 " << true;
        // A flag is compared as text, not as a number: only "1", after blanks around it are
        // dropped, sets it. Anything else clears it, including an empty field, which in a number
        // field would keep the old value.
        QTest::newRow("01") << "01" << false;
        QTest::newRow("true") << "true" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("1x") << "1x" << false;
    }
    void flags()
    {
        QFETCH(QString, text);
        QFETCH(bool, set);
        DeviceStatus s;
        s.Weighing = !set; // a flag never keeps its old value
        QStringList f = baseFields();
        f[6] = text;
        QString key;
        QVERIFY(decodeFrame(frameOf(f), s, key));
        QCOMPARE(s.Weighing, set);
    }

    void shortFrameChangesNothing()
    {
        DeviceStatus s;
        s.Weight = 7;
        s.StartState = 1;
        QString key = QStringLiteral("Menu");
        const DeviceStatus before = s;
        QVERIFY(!decodeFrame(QStringLiteral("#$"), s, key));
        // Twenty fields, one too few. Its field 10 is 11 against an old StartState of 1, so a
        // partial decode would change both the status and the key.
        QVERIFY(!decodeFrame(QStringLiteral("#1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20$"), s, key));
        QCOMPARE(s, before);
        QCOMPARE(key, QStringLiteral("Menu"));
    }

    void extraFieldsAndMarks()
    {
        // With 22 fields the last character of field 20 is taken for the end mark.
        QStringList f = baseFields();
        f[20] = "5000";
        f << "9";
        DeviceStatus s;
        QString key;
        QVERIFY(decodeFrame(frameOf(f), s, key));
        // In a frame of 21 fields the last one arrives as "5000$" and losing a character leaves
        // 5000. Here the "$" is on the extra field, so a digit goes and 500 remains.
        QCOMPARE(s.CalibrationWeight, 500);

        // A blank inside a field shifts every later field by one place.
        QStringList g = baseFields();
        g[1] = "12 34";
        DeviceStatus t;
        QVERIFY(decodeFrame(frameOf(g), t, key));
        QCOMPARE(t.Weight, 12);
        QCOMPARE(t.Tare, 34);
        QCOMPARE(t.WeightLimit, 0);
    }

    void lastKey_data()
    {
        QTest::addColumn<int>("prevStart");
        QTest::addColumn<int>("prevMenu");
        QTest::addColumn<int>("prevStep");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("menu");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("selfCheck");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        // The first rule that fits decides: a start change, then a menu change, then a step
        // change. Here both start and menu change, and "Start" wins.
        QTest::newRow("start and menu change") << 0 << 3 << 0 << 1 << 4 << 0 << 0 << ""
                                               << "Start";
        QTest::newRow("menu and step change") << 0 << 3 << 4 << 0 << 4 << 5 << 0 << ""
                                              << "Menu";
        // With start and menu unchanged, a new step gives "SetLong" when it is 13, 22 or 27 in
        // these rows, and "SetShort" for the others shown. The step arrived at decides, not the
        // one left.
        QTest::newRow("step 12 to 13 long") << 0 << 12 << 12 << 0 << 12 << 13 << 0 << ""
                                            << "SetLong";
        QTest::newRow("step 13 to 14 short") << 0 << 12 << 13 << 0 << 12 << 14 << 0 << ""
                                             << "SetShort";
        QTest::newRow("step 22 long") << 0 << 15 << 21 << 0 << 15 << 22 << 0 << ""
                                      << "SetLong";
        QTest::newRow("step 27 long") << 0 << 15 << 26 << 0 << 15 << 27 << 0 << ""
                                      << "SetLong";
        QTest::newRow("step 28 short") << 0 << 15 << 26 << 0 << 15 << 28 << 0 << ""
                                       << "SetShort";
        // Menu item 2 outside self-check gives "Menu" even when nothing changed, replacing the key
        // held before. In self-check the ordinary step rule applies again, and a start change
        // still comes first.
        QTest::newRow("weight item stays menu") << 0 << 2 << 3 << 0 << 2 << 3 << 0 << "SetShort"
                                                << "Menu";
        QTest::newRow("weight item step change") << 0 << 2 << 0 << 0 << 2 << 3 << 0 << ""
                                                 << "Menu";
        QTest::newRow("weight item in self-check") << 0 << 2 << 0 << 0 << 2 << 3 << 1 << ""
                                                   << "SetShort";
        QTest::newRow("nothing changes keeps") << 1 << 5 << 6 << 1 << 5 << 6 << 0 << "SetLong"
                                               << "SetLong";
        QTest::newRow("nothing changes empty") << 0 << 0 << 0 << 0 << 0 << 0 << 0 << ""
                                               << "";
        QTest::newRow("start change at item 2") << 0 << 2 << 0 << 1 << 2 << 0 << 0 << ""
                                                << "Start";
    }
    void lastKey()
    {
        QFETCH(int, prevStart);
        QFETCH(int, prevMenu);
        QFETCH(int, prevStep);
        QFETCH(int, start);
        QFETCH(int, menu);
        QFETCH(int, step);
        QFETCH(int, selfCheck);
        QFETCH(QString, before);
        QFETCH(QString, after);
        DeviceStatus s;
        s.StartState = prevStart;
        s.MenuItem = prevMenu;
        s.StepCode = prevStep;
        QStringList f = baseFields();
        f[9] = QString::number(selfCheck);
        f[10] = QString::number(start);
        f[11] = QString::number(menu);
        f[12] = QString::number(step);
        QString key = before;
        QVERIFY(decodeFrame(frameOf(f), s, key));
        QCOMPARE(key, after);
        // The decode itself moves the old values into the Prev fields before it stores the new
        // ones; the test sets only the current fields.
        QCOMPARE(s.PrevStartState, prevStart);
        QCOMPARE(s.PrevMenuItem, prevMenu);
    }

    void previousValuesAreThoseOfTheFrameBefore()
    {
        DeviceStatus s;
        QString key;
        QStringList f = baseFields();
        f[12] = "4";
        f[11] = "3";
        QVERIFY(decodeFrame(frameOf(f), s, key));
        QCOMPARE(key, QStringLiteral("Menu"));
        QVERIFY(decodeFrame(frameOf(f), s, key)); // unchanged: key kept
        QCOMPARE(key, QStringLiteral("Menu"));
        // An unchanged frame still moves the previous values on: after the first frame the step is
        // 4, and the second copies that 4 into PrevStepCode. The next change, 4 to 5, is therefore
        // measured from the latest frame.
        QCOMPARE(s.PrevStepCode, 4);
        f[12] = "5";
        QVERIFY(decodeFrame(frameOf(f), s, key));
        QCOMPARE(key, QStringLiteral("SetShort"));
    }
};

// Runs the tests without creating an application object, so code that needs one or an event loop
// cannot be tested here. The .moc include below is needed because the Q_OBJECT class is defined in
// a source file.
QTEST_APPLESS_MAIN(TestStatusFrame)
#include "tst_statusframe.moc"

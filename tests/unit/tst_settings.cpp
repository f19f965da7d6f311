/*
 * Runs settings text through reading, conversion, windows and saving, and checks both what the
 * controls show and what Settings.ini holds afterwards. Many tests write a Settings.ini into the
 * current folder, construct a window that loads it in its constructor, then save or close the
 * window and compare the file's bytes. Messages the program would show are gathered in m_messages,
 * so a test can count and read them. The state shared between tests is thus the current folder and
 * that list, and both have to be fresh before a test starts.
 */
#include "TestFiles.h"
#include "cli/CommandLine.h"
#include "log/CsvWriter.h"
#include "lot/ProductSettings.h"
#include "publish/PublishSettings.h"
#include "settings/IniFile.h"
#include "ui/common/Messages.h"
#include "ui/dialogs/UnitAbout.h"
#include "ui/dialogs/UnitPublish.h"
#include "ui/fills/LotPanel.h"
#include "ui/fills/UnitFills.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/OpenLink.h"
#include "ui/main/UnitMain.h"

#include "WindowTestFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ambrel;

// Qt Test runs the private slots in the order they are declared. A slot named like a test with
// _data appended fills the table first, and the test then runs once per row, fetching its columns
// by name. The fixture base supplies the message list and the fresh start.
class TestSettings : public QObject, WindowTestFixture {
    Q_OBJECT

    // An auto fill of a 505 g target through the recording: started, filling,
    // stopped at `settled` (the machine counting on to the next container),
    // lifted off.
    static void fillOne(Recording& records, qint64& ms, qint64 container, qint32 settled)
    {
        // Sends one status frame. Weight is gross, so the net value is added to the tare of 100:
        // net 300 goes out as 400. The time is moved on by 100 before the frame is stamped, and ms
        // is the caller's variable, so fills sent one after another keep rising in time, 400 per
        // fill.
        auto frame = [&](qint64 number, qint32 net, qint32 status) {
            DeviceStatus s;
            s.ContainerNumber = number;
            s.Tare = 100;
            s.Weight = 100 + net;
            s.WeightLimit = 505;
            s.FillStatus = status;
            s.AutoFill = status == 1 || status == 2;
            records.takeFrame(s, ms += 100);
        };
        // The four frames must come in this order, since together they tell one fill: status 1, 2,
        // 4, then 0. From the third on, the number is already container + 1 although the weight
        // still belongs to the container just filled. The last net of -100 gives a gross weight of
        // 0: the container and its tare are gone.
        frame(container, 0, 1);
        frame(container, 300, 2);
        frame(container + 1, settled, 4);
        frame(container + 1, -100, 0);
    }

private slots:
    // initTestCase runs once before the first test, init before each test and each data row. Tests
    // that expect exactly one or two messages, or no settings file at all, depend on init having
    // run for their row.
    void initTestCase() { recordMessages(); }
    void init() { freshStart(); }

    // A bad value in [Lots] takes that key's design value and is named;
    // it is never taken for another number, and the other keys stand.
    void badProductValuesAreNamed_data()
    {
        // Both expected values stand in each row, so a row that spoils LotSize also proves that
        // LinkDownAlarmS keeps its default of 60, and the other way round. LinkDownAlarmS=0 is a
        // proper number but out of range, and is treated like one that does not parse.
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("lotSize");
        QTest::addColumn<int>("linkDownS");
        QTest::newRow("lot size beyond int") << "LotSize=1e10" << 10000 << 60;
        QTest::newRow("lot size nan") << "LotSize=nan" << 10000 << 60;
        QTest::newRow("lot size with a fraction") << "LotSize=2.5" << 10000 << 60;
        QTest::newRow("link down nan") << "LinkDownAlarmS=nan" << 10000 << 60;
        QTest::newRow("link down zero") << "LinkDownAlarmS=0" << 10000 << 60;
    }
    void badProductValuesAreNamed()
    {
        QFETCH(QString, line);
        QFETCH(int, lotSize);
        QFETCH(int, linkDownS);
        IniFile ini;
        // The bad line sits between good keys. Nominal before it and Subgroup after it show that
        // reading neither stops at it nor drops what was already read.
        ini.parse(("[Lots]\r\nNominal=500\r\nLotRule=count\r\n" + line + "\r\nSubgroup=5" + "\r\n").toUtf8());
        QStringList problems;
        // The product still comes back when a key in it is bad; the fault is reported through the
        // list, not by an empty result.
        const std::optional<Product> p = readProduct(ini, &problems);
        QVERIFY(p);
        QCOMPARE(p->nominal, 500.0);
        QCOMPARE(p->lotSize, lotSize);
        QCOMPARE(p->linkDownAlarmS, linkDownS);
        QCOMPARE(p->subgroup, 5); // the keys after it stand
        QCOMPARE(problems.size(), 1);
        // The report quotes section, key and value as they stand in the file, for example "[Lots]
        // LotSize=2.5: not a ", so the user can search for that text.
        QVERIFY2(problems.first().startsWith("[Lots] " + line + ": not a "), qPrintable(problems.first()));
    }

    // Takes one text through parse, read, write and serialize, to fix which parts of a foreign
    // file survive a save unchanged and which are put into a standard form.
    void iniKeepsWhatItDoesNotOwn()
    {
        IniFile ini;
        // The input mixes the forms a hand-edited file may have: spaces around key and value, a
        // comment inside a section, a line without an equals sign, plain \n beside \r\n, and a
        // last line that is not ended.
        ini.parse("; leading comment\r\n"
                  "[Other]\r\n"
                  "  Keep = me  \r\n"
                  "; inside\r\n"
                  "novalue\r\n"
                  "\r\n"
                  "[form]\r\n"
                  "WIDTH=900\r\n"
                  "Quoted='single'\n"
                  "Eq=a=b"); // no final line end
        // Section and key are found whatever their case: "FORM" and "width" reach WIDTH in [form].
        QCOMPARE(ini.readString("FORM", "width", "x"), QStringLiteral("900"));
        // The line is split at its first equals sign, so "Eq=a=b" is key Eq with value "a=b".
        QCOMPARE(ini.readString("Form", "Eq", "x"), QStringLiteral("a=b"));
        QCOMPARE(ini.readString("Other", "keep", "x"), QStringLiteral("me"));
        // A line without an equals sign counts as a key that is present with no value. The default
        // "x" must therefore not come back here, while the absent section on the next line does
        // give its default.
        QCOMPARE(ini.readString("Other", "novalue", "x"), QString());
        QCOMPARE(ini.readString("Missing", "k", "dflt"), QStringLiteral("dflt"));
        // Writing follows the same caseless lookup. Width replaces the value at WIDTH and keeps
        // the file's spelling and place, Height goes to the end of the existing [form] section,
        // and K needs a new section at the end of the file.
        ini.writeString("Form", "Width", "1000");
        ini.writeString("Form", "Height", "700");
        ini.writeString("New", "K", "v");
        // Serializing trims "  Keep = me  " to "Keep=me", gives novalue its equals sign, ends each
        // line with \r\n and puts one blank line before a section. Comments and their places stay,
        // and the quotes around 'single' are part of the value and stay too.
        QCOMPARE(ini.serialize(), QByteArray("; leading comment\r\n"
                                             "\r\n"
                                             "[Other]\r\n"
                                             "Keep=me\r\n"
                                             "; inside\r\n"
                                             "novalue=\r\n"
                                             "\r\n"
                                             "[form]\r\n"
                                             "WIDTH=1000\r\n"
                                             "Quoted='single'\r\n"
                                             "Eq=a=b\r\n"
                                             "Height=700\r\n"
                                             "\r\n"
                                             "[New]\r\n"
                                             "K=v\r\n"));
    }

    void conversions_data()
    {
        // Both -1 and 1 mean true, and the words are taken in any case. "yes" is refused, though
        // it reads like a boolean.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected"); // 1 true, 0 false, -1 error
        QTest::newRow("-1") << "-1" << 1;
        QTest::newRow("1") << "1" << 1;
        QTest::newRow("0") << "0" << 0;
        QTest::newRow("TRUE") << "TRUE" << 1;
        QTest::newRow("false") << "false" << 0;
        QTest::newRow("yes") << "yes" << -1;
    }
    void conversions()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        if (expected < 0) {
            try {
                // Getting past this call means that no exception was thrown, which is the failure
                // here. The catch then checks the wording, because users see this text.
                settingToBool(text);
                QFAIL("converted");
            } catch (const SettingsError& e) {
                QCOMPARE(e.message(), "\"" + text + "\" is not a valid boolean.");
            }
        } else {
            QCOMPARE(settingToBool(text), expected == 1);
        }
    }

    void quotesAndIntegers()
    {
        // Quotes come off when the same mark stands at both ends. A lone quote cannot be both ends
        // at once, so it stays, and so does the mixed pair 'a".
        QCOMPARE(stripQuotes("\"a\""), QStringLiteral("a"));
        QCOMPARE(stripQuotes("'a'"), QStringLiteral("a"));
        QCOMPARE(stripQuotes("\"\""), QString());
        QCOMPARE(stripQuotes("\""), QStringLiteral("\""));
        QCOMPARE(stripQuotes("'a\""), QStringLiteral("'a\""));
        QCOMPARE(settingToInt("-5"), -5);
        IniFile ini;
        // The typed reads strip the quotes before converting, so '12' reads as 12 and "TRUE" as
        // true.
        ini.parse("[S]\r\nQ='12'\r\nB=\"TRUE\"\r\n");
        QCOMPARE(ini.readInt("s", "q", "0"), 12);
        QVERIFY(ini.readBool("S", "B", "false"));
        // The default is handled like text from the file: its own quotes are stripped before it is
        // returned.
        QCOMPARE(ini.readText("S", "Missing", "\"dflt\""), QStringLiteral("dflt"));
        try {
            // The whole text has to be a number. "12px" is an error and must not be read as 12.
            settingToInt("12px");
            QFAIL("converted");
        } catch (const SettingsError& e) {
            QCOMPARE(e.message(), QStringLiteral("\"12px\" is an invalid integer"));
        }
    }

    // Starts both windows with no Settings.ini present. An absent file is an ordinary first start,
    // so the defaults apply and no message may appear.
    void firstStartDefaults()
    {
        TFormMain main;
        // The graph window asks for the output path through this callback, so it sees what stands
        // in the main window's field at the moment of asking.
        TFormGraph graph([&] { return main.EditOutputPath->text(); });
        // 800 by 600 is what loading supplies when the keys are absent. It differs from the design
        // size of 1264 by 580, which stays when the file cannot be read at all, as notARegularFile
        // shows.
        QCOMPARE(main.size(), QSize(800, 600));
        QCOMPARE(main.pos(), QPoint(0, 0));
        // A width of 34 with the caption ">>" and a hidden settings box belong together as the
        // narrow state of the side panel.
        QCOMPARE(main.PanelTopRight->maximumWidth(), 34);
        QCOMPARE(main.BitBtnToggleSettings->text(), QStringLiteral(">>"));
        QVERIFY(main.GroupBoxSettings->isHidden());
        QCOMPARE(main.EditPort->text(), QString());
        QCOMPARE(main.SpinEditFontSize->value(), 8);
        QVERIFY(main.CheckBoxShowDetails->isChecked());
        QVERIFY(main.CheckBoxEnableLogging->isChecked());
        QVERIFY(main.CheckBoxEnableGraph->isChecked());
        QCOMPARE(main.SpinEditSaveEveryXEntries->value(), 1);
        // With no stored path the output goes to the current folder, and the slash at the end is
        // part of the value.
        QCOMPARE(main.EditOutputPath->text(), QDir::currentPath() + "/");
        QCOMPARE(graph.size(), QSize(800, 600));
        QCOMPARE(graph.minimumHeight(), 0);
        QCOMPARE(graph.PanelSettings->maximumHeight(), 0);
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Hide settings"));
        QCOMPARE(graph.SpinEditMaxXValues->value(), 100);
        QVERIFY(m_messages.isEmpty());
    }

    // Changes a few controls, saves, and opens a second window on the result. The first window
    // lives in its own block and is gone by then, so the second can have its values from the file
    // alone.
    void saveThenLoad()
    {
        QVERIFY(testfiles::writeFile("Settings.ini", "; operator notes\r\n[Custom]\r\nA=1\r\n"));
        {
            TFormMain main;
            main.EditPort->setText("/dev/ttyUSB0");
            main.CheckBoxEnableGraph->setChecked(false);
            main.SpinEditSaveEveryXEntries->setValue(250);
            // From the start state this click turns the caption to "<<" while the width stays 34,
            // which is why the file below holds SettingsCaption="<<" next to SettingsWidth=34.
            main.BitBtnToggleSettingsClick(); // ">>" -> "<<"
            main.SaveSettings("Settings.ini");
        }
        const QByteArray text = testfiles::content("Settings.ini");
        // The sections the program does not know keep their place at the head of the file, and its
        // own sections are added behind them.
        QVERIFY(text.startsWith("; operator notes\r\n\r\n[Custom]\r\nA=1\r\n\r\n[Form]\r\nWidth=800\r\n"));
        // Booleans are written as -1 and 0, and the caption and the path in double quotes. The
        // path depends on the folder the test runs in, so the check stops at its opening quote and
        // the next one picks up after it.
        QVERIFY(text.contains("SettingsCaption=\"<<\"\r\nSettingsWidth=34\r\n\r\n[Settings]\r\n"
                              "InterfacePort=/dev/ttyUSB0\r\nFontSize=8\r\nShowDetails=-1\r\n"
                              "EnableLogging=-1\r\nEnableGraph=0\r\nOutputPath=\""));
        // The value of SpinEditSaveEveryXEntries is stored under the key SaveEveryXMs. The two
        // names differ, and existing files depend on the key.
        QVERIFY(text.endsWith("\"\r\nSaveEveryXMs=250\r\n"));

        // The constructor reads Settings.ini from the current folder by itself; there is no
        // separate call to load it.
        TFormMain again;
        QCOMPARE(again.EditPort->text(), QStringLiteral("/dev/ttyUSB0"));
        QVERIFY(!again.CheckBoxEnableGraph->isChecked());
        QCOMPARE(again.SpinEditSaveEveryXEntries->value(), 250);
        QCOMPARE(again.BitBtnToggleSettings->text(), QStringLiteral("<<"));
        // Disabled by the loaded states: graph off, logging on.
        QVERIFY(again.EditOutputPath->isEnabled());
    }

    // Feeds numbers outside the allowed ranges. They are moved to the nearest limit without a
    // message, unlike text that does not convert, which raises an error.
    void limitsAndOddValues()
    {
        QVERIFY(testfiles::writeFile("Settings.ini",
                                     "[form]\r\nwidth=100\r\nheight=100\r\nSettingsWidth=900\r\n"
                                     "SettingsCaption='odd'\r\n"
                                     "[settings]\r\nFontSize=150\r\nOutputPath=\"\"\r\nEnableLogging=0\r\n"
                                     "EnableGraph=0\r\n"
                                     "[FormGraph]\r\nHeight=100\r\nSpinEditMaxXValues=0\r\n"));
        TFormMain main;
        TFormGraph graph([] { return QString(); });
        // Width and height of 100 are raised to the smallest window, 770 by 430, and the
        // SettingsWidth of 900 is cut to 750.
        QCOMPARE(main.size(), QSize(770, 430));
        QCOMPARE(main.PanelTopRight->maximumWidth(), 750);
        QCOMPARE(main.BitBtnToggleSettings->text(), QStringLiteral("odd"));
        // 150 is held to the largest font size, 99.
        QCOMPARE(main.SpinEditFontSize->value(), 99);
        QCOMPARE(main.EditOutputPath->text(), QDir::currentPath() + "/");
        // The output path is greyed out when logging and graph are both off. In saveThenLoad
        // logging was still on, and the field stayed enabled.
        QVERIFY(!main.EditOutputPath->isEnabled());
        QVERIFY(!main.LabelOutputPath->isEnabled());
        // The graph window has limits of its own: its height rises from 100 to 278, and the number
        // of X values from 0 to 1.
        QCOMPARE(graph.height(), 278);
        QCOMPARE(graph.SpinEditMaxXValues->value(), 1);
        // A caption other than ">>" counts as collapsed: the next click expands.
        main.BitBtnToggleSettingsClick();
        // The width was already at its limit of 750, so what the click visibly changes is the
        // settings box, which must no longer be hidden.
        QCOMPARE(main.PanelTopRight->maximumWidth(), 750);
        QVERIFY(!main.GroupBoxSettings->isHidden());
    }

    // A value that does not convert is said as it always was, then where it
    // stands and what to put there.
    void aBadValueSaysWhereAndHowToMendIt_data()
    {
        // The column integer chooses between readInt and readBool. The same FontSize=abc appears
        // for both, since the wording depends on the type asked for and not on the key.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("integer");
        QTest::addColumn<QString>("said");
        QTest::newRow("integer")
            << QByteArray("[Settings]\r\nFontSize=abc\r\n") << true
            << "\"abc\" is an invalid integer\n\nIn Settings.ini, section [Settings], key FontSize.";
        // 4294967296 is 2 to the power of 32. Cut down to 32 bits it would become 0, so it has to
        // be refused as a whole and quoted as written.
        QTest::newRow("beyond 32 bits") << QByteArray("[Settings]\r\nFontSize=4294967296\r\n") << true
                                        << "\"4294967296\" is an invalid integer\n\nIn Settings.ini, section "
                                           "[Settings], key FontSize.";
        QTest::newRow("boolean")
            << QByteArray("[Settings]\r\nFontSize=abc\r\n") << false
            << "\"abc\" is not a valid boolean.\n\nIn Settings.ini, section [Settings], key "
               "FontSize.";
    }
    void aBadValueSaysWhereAndHowToMendIt()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, integer);
        QFETCH(QString, said);
        QVERIFY(testfiles::writeFile("Settings.ini", ini));
        // The file is read directly, without a window, so the exception reaches the test and can
        // be turned into text here.
        const IniFile file("Settings.ini");
        try {
            if (integer)
                file.readInt("Settings", "FontSize", "0");
            else
                file.readBool("Settings", "FontSize", "true");
            QFAIL("no error");
        } catch (const SettingsError& e) {
            // settingsErrorText has the file, section and key to add because the exception brings
            // them along from the read. Only the start of the text and the hint at a valid value
            // are fixed here; the words between them may change.
            const QString text = settingsErrorText(e);
            QVERIFY2(text.startsWith(said), qPrintable(text));
            QVERIFY(text.contains(integer ? "a whole number" : "-1 or 0"));
        }
    }

    // Follows one loading that fails in the middle: the values read before the bad key are
    // applied, those after it are not, and the window is still built to its end.
    void conversionErrorStopsLoading()
    {
        // The keys stand in the order the window reads them. ShowDetails=yes fails, so Width,
        // InterfacePort and FontSize have been applied, and EnableLogging=0 behind it must show no
        // effect.
        QVERIFY(testfiles::writeFile("Settings.ini",
                                     "[Form]\r\nWidth=900\r\n[Settings]\r\nInterfacePort=COM3\r\n"
                                     "FontSize=30\r\nShowDetails=yes\r\nEnableLogging=0\r\n"));
        TFormMain main;
        // The message as it has always been, then where it stands and how to mend it.
        QCOMPARE(m_messages.size(), 1);
        // A blank line separates the old message from the added help. Taking the second part with
        // value(1) yields an empty string if there is none, so the check fails and does not read
        // past the list.
        const QStringList parts = m_messages.front().split("\n\n");
        QCOMPARE(parts.front(), QStringLiteral("\"yes\" is not a valid boolean."));
        QVERIFY2(parts.value(1).contains("In Settings.ini, section [Settings], key ShowDetails.") &&
                     parts.value(1).contains("-1 or 0") && parts.value(1).contains("every start"),
                 qPrintable(m_messages.front()));
        QCOMPARE(main.width(), 900);
        QCOMPARE(main.EditPort->text(), QStringLiteral("COM3"));
        QCOMPARE(main.SpinEditFontSize->value(), 30);
        // The design leaves this box unticked, whereas an absent key ticks it, as
        // firstStartDefaults shows. An unticked box here therefore means that no default was put
        // in place of the bad value.
        QVERIFY(!main.CheckBoxShowDetails->isChecked());  // design value
        QVERIFY(main.CheckBoxEnableLogging->isChecked()); // not reached
        // The remaining creation steps still ran.
        QVERIFY(main.LinkThread);
        QVERIFY(!main.EditOutputPath->text().isEmpty());
    }

    // One bad value stops the loading, and costs nothing else: the keys the
    // loading never reached keep what the file holds at close, unless their
    // control was changed meanwhile; the keys read before it are written.
    void aBadValueCostsNoOtherSetting_data()
    {
        // The first value ends in the letter O, not in a zero. It stops the loading at the very
        // first key, the other one after the port has been read.
        QTest::addColumn<QString>("bad");
        QTest::newRow("the first key") << "Width=80O";
        QTest::newRow("in the middle") << "FontSize=9pt";
    }
    void aBadValueCostsNoOtherSetting()
    {
        QFETCH(QString, bad);
        // Decides where the bad line goes: under [Form] ahead of Height, or under [Settings]
        // between InterfacePort and EnableGraph. The rest of the file is the same for both rows.
        const bool first = bad.startsWith("Width");
        QVERIFY(testfiles::writeFile(
            "Settings.ini", (QStringLiteral("[Form]\r\n") + (first ? bad + "\r\n" : QString()) +
                             "Height=500\r\n[Settings]\r\nInterfacePort=/dev/ttyUSB3\r\n" +
                             (first ? QString() : bad + "\r\n") +
                             "EnableGraph=false\r\nOutputPath=\"/srv/logs/\"\r\n[Link]\r\nReconnect=-1\r\n")
                                .toUtf8()));
        {
            TFormMain main;
            QCOMPARE(m_messages.size(), 1);
            // The loading did not get as far as this control, so a save that merely left out the
            // unread keys would lose the change. 250 has to be written even so.
            main.SpinEditSaveEveryXEntries->setValue(250); // changed: written whatever was read
            main.SaveSettings("Settings.ini");
        }
        QFile file("Settings.ini");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString saved = QString::fromUtf8(file.readAll());
        // The spelling tells who wrote a line. A value written by the window would read
        // EnableGraph=0, so finding "false" still there proves that the file's own text was left
        // alone.
        for (const char* kept : {"InterfacePort=/dev/ttyUSB3", "EnableGraph=false",
                                 "OutputPath=\"/srv/logs/\"", "Reconnect=-1", "SaveEveryXMs=250"})
            QVERIFY2(saved.contains(QLatin1String(kept)), qPrintable(kept + QStringLiteral(" in\n") + saved));
        QVERIFY2(saved.contains(bad), qPrintable(saved)); // kept for the user to mend
    }

    // In the sections the program added, a bad value costs that key only:
    // it takes its design value and is named; the other keys, and the
    // window's own after it, are read.
    void aBadValueInAnAddedSectionCostsThatKeyOnly_data()
    {
        // Each row places a good key after the bad one, such as QueueLimit=500 or
        // EnableGraph=false, to show that reading goes on. 2e3 is refused although it could be
        // understood as 2000.
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("named");
        QTest::newRow("[Publish] FillsPerSecond")
            << "[Publish]\r\nHost=\"broker.plant\"\r\nFillsPerSecond=2e3\r\nQueueLimit=500\r\n"
            << "[Publish] FillsPerSecond=2e3";
        QTest::newRow("[Publish] Port out of range")
            << "[Publish]\r\nHost=\"broker.plant\"\r\nPort=70000\r\nQueueLimit=500\r\n"
            << "[Publish] Port=70000";
        QTest::newRow("[Link] Reconnect")
            << "[Link]\r\nReconnect=maybe\r\n[Settings]\r\nEnableGraph=false\r\n"
            << "[Link] Reconnect=maybe";
        QTest::newRow("[FormFills] Tolerance") << "[FormFills]\r\nTolerance=ten\r\nScoreAll=1\r\n"
                                               << "[FormFills] Tolerance=ten";
    }
    void aBadValueInAnAddedSectionCostsThatKeyOnly()
    {
        QFETCH(QString, ini);
        QFETCH(QString, named);
        QVERIFY(testfiles::writeFile("Settings.ini", ini.toUtf8()));
        // [FormFills] is read by the fill report window and the other sections by the main window,
        // so the row decides which of them is opened.
        if (named.startsWith("[FormFills]")) {
            TFormFills fills;
            QCOMPARE(fills.SpinEditTolerance->value(), 10);
            QVERIFY(fills.CheckBoxScoreAll->isChecked());
        } else {
            TFormMain main;
            if (named.startsWith("[Publish]")) {
                QCOMPARE(main.publishSettings().host, QStringLiteral("broker.plant"));
                QCOMPARE(main.publishSettings().queueLimit, 500);
                // Both [Publish] rows share these checks. In one row the port is out of range and
                // in the other it is absent, and either way 1883 must result; the same goes for
                // 200 fills per second.
                QCOMPARE(main.publishSettings().port, 1883);
                QCOMPARE(main.publishSettings().fillsPerSecond, 200);
            } else {
                // Unticked is the default for Reconnect, so "maybe" leaves it off. The graph box
                // is ticked by default, so finding it off proves that [Settings] was read after
                // the bad value.
                QVERIFY(!main.CheckBoxReconnect->isChecked());
                QVERIFY(!main.CheckBoxEnableGraph->isChecked());
            }
        }
        // One bad key gives one message, which names the section, key and value.
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.front().contains(named), qPrintable(m_messages.front()));
    }

    // A broker setting has one name, one check and one default: the
    // window's Settings.ini and the recorder's option take and refuse the
    // same values, and what they take is the same setting. The dialog
    // offers the same range.
    void oneNameForTheFileAndTheOption_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("taken");
        // The rows come from the table of publish settings itself, so a setting added there is
        // tested without a change here. Text settings get one value that must be taken.
        for (const SettingRow<PublishSettings>& row : publishSettingRows()) {
            const QString key = QString::fromLatin1(row.key);
            if (std::holds_alternative<QString PublishSettings::*>(row.member)) {
                QTest::newRow(row.key) << key << "/etc/plant/file" << true;
                continue;
            }
            // A numeric setting is tried at both limits and one step beyond each. The step is
            // computed in 64 bits, because row.low - 1 or row.high + 1 would overflow if a limit
            // were the smallest or largest int. 2e3 must be refused whatever the range is.
            for (const auto& [value, taken] :
                 std::vector<std::pair<QString, bool>>{{QString::number(row.low), true},
                                                       {QString::number(row.high), true},
                                                       {QString::number(qint64(row.low) - 1), false},
                                                       {QString::number(qint64(row.high) + 1), false},
                                                       {"2e3", false}})
                QTest::addRow("%s=%s", row.key, qPrintable(value)) << key << value << taken;
        }
    }
    void oneNameForTheFileAndTheOption()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, taken);
        const SettingRow<PublishSettings>& row = settingRow(publishSettingRows(), qPrintable(key));
        // Returns the setting under test as text, whichever type its member has. The design value,
        // the value from the file and the one from the option can then be compared in the same
        // way.
        auto field = [&](const PublishSettings& s) {
            if (const auto* number = std::get_if<int PublishSettings::*>(&row.member))
                return QString::number(s.*(*number));
            return s.*std::get<QString PublishSettings::*>(row.member);
        };
        const PublishSettings designed;
        // The file: a value refused is named and the design value kept.
        QString user = key == "User" ? QString() : QStringLiteral("User=\"u\"\r\n");
        // A client certificate and its key go together, and with TLS.
        const QString partner = key == "CertFile" ? "KeyFile" : key == "KeyFile" ? "CertFile" : QString();
        // For a certificate or key file the section gets the other of the two as well as Tls=-1,
        // because one alone would be reported as a problem and spoil a row that should be taken.
        if (!partner.isEmpty())
            user += QStringLiteral("Tls=-1\r\n%1=\"/etc/plant/partner\"\r\n").arg(partner);
        QVERIFY(testfiles::writeFile(
            "Settings.ini", QStringLiteral("[Publish]\r\nEnabled=-1\r\nHost=\"broker\"\r\n%1%2=%3\r\n")
                                .arg(user, key, value)
                                .toUtf8()));
        QStringList problems;
        const PublishSettings fromFile = readPublishSettings(IniFile("Settings.ini"), &problems);
        // A problem is listed exactly when the value is refused, and then the field keeps its
        // design value.
        QCOMPARE(problems.isEmpty(), taken);
        QCOMPARE(field(fromFile), taken ? value : field(designed));
        // The option: its name is the key's words after "mqtt-".
        const QString option = "--" + settingOption(PublishOptionPrefix, row.key);
        // The rest of this command line is complete and valid, so any problem reported must come
        // from the option under test. Its name is derived from the same key as the line in the
        // file.
        QStringList args{"ambrel-logger", "--record",      "--port", "/dev/null", "--machine", "F1",
                         "--mqtt",        "mqtt://broker", option,   value};
        if (key != "User")
            args << "--mqtt-user"
                 << "u";
        if (!partner.isEmpty())
            args << "--" + settingOption(PublishOptionPrefix, qPrintable(partner)) << "/etc/plant/partner";
        const CommandLine c = parseCommandLine(args);
        QCOMPARE(c.problem.isEmpty(), taken);
        if (taken)
            QCOMPARE(field(c.run.publish), value);
        else
            QVERIFY2(c.problem.contains(option.mid(2)), qPrintable(c.problem));
        // The dialog's range is the same row.
        if (!std::holds_alternative<QString PublishSettings::*>(row.member)) {
            TFormPublish dialog(fromFile);
            const std::map<QString, QSpinBox*> spins{{"FramesPerSecond", dialog.SpinEditFramesPerSecond},
                                                     {"QueueLimit", dialog.SpinEditQueueLimit},
                                                     {"FillsPerSecond", dialog.SpinEditFillsPerSecond}};
            // A numeric setting without an entry in this map fails here. Whoever adds one to the
            // table has to give the dialog a spin box for it and list that box above.
            QVERIFY(spins.count(key));
            QSpinBox* spin = spins.at(key);
            // The limits of the spin box must equal those of the row. A wider box would let the
            // user enter a value that the file reader refuses at the next start.
            QCOMPARE(spin->minimum(), row.low);
            QCOMPARE(spin->maximum(), row.high);
        }
    }

    // An option renamed to its setting's name still takes its older name.
    void anOlderOptionNameIsStillTaken()
    {
        // --mqtt-ca fills the same caFile as the present name. Naming a CA file also turns TLS on,
        // though the address given starts with plain mqtt.
        const CommandLine c =
            parseCommandLine({"ambrel-logger", "--record", "--port", "/dev/null", "--machine", "F1", "--mqtt",
                              "mqtt://broker", "--mqtt-ca", "/etc/plant/ca.pem"});
        QVERIFY2(c.problem.isEmpty(), qPrintable(c.problem));
        QCOMPARE(c.run.publish.caFile, QStringLiteral("/etc/plant/ca.pem"));
        QVERIFY(c.run.publish.tls);
    }

    // A save that fails is reported but must not hold the window open, or the user could not leave
    // the program.
    void failedSaveStillCloses()
    {
        // A folder in the way of the file makes every save fail.
        QVERIFY(QDir().mkdir("Settings.ini"));
        TFormMain main;
        main.show();
        QVERIFY(main.close());
        // Reported when it could not be read at start, and when it could not be written.
        QCOMPARE(m_messages.size(), 2);
        QVERIFY2(m_messages.front().startsWith("Cannot read \"Settings.ini\""),
                 qPrintable(m_messages.front()));
        QVERIFY2(m_messages.back().contains("Settings.ini"), qPrintable(m_messages.back()));
        QVERIFY(!main.isVisible());
        // The folder is still a folder: the failed save neither removed nor replaced it.
        QVERIFY(QFileInfo("Settings.ini").isDir());
    }

    // The file's encoding is recognised when it is read and used again when it is saved. In these
    // literals a hex escape runs on over any hex digits behind it, so the letter after one must
    // not be a digit or a to f, as with the r after \xc4.
    void legacyEncodingSurvives()
    {
        // Written by an 8-bit program: Latin-1, not UTF-8.
        const QByteArray legacy =
            QByteArray("; Kommentar \xe4\xf6\xfc\r\n\r\n[Other]\r\nName=M\xfcller\r\n\r\n"
                       "[Settings]\r\nOutputPath=\"/tmp/\xc4rger/\"\r\n");
        QVERIFY(testfiles::writeFile("Settings.ini", legacy));
        {
            TFormMain main;
            // The single byte C4 is read as the letter that UTF-8 writes as C3 84, so the field
            // shows the right character.
            QCOMPARE(main.EditOutputPath->text(), QString::fromUtf8("/tmp/\xc3\x84rger/"));
            main.SaveSettings("Settings.ini");
        }
        const QByteArray text = testfiles::content("Settings.ini");
        // Everything ahead of [Settings], the comment and the foreign section included, must come
        // back byte for byte. One byte turned into UTF-8 would already break this.
        QVERIFY2(text.startsWith(legacy.left(legacy.indexOf("[Settings]"))), text.constData());
        QVERIFY(text.contains("OutputPath=\"/tmp/\xc4rger/\"\r\n"));
        QVERIFY(!text.contains("\xef\xbf\xbd")); // no replacement characters
        // A UTF-8 file stays UTF-8.
        QVERIFY(testfiles::writeFile("Settings.ini", "[Other]\r\nName=M\xc3\xbcller\r\n"));
        // The temporary window loads the file in its constructor and saves it in the same
        // statement, with nothing changed in between.
        TFormMain().SaveSettings("Settings.ini");
        QVERIFY(testfiles::content("Settings.ini").startsWith("[Other]\r\nName=M\xc3\xbcller\r\n"));
    }

    // Three kinds of Settings.ini that cannot simply be read to the end: a fifo, whose opening for
    // reading waits for a writer, a link to a device that never runs out of zeros, and a file that
    // is too large.
    void notARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("over 1 MB") << "big";
    }
    void notARegularFile()
    {
        QFETCH(QString, kind);
        if (kind == "fifo")
            QCOMPARE(::mkfifo("Settings.ini", 0644), 0);
        else if (kind == "zero")
            QVERIFY(QFile::link("/dev/zero", "Settings.ini"));
        else
            QVERIFY(testfiles::writeFile("Settings.ini",
                                         "[Form]\r\nWidth=900\r\n" + QByteArray(IniFile::MaxFileBytes, ';')));
        // Only the large file is read for the later comparison. Reading the fifo or the device
        // here would make the test itself hang or run without end.
        const QByteArray before = kind == "big" ? testfiles::content("Settings.ini") : QByteArray();
        {
            TFormMain main; // neither hangs nor grows
            QCOMPARE(m_messages.size(), 1);
            QVERIFY2(m_messages.front().startsWith("Cannot read \"Settings.ini\": "),
                     qPrintable(m_messages.front()));
            // The large file begins with a valid Width=900, yet that is not taken: the size limit
            // refuses the file as a whole. Its 19 bytes of settings ahead of MaxFileBytes
            // semicolons put it just over the limit.
            QCOMPARE(main.size(), QSize(1264, 580)); // design values, start-up went on
            QVERIFY(main.LinkThread);
            main.show();
            QVERIFY(main.close()); // the save is refused, the window closes
        }
        QCOMPARE(m_messages.size(), 2);
        // The second message comes from the refused save. The large file must be unchanged, and
        // the fifo or the link must still lead to something that is not a regular file, so the
        // save has not put a new file in its place.
        if (kind == "big")
            QCOMPARE(testfiles::content("Settings.ini"), before); // nothing of it lost
        else
            QVERIFY(!QFileInfo(QFileInfo("Settings.ini").canonicalFilePath()).isFile());
    }

    // A save by way of a new file that is renamed over the old one needs write permission on the
    // folder. Where that is lacking, the existing file has to be written directly.
    void readOnlyFolderWritesInPlace()
    {
        // A writable Settings.ini in a folder where no new file can be made.
        QVERIFY(testfiles::writeFile("Settings.ini", "; notes\r\n[Form]\r\nWidth=900\r\n"));
        // Qt keeps one hex digit each for owner, user, group and others, and 6 is read plus write.
        // The file thus stays writable for whichever user the child process becomes.
        QVERIFY(QFile::setPermissions("Settings.ini", QFileDevice::Permissions(0x6666)));
        QVERIFY(QFile::setPermissions(".", QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                               QFileDevice::ReadOther | QFileDevice::ExeOther));
        // The file is read and changed before the fork, so the child has nothing left to do but
        // save.
        IniFile ini("Settings.ini");
        ini.writeString("Form", "Width", "1000");
        // Root is not held back by folder permissions: save as another user then.
        const pid_t child = ::fork();
        // The child leaves through _exit on each path, so it runs none of the parent's cleanup or
        // remaining tests. Its code tells what happened: 0 saved, 1 save failed, 3 could not
        // become another user, 4 the folder was still writable. The group is changed first, since
        // the right to do so goes with the user.
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            if (::open("probe", O_CREAT | O_WRONLY, 0644) >= 0)
                ::_exit(4); // the folder is not read-only to us: nothing to show
            try {
                ini.save();
            } catch (const IoError&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = -1;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The folder is made writable again before the exit status is checked. A failed check
        // returns from the test at once and would otherwise leave a folder that cannot be cleaned
        // up.
        QVERIFY(QFile::setPermissions(".", QFileDevice::Permissions(0x7700)));
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // The new width is in the file, along with the blank line before the section that any save
        // adds.
        QCOMPARE(testfiles::content("Settings.ini"), QByteArray("; notes\r\n\r\n[Form]\r\nWidth=1000\r\n"));
    }

    // Stored positions off every screen are held to it, as sizes are: the
    // windows open where they can be seen; one on the screen stays put.
    void storedPositionIsHeldToTheScreen_data()
    {
        // The column moved tells whether the position must differ from the stored one. The last
        // row guards the other side: a window that fits must not be shifted.
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        QTest::addColumn<bool>("moved");
        QTest::newRow("far right") << 3000 << 10 << true;
        QTest::newRow("far above") << 10 << -99999 << true;
        QTest::newRow("on the screen") << 40 << 30 << false;
    }
    void storedPositionIsHeldToTheScreen()
    {
        QFETCH(int, left);
        QFETCH(int, top);
        QFETCH(bool, moved);
        // Both windows use the same key names in their own sections, so one pair of lines serves
        // for the two.
        const QByteArray at =
            "Top=" + QByteArray::number(top) + "\r\nLeft=" + QByteArray::number(left) + "\r\n";
        QVERIFY(testfiles::writeFile("Settings.ini", "[Form]\r\n" + at + "[FormGraph]\r\n" + at));
        // This is the area of all screens together, so a window on a second monitor counts as
        // visible.
        const QRect room = QGuiApplication::primaryScreen()->availableVirtualGeometry();
        TFormMain main;
        TFormGraph graph([] { return QString(); });
        // The whole rectangle has to fit, not just its corner. The main window is 800 by 600, so
        // at 40,30 it reaches to 840,630 and stays put only if the screen has that much room.
        for (const QWidget* w : {static_cast<QWidget*>(&main), static_cast<QWidget*>(&graph)}) {
            QVERIFY2(
                room.contains(QRect(w->pos(), w->size())),
                qPrintable(
                    QStringLiteral("%1,%2 %3x%4").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())));
            QCOMPARE(w->pos() != QPoint(left, top), moved);
        }
    }

    void storedSizeIsHeldToTheScreen()
    {
        // The stored minimum height is as dangerous as the height itself: Qt does not make a
        // window smaller than its minimum, so 40000 there would undo the limit on the size.
        QVERIFY(testfiles::writeFile(
            "Settings.ini", "[Form]\r\nWidth=40000\r\nHeight=40000\r\n"
                            "[FormGraph]\r\nWidth=40000\r\nHeight=40000\r\nConstraints.MinHeight=40000\r\n"
                            "PanelSettings.Height=40000\r\n"));
        const QSize room = QGuiApplication::primaryScreen()->availableVirtualGeometry().size();
        TFormMain main;
        TFormGraph graph([] { return QString(); });
        QVERIFY(main.width() <= room.width() && main.height() <= room.height());
        QVERIFY(graph.width() <= room.width() && graph.height() <= room.height());
        QVERIFY(graph.minimumHeight() <= room.height());
        main.show();
        graph.show();
        // Each window writes its own section when it closes, so both have to be closed before the
        // file is looked at.
        QVERIFY(graph.close());
        QVERIFY(main.close());
        // What was applied is what is stored.
        const QByteArray text = testfiles::content("Settings.ini");
        // The file must hold the reduced sizes and no longer 40000.
        QVERIFY(text.contains("[Form]\r\nWidth=" + QByteArray::number(main.width()) +
                              "\r\nHeight=" + QByteArray::number(main.height()) + "\r\n"));
        QVERIFY(text.contains("[FormGraph]\r\nWidth=" + QByteArray::number(graph.width()) + "\r\n"));
    }

    void fillReportKeysOnlyOnceItWasOpened()
    {
        // A user who never opens the fill report finds no trace of it.
        {
            TFormMain main;
            TFormFills fills;
            // The main window knows the fill report here, yet its closing must not write the
            // [FormFills] section, because the report was never shown.
            main.setWindows(nullptr, nullptr, &fills);
            main.show();
            QVERIFY(main.close());
        }
        QVERIFY(!testfiles::content("Settings.ini").contains("FormFills"));
        // Opened and closed: its place and tolerance are kept, and come back.
        {
            TFormFills fills;
            fills.SpinEditTolerance->setValue(25);
            fills.CheckBoxScoreAll->setChecked(true);
            // Being shown is what makes the report store its keys, and it does so at its own
            // close, with no main window present.
            fills.showAndRaise();
            QVERIFY(fills.close());
        }
        QVERIFY(testfiles::content("Settings.ini").contains("[FormFills]\r\nWidth=960\r\nHeight=600\r\n"));
        // ScoreAll is written as 1, whereas the main window writes its ticked boxes as -1. Reading
        // accepts both.
        QVERIFY(testfiles::content("Settings.ini").contains("Tolerance=25\r\nScoreAll=1\r\n"));
        TFormFills again;
        QCOMPARE(again.SpinEditTolerance->value(), 25);
        // The stored values must also reach the book the report computes with, not just the
        // controls.
        QCOMPARE(again.shownBook().tolerance(), qint64(25));
        QVERIFY(again.shownBook().scoring().scoreAll);
    }

    // A product defined in the fill report: its lots are judged as the fills
    // come through the recording, the lot under way and its chart shown, an
    // alarm in the banner until acknowledged; the product kept in [Lots].
    // Limits asked to be learned in the product dialog are learned from the
    // next 100 packages, kept with the product in Settings.ini with their
    // date, and offered as kept the next time; the density only for ml.
    void controlLimitsLearnedInTheWindowAreKept()
    {
        {
            TFormMain main;
            TFormFills fills;
            // This ties the report to the main window, so that fills fed into main.Records below
            // reach the product set in the report.
            main.setWindows(nullptr, nullptr, &fills);
            // With no product to start from, the dialog opens for a new one. The density field
            // follows the unit chosen and is enabled for the second entry of the list.
            ProductDialog dialog(std::nullopt);
            QVERIFY(!dialog.SpinDensity->isEnabled());
            dialog.ComboUnit->setCurrentIndex(1);
            QVERIFY(dialog.SpinDensity->isEnabled());
            dialog.ComboUnit->setCurrentIndex(0);
            dialog.SpinNominal->setValue(500);
            QCOMPARE(dialog.ComboLimits->currentData().toString(), QString("none"));
            // Entries are chosen by the data stored with them and not by their position, so the
            // list may be reordered or translated.
            dialog.ComboLimits->setCurrentIndex(dialog.ComboLimits->findData("learn"));
            dialog.ComboRules->setCurrentIndex(dialog.ComboRules->findData(int(RuleSet::Ewma)));
            fills.setProduct(dialog.product());
            qint64 ms = 1765866506000;
            // The weights run 505, 506, 507 and over again. The first 100 fills hold 34, 33 and 33
            // of them, so their mean is 505 + (33 + 66) / 100 = 505.99, the centre expected in the
            // file. All 105 would give 506 exactly, so the last five show that learning stopped at
            // 100.
            for (int k = 0; k < 105; ++k)
                fillOne(main.Records, ms, k + 1, 505 + k % 3);
            QVERIFY(fills.product() && fills.product()->limits.known());
            QCOMPARE(fills.product()->limits.from, 100);
            QVERIFY(fills.close());
        }
        const QByteArray ini = testfiles::content("Settings.ini");
        QVERIFY2(ini.contains("RuleSet=ewma") && ini.contains("LimitsCentre=505.99") &&
                     ini.contains("LimitsFrom=100") && ini.contains("LimitsLearned="),
                 QByteArray(ini).replace('\r', ' ').replace('\n', '|').constData());
        TFormFills again;
        ProductDialog dialog(again.product());
        // With learned limits stored, the dialog now offers to keep them, where a new product
        // started at "none".
        QCOMPARE(dialog.ComboLimits->currentData().toString(), QString("keep"));
        QVERIFY(dialog.product()->limits.known());
        QCOMPARE(dialog.product()->rules, RuleSet::Ewma);
    }

    // Follows a product through a working day in the report: set, filled against, alarmed and
    // acknowledged, cleared from view, moved to a new lot by hand, and read back from the file.
    void lotsInTheFillReport()
    {
        {
            TFormMain main;
            TFormFills fills;
            main.setWindows(nullptr, nullptr, &fills);
            // isVisibleTo asks whether the panel would be seen if the report were shown. The
            // report is still hidden here, so isVisible would be false in any case and prove
            // nothing.
            QVERIFY(!fills.PanelLot->isVisibleTo(&fills));
            QVERIFY(!fills.ButtonNewLot->isEnabled());
            QVERIFY(!main.Records.lots());
            Product oil;
            oil.name = QStringLiteral("Oil");
            oil.nominal = 500;
            oil.rule = Product::LotRule::Count;
            oil.lotSize = 30;
            fills.setProduct(oil);
            // Setting the product in the report starts the lot keeping in the main window's
            // recording, which had none before.
            QVERIFY(main.Records.lots());
            QVERIFY(fills.ButtonNewLot->isEnabled());
            // A line going out of adjustment: each fill half a gram lighter.
            qint64 ms = 1765866506000;
            // k / 2 is a whole-number division, so the weights go 506, 506, 505, 505 down to 482
            // for the last fill. With 30 packages to a lot, 50 fills close one lot and leave 20 in
            // the next.
            for (int k = 0; k < 50; ++k)
                fillOne(main.Records, ms, k + 1, 506 - k / 2);
            fills.showAndRaise();
            QVERIFY(fills.PanelLot->isVisibleTo(&fills));
            const QString text = fills.MemoLot->toPlainText();
            QVERIFY2(text.contains("Lot under way: 20 packages") &&
                         text.contains("Closed lots, newest first:") && text.contains("Target advice: "),
                     qPrintable(text));
            QVERIFY2(fills.PanelAlarm->isVisibleTo(&fills) && fills.LabelAlarm->text().startsWith("ALARM: "),
                     qPrintable(fills.LabelAlarm->text()));
            // Saves a picture of the report if the environment variable names a file for it. The
            // checks do not depend on it, and the size is set again further down.
            if (const QByteArray shot = qgetenv("AMBREL_LOT_REPORT_SHOT"); !shot.isEmpty()) {
                fills.resize(TFormFills::DefaultWidth, 760);
                QTest::qWait(300);
                fills.grab().save(QString::fromLocal8Bit(shot));
            }
            QTest::mouseClick(fills.ButtonAcknowledge, Qt::LeftButton);
            QVERIFY(!fills.PanelAlarm->isVisibleTo(&fills));
            // At the first-opening size the panes read without scrolling sideways.
            fills.resize(TFormFills::DefaultWidth, TFormFills::DefaultHeight);
            // The layout settles while events are handled, so this check is repeated until it
            // holds. The one after it can then look just once.
            QTRY_VERIFY(fills.MemoLot->horizontalScrollBar()->maximum() == 0);
            QCOMPARE(fills.MemoStatistics->horizontalScrollBar()->maximum(), 0);
            QVERIFY2(fills.MemoStatistics->toPlainText().startsWith(
                         "50 fills: 50 reached limit; 0 of them manual."),
                     qPrintable(fills.MemoStatistics->toPlainText()));
            // Clear asks first; kept, nothing goes; cleared, the lot still counts its packages.
            QStringList asked;
            // The number stands for the answer given to the question: 1 keeps the fills and 0
            // clears them.
            int answer = 1;
            setQuestionSink([&](const QString& text, const QStringList&) {
                asked << text;
                return answer;
            });
            // The sink refers to the local variables asked and answer. The guard is declared after
            // them and so runs before they are gone, also when a failed check leaves the test
            // early.
            auto unsetQuestions = qScopeGuard([] { setQuestionSink({}); });
            QTest::mouseClick(fills.ButtonClear, Qt::LeftButton);
            QCOMPARE(asked,
                     QStringList{
                         "Clear the 50 fills shown from this window? The lot under way keeps its packages."});
            QCOMPARE(fills.TableFills->model()->rowCount(), 50);
            answer = 0;
            QTest::mouseClick(fills.ButtonClear, Qt::LeftButton);
            fills.showAndRaise();
            QCOMPARE(fills.TableFills->model()->rowCount(), 0);
            QCOMPARE(fills.MemoStatistics->toPlainText(), QStringLiteral("No fills yet."));
            // Clearing empties the table and the statistics, but the lot under way still counts
            // its 20 packages, as the question promised.
            QVERIFY(fills.MemoLot->toPlainText().contains("Lot under way: 20 packages"));
            QTest::mouseClick(fills.ButtonClear, Qt::LeftButton); // nothing shown: nothing to ask
            // Still two questions after three clicks on Clear, because the last click found the
            // table empty.
            QCOMPARE(asked.size(), 2);
            // The operator's new lot closes the one under way.
            QTest::mouseClick(fills.ButtonNewLot, Qt::LeftButton);
            fills.showAndRaise(); // brought up to date
            QVERIFY(fills.MemoLot->toPlainText().contains("No lot under way"));
            // The lot is closed short of its 30 packages, and the report says that the operator
            // did it.
            QVERIFY(fills.MemoLot->toPlainText().contains("closed by operator: 20 packages"));
            // The first fill after that opens the next lot, which starts again at one package.
            fillOne(main.Records, ms, 51, 500);
            fills.showAndRaise();
            QVERIFY2(fills.MemoLot->toPlainText().contains("Lot under way: 1 package, "),
                     qPrintable(fills.MemoLot->toPlainText()));
            QVERIFY(fills.close());
        }
        QVERIFY2(
            testfiles::content("Settings.ini").contains("[Lots]\r\nProduct=Oil\r\nNominal=500\r\nUnit=g\r\n"),
            testfiles::content("Settings.ini").constData());
        TFormFills again;
        // The product outlives both windows, since a new report takes it from [Lots] in its
        // constructor.
        QVERIFY(again.product() && again.product()->nominal == 500 && again.product()->lotSize == 30);
    }

    // Saves three times to show when the [Link] section appears: not while the box was never
    // ticked, then with -1, and after unticking with 0.
    void reconnectKeptOnlyOnceTicked()
    {
        {
            TFormMain main;
            QVERIFY(!main.CheckBoxReconnect->isChecked());
            main.SaveSettings("Settings.ini");
        }
        QVERIFY(!testfiles::content("Settings.ini").contains("[Link]"));
        const QByteArray untouched = testfiles::content("Settings.ini");
        {
            TFormMain main;
            main.CheckBoxReconnect->setChecked(true);
            main.SaveSettings("Settings.ini");
        }
        // The file must begin with exactly the bytes saved before. Ticking the box adds a section
        // at the end and disturbs nothing ahead of it.
        QVERIFY(testfiles::content("Settings.ini").startsWith(untouched + "\r\n[Link]\r\nReconnect=-1\r\n"));
        {
            TFormMain main;
            QVERIFY(main.CheckBoxReconnect->isChecked());
            main.CheckBoxReconnect->setChecked(false);
            main.SaveSettings("Settings.ini");
        }
        // Once the key is in the file, unticking writes 0 and does not remove it.
        QVERIFY(testfiles::content("Settings.ini").endsWith("[Link]\r\nReconnect=0\r\n"));
    }

    void closingTheMainWindowLeavesTheGraphKeys()
    {
        // With the graph window shown, only the main window's sections are written.
        QVERIFY(testfiles::writeFile("Settings.ini", "[FormGraph]\r\nSpinEditMaxXValues=77\r\n"));
        TFormMain main;
        TFormGraph graph([] { return QString(); });
        main.setWindows(&graph, nullptr);
        // This change is made in the window but not saved by it. If the main window wrote the
        // graph's section too, 5 would replace the 77 in the file.
        graph.SpinEditMaxXValues->setValue(5);
        main.show();
        graph.show();
        // Closed from inside the running event loop, as the user does.
        QTimer::singleShot(0, &main, [&] { main.close(); });
        // Ends the event loop with 1 if closing the main window does not end it, so the test fails
        // after five seconds and does not hang. The 0 expected below also requires that the graph
        // window, still open, does not keep the program running.
        QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
        const QByteArray text = testfiles::content("Settings.ini");
        QVERIFY(text.contains("[Form]\r\n"));
        QVERIFY2(text.startsWith("[FormGraph]\r\nSpinEditMaxXValues=77\r\n\r\n[Form]"), text.constData());
    }

    // The graph window writes its section itself when closed, with no main window involved. It is
    // shown and closed twice with different values, because a save at the first close alone would
    // leave 5000 in the file.
    void graphSavesOnEveryClose()
    {
        TFormGraph graph([] { return QString(); });
        graph.SpinEditMaxXValues->setValue(5000);
        graph.show();
        graph.close();
        QVERIFY(testfiles::content("Settings.ini").contains("[FormGraph]\r\nWidth=800\r\nHeight=600\r\n"));
        QVERIFY(testfiles::content("Settings.ini").contains("SpinEditMaxXValues=5000\r\n"));
        graph.SpinEditMaxXValues->setValue(7);
        graph.show();
        graph.close();
        QVERIFY(testfiles::content("Settings.ini").contains("SpinEditMaxXValues=7\r\n"));
        QVERIFY(testfiles::content("Settings.ini")
                    .contains("SettingsCaption=\"Hide "
                              "settings\"\r\nConstraints.MinHeight=0\r\nPanelSettings.Height=0\r\n"));
    }

    // Checks the text of the window, the target of each link and the Escape key. The links are
    // recorded and not opened.
    void aboutWindow()
    {
        QStringList opened;
        // The opener is a static hook shared by the whole program, and this one refers to a local
        // list. It is therefore set back to nullptr once the clicks are done.
        TOpenLink::opener = [&](const QUrl& u) { opened << u.toString(); };
        TFormAbout about;
        const QString memo = about.MemoInfo->toPlainText();
        // Showing the window a second time must not append its text again.
        about.show();
        about.hide();
        about.show();
        QCOMPARE(about.MemoInfo->toPlainText(), memo);
        const QStringList lines = memo.split('\n');
        // The lines have fixed places: 0 to 2 the introduction with two links, 3 the rule, 4 the
        // heading for the thanks, and 5 to 10 six entries with a link each.
        QCOMPARE(lines.size(), 11);
        QCOMPARE(lines[0], QStringLiteral("A data logger & computer pilot utility for Ambrel"));
        QCOMPARE(lines[1], QStringLiteral("For more informations visit : "));
        QCOMPARE(lines[3], QString(47, '-'));
        QCOMPARE(lines[4], QStringLiteral("Special thanks to : "));
        for (int i = 5; i < 11; ++i)
            QVERIFY(lines[i].contains(" -> http"));
        QVERIFY(about.MemoInfo->isReadOnly());

        // The order of these clicks fixes the indexes used below: 0 and 1 are the logos, 2 the
        // product page, 3 and 4 that page with a query added.
        QTest::mouseClick(about.ImageQuorvelLogo, Qt::LeftButton);
        QTest::mouseClick(about.ImageBrannikLogo, Qt::LeftButton);
        QTest::mouseClick(about.BitBtnOfficialPage, Qt::LeftButton);
        QTest::mouseClick(about.BitBtnDocumentation, Qt::LeftButton);
        QTest::mouseClick(about.BitBtnDownloadLatestVersion, Qt::LeftButton);
        QCOMPARE(opened.size(), 5);
        // A set drops duplicates, so a size of 5 means that no two controls lead to the same
        // address.
        QCOMPARE(QSet<QString>(opened.begin(), opened.end()).size(), 5);
        QCOMPARE(opened[2], QString::fromLatin1(Links::ProductPage));
        QCOMPARE(opened[3], opened[2] + "?page=Documentation");
        QCOMPARE(opened[4], opened[2] + "?page=Download");
        QCOMPARE(about.ImageQuorvelLogo->toolTip(), opened[0]);
        QCOMPARE(lines[2], opened[0] + " / " + opened[1]);
        TOpenLink::opener = nullptr;
        // Escape closes it, from the text or from a button.
        for (QWidget* focus :
             {static_cast<QWidget*>(about.MemoInfo), static_cast<QWidget*>(about.BitBtnDocumentation)}) {
            // The window is shown again for each focus widget, since Escape has just hidden it.
            // The key goes to the child and has to take effect from there, even from the read-only
            // text.
            about.show();
            QVERIFY(about.isVisible());
            QTest::keyClick(focus, Qt::Key_Escape);
            QVERIFY(!about.isVisible());
        }
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"

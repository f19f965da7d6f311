/*
 * Checks the settings from the INI text up to the windows that use them. The first tests parse,
 * convert and serialize text in memory; the later ones build real windows, which read Settings.ini
 * from the current folder in their constructors, so a test writes the file before it creates a
 * window. Closing a window or calling SaveSettings() writes the file back, and the tests then
 * compare its bytes or load it into a second window. Messages shown on errors are collected in
 * m_messages, and init() calls freshStart() before each test.
 */
#include "settings/IniFile.h"
#include "ui/Messages.h"
#include "ui/OpenLink.h"
#include "ui/UnitAbout.h"
#include "ui/UnitGraph.h"
#include "ui/UnitMain.h"

#include "WindowTestFixture.h"

#include <QtTest>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

using namespace ambrel;

namespace {
// No text mode here or in readFile(), so "\r\n" goes to the file and comes back byte for byte.
void writeFile(const QString& name, const QByteArray& content)
{
    QFile f(name);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}
QByteArray readFile(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// QObject has to stay the first base class, as moc requires; the fixture adds m_messages and
// freshStart().
class TestSettings : public QObject, WindowTestFixture {
    Q_OBJECT

private slots:
    void initTestCase() { recordMessages(); }
    void init()
    {
        freshStart();
    }

    void iniKeepsWhatItDoesNotOwn()
    {
        IniFile ini;
        // The input mixes "\r\n" with "\n", pads a key and its value with blanks, has a line
        // without "=" and ends without a line end. The serialized text below shows how each of
        // these is evened out.
        ini.parse("; leading comment\r\n"
                  "[Other]\r\n"
                  "  Keep = me  \r\n"
                  "; inside\r\n"
                  "novalue\r\n"
                  "\r\n"
                  "[form]\r\n"
                  "WIDTH=900\r\n"
                  "Quoted='single'\n"
                  "Eq=a=b");  // no final line end
        // Sections and keys are found whatever their case: "FORM" and "width" reach "[form]" and
        // "WIDTH".
        QCOMPARE(ini.readString("FORM", "width", "x"), QStringLiteral("900"));
        // A line is split at its first "=", so the rest of "Eq=a=b" belongs to the value.
        QCOMPARE(ini.readString("Form", "Eq", "x"), QStringLiteral("a=b"));
        QCOMPARE(ini.readString("Other", "keep", "x"), QStringLiteral("me"));
        // A key without "=" exists with an empty value, so the default "x" is not used; the
        // default is for what is missing, as in the next check.
        QCOMPARE(ini.readString("Other", "novalue", "x"), QString());
        QCOMPARE(ini.readString("Missing", "k", "dflt"), QStringLiteral("dflt"));
        // An existing key keeps its place and spelling (WIDTH), a new key goes to the end of its
        // section, and a new section goes to the end of the file.
        ini.writeString("Form", "Width", "1000");
        ini.writeString("Form", "Height", "700");
        ini.writeString("New", "K", "v");
        // Comments and foreign entries stay in order. Each section gets one blank line before it,
        // each line ends in "\r\n", and "novalue" gains its "=".
        QCOMPARE(ini.serialize(),
                 QByteArray("; leading comment\r\n"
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
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");  // 1 true, 0 false, -1 error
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
                // If nothing is thrown, QFAIL ends the test here; otherwise the message has to
                // quote the text that was refused.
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
        // Quotes go only as a matching pair. A single quote character, or a pair of two different
        // ones, stays as it is.
        QCOMPARE(stripQuotes("\"a\""), QStringLiteral("a"));
        QCOMPARE(stripQuotes("'a'"), QStringLiteral("a"));
        QCOMPARE(stripQuotes("\"\""), QString());
        QCOMPARE(stripQuotes("\""), QStringLiteral("\""));
        QCOMPARE(stripQuotes("'a\""), QStringLiteral("'a\""));
        QCOMPARE(settingToInt("-5"), -5);
        IniFile ini;
        ini.parse("[S]\r\nQ='12'\r\nB=\"TRUE\"\r\n");
        // The numeric and boolean readers take their default as text and strip quotes before
        // converting, so '12' gives 12.
        QCOMPARE(ini.readInt("s", "q", "0"), 12);
        QVERIFY(ini.readBool("S", "B", "false"));
        // The default goes through the same stripping as a value from the file.
        QCOMPARE(ini.readText("S", "Missing", "\"dflt\""), QStringLiteral("dflt"));
        try {
            settingToInt("12px");
            QFAIL("converted");
        } catch (const SettingsError& e) {
            QCOMPARE(e.message(), QStringLiteral("\"12px\" is an invalid integer"));
        }
    }

    void firstStartDefaults()
    {
        TFormMain main;
        // The graph window holds a function that refers to main. Declared after main, it is
        // destroyed first.
        TFormGraph graph([&] { return main.EditOutputPath->text(); });
        QCOMPARE(main.size(), QSize(800, 600));
        QCOMPARE(main.pos(), QPoint(0, 0));
        QCOMPARE(main.PanelTopRight->maximumWidth(), 34);
        QCOMPARE(main.BitBtnToggleSettings->text(), QStringLiteral(">>"));
        QVERIFY(main.GroupBoxSettings->isHidden());
        QCOMPARE(main.EditPort->text(), QString());
        QCOMPARE(main.SpinEditFontSize->value(), 8);
        QVERIFY(main.CheckBoxShowDetails->isChecked());
        QVERIFY(main.CheckBoxEnableLogging->isChecked());
        QVERIFY(main.CheckBoxEnableGraph->isChecked());
        QCOMPARE(main.SpinEditSaveEveryXEntries->value(), 1);
        QCOMPARE(main.EditOutputPath->text(), QDir::currentPath() + "/");
        QCOMPARE(graph.size(), QSize(800, 600));
        QCOMPARE(graph.minimumHeight(), 0);
        QCOMPARE(graph.PanelSettings->maximumHeight(), 0);
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Hide settings"));
        QCOMPARE(graph.SpinEditMaxXValues->value(), 100);
        QVERIFY(m_messages.isEmpty());
    }

    void saveThenLoad()
    {
        // A comment and a section the program knows nothing of, which have to survive the save.
        writeFile("Settings.ini", "; operator notes\r\n[Custom]\r\nA=1\r\n");
        {
            // The inner scope destroys this window before the file is read and the second window
            // is built, so nothing but the file carries the values over.
            TFormMain main;
            main.EditPort->setText("/dev/ttyUSB0");
            main.CheckBoxEnableGraph->setChecked(false);
            main.SpinEditSaveEveryXEntries->setValue(250);
            main.BitBtnToggleSettingsClick();  // ">>" -> "<<"
            main.SaveSettings("Settings.ini");
        }
        const QByteArray text = readFile("Settings.ini");
        // The foreign lines come first and unchanged; the program's own sections are added behind
        // them.
        QVERIFY(text.startsWith("; operator notes\r\n\r\n[Custom]\r\nA=1\r\n\r\n[Form]\r\nWidth=800\r\n"));
        // Checked boxes are written as -1 and cleared ones as 0, which settingToBool() reads back
        // as true and false. The caption and the output path are quoted, the port is not.
        QVERIFY(text.contains("SettingsCaption=\"<<\"\r\nSettingsWidth=34\r\n\r\n[Settings]\r\n"
                              "InterfacePort=/dev/ttyUSB0\r\nFontSize=8\r\nShowDetails=-1\r\n"
                              "EnableLogging=-1\r\nEnableGraph=0\r\nOutputPath=\""));
        // The path itself is left out of the comparison because it depends on the current folder.
        // The count from SpinEditSaveEveryXEntries is stored under the key SaveEveryXMs, so a
        // rename of either must keep that link.
        QVERIFY(text.endsWith("\"\r\nSaveEveryXMs=250\r\n"));

        TFormMain again;
        QCOMPARE(again.EditPort->text(), QStringLiteral("/dev/ttyUSB0"));
        QVERIFY(!again.CheckBoxEnableGraph->isChecked());
        QCOMPARE(again.SpinEditSaveEveryXEntries->value(), 250);
        QCOMPARE(again.BitBtnToggleSettings->text(), QStringLiteral("<<"));
        // Disabled by the loaded states: graph off, logging on.
        QVERIFY(again.EditOutputPath->isEnabled());
    }

    void limitsAndOddValues()
    {
        // Each number lies outside its range and is brought to the nearest limit instead of being
        // refused: width 100 becomes 770, height 100 becomes 430, font size 150 becomes 99 and
        // SpinEditMaxXValues 0 becomes 1. The lower-case names are found as well.
        writeFile("Settings.ini", "[form]\r\nwidth=100\r\nheight=100\r\nSettingsWidth=900\r\n"
                                  "SettingsCaption='odd'\r\n"
                                  "[settings]\r\nFontSize=150\r\nOutputPath=\"\"\r\nEnableLogging=0\r\n"
                                  "EnableGraph=0\r\n"
                                  "[FormGraph]\r\nHeight=100\r\nSpinEditMaxXValues=0\r\n");
        TFormMain main;
        TFormGraph graph([] { return QString(); });
        QCOMPARE(main.size(), QSize(770, 430));
        QCOMPARE(main.PanelTopRight->maximumWidth(), 750);
        QCOMPARE(main.BitBtnToggleSettings->text(), QStringLiteral("odd"));
        QCOMPARE(main.SpinEditFontSize->value(), 99);
        // An empty path in the file counts as none, so the current folder is used as on a first
        // start.
        QCOMPARE(main.EditOutputPath->text(), QDir::currentPath() + "/");
        QVERIFY(!main.EditOutputPath->isEnabled());
        QVERIFY(!main.LabelOutputPath->isEnabled());
        QCOMPARE(graph.height(), 278);
        QCOMPARE(graph.SpinEditMaxXValues->value(), 1);
        // A caption other than ">>" counts as collapsed: the next click expands.
        main.BitBtnToggleSettingsClick();
        // The width was already 750 before the click, so the group box is the check that tells
        // whether the panel was opened.
        QCOMPARE(main.PanelTopRight->maximumWidth(), 750);
        QVERIFY(!main.GroupBoxSettings->isHidden());
    }

    void conversionErrorStopsLoading()
    {
        // The order matters: width, port and font size are applied before ShowDetails fails, and
        // EnableLogging behind it is never read, so its 0 has no effect.
        writeFile("Settings.ini", "[Form]\r\nWidth=900\r\n[Settings]\r\nInterfacePort=COM3\r\n"
                                  "FontSize=30\r\nShowDetails=yes\r\nEnableLogging=0\r\n");
        TFormMain main;
        QCOMPARE(m_messages, QStringList{"\"yes\" is not a valid boolean."});
        QCOMPARE(main.width(), 900);
        QCOMPARE(main.EditPort->text(), QStringLiteral("COM3"));
        QCOMPARE(main.SpinEditFontSize->value(), 30);
        // Without a file this box is checked, see firstStartDefaults(). The default used for a
        // missing key therefore differs from the state the box is created in, and an error leaves
        // the latter.
        QVERIFY(!main.CheckBoxShowDetails->isChecked());  // design value
        QVERIFY(main.CheckBoxEnableLogging->isChecked());  // not reached
        // The remaining creation steps still ran.
        QVERIFY(main.LinkThread);
        QVERIFY(!main.EditOutputPath->text().isEmpty());
    }

    void failedSaveStillCloses()
    {
        // A folder in the way of the file makes every save fail.
        QVERIFY(QDir().mkdir("Settings.ini"));
        TFormMain main;
        main.show();
        QVERIFY(main.close());
        // The one message covers creation and closing together.
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.front().contains("Settings.ini"), qPrintable(m_messages.front()));
        QVERIFY(!main.isVisible());
    }

    void graphSavesOnEveryClose()
    {
        TFormGraph graph([] { return QString(); });
        graph.SpinEditMaxXValues->setValue(5000);
        graph.show();
        graph.close();
        QVERIFY(readFile("Settings.ini").contains("[FormGraph]\r\nWidth=800\r\nHeight=600\r\n"));
        QVERIFY(readFile("Settings.ini").contains("SpinEditMaxXValues=5000\r\n"));
        // The same window is shown and closed again, so a save done just once per window would
        // leave 5000 in the file.
        graph.SpinEditMaxXValues->setValue(7);
        graph.show();
        graph.close();
        QVERIFY(readFile("Settings.ini").contains("SpinEditMaxXValues=7\r\n"));
        QVERIFY(readFile("Settings.ini").contains("SettingsCaption=\"Hide settings\"\r\nConstraints.MinHeight=0\r\nPanelSettings.Height=0\r\n"));
    }

    void aboutWindow()
    {
        QStringList opened;
        // The function refers to the local list, so opener is set back to nullptr at the end of
        // the test.
        TOpenLink::opener = [&](const QUrl& u) { opened << u.toString(); };
        TFormAbout about;
        const QString memo = about.MemoInfo->toPlainText();
        // Shown twice, because text added on each show would make the memo grow.
        about.show();
        about.hide();
        about.show();
        QCOMPARE(about.MemoInfo->toPlainText(), memo);
        const QStringList lines = memo.split('\n');
        QCOMPARE(lines.size(), 11);
        QCOMPARE(lines[0], QStringLiteral("A data logger & computer pilot utility for Ambrel"));
        QCOMPARE(lines[1], QStringLiteral("For more informations visit : "));
        QCOMPARE(lines[3], QString(47, '-'));
        QCOMPARE(lines[4], QStringLiteral("Special thanks to : "));
        for (int i = 5; i < 11; ++i)
            QVERIFY(lines[i].contains(" -> http"));
        QVERIFY(about.MemoInfo->isReadOnly());

        // The order of the clicks fixes the indexes into opened that are used below.
        QTest::mouseClick(about.ImageQuorvelLogo, Qt::LeftButton);
        QTest::mouseClick(about.ImageBrannikLogo, Qt::LeftButton);
        QTest::mouseClick(about.BitBtnOfficialPage, Qt::LeftButton);
        QTest::mouseClick(about.BitBtnDocumentation, Qt::LeftButton);
        QTest::mouseClick(about.BitBtnDownloadLatestVersion, Qt::LeftButton);
        QCOMPARE(opened.size(), 5);
        // A set drops duplicates, so five entries mean that no two controls open the same address.
        QCOMPARE(QSet<QString>(opened.begin(), opened.end()).size(), 5);
        QCOMPARE(opened[2], QString::fromLatin1(Links::ProductPage));
        QCOMPARE(opened[3], opened[2] + "?page=Documentation");
        QCOMPARE(opened[4], opened[2] + "?page=Download");
        QCOMPARE(about.ImageQuorvelLogo->toolTip(), opened[0]);
        QCOMPARE(lines[2], opened[0] + " / " + opened[1]);
        TOpenLink::opener = nullptr;
    }
};

// The windows need a full QApplication, which this macro sets up for a program built with Qt
// Widgets.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"

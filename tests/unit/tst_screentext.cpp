/*
 * Runs Qt Test checks on the functions that turn a DeviceStatus and a key name into display text,
 * panel colour and button states. The larger tests are table-driven: a slot ending in _data
 * supplies rows, and its partner fetches one row at a time, fills a DeviceStatus and compares the
 * result. Most tests start from the shared status() helper, so expected strings depend on its
 * default weights. The notice test is the one that chains calls, feeding the pendingNotice of one
 * screen into the next.
 */
#include "frame/DeviceKeys.h"
#include "screen/ScreenText.h"

#include <QtTest>

using namespace ambrel;

// Lets the enum travel through the test table as a column type. The macro belongs at global scope,
// which is why the name is fully qualified despite the using directive above.
Q_DECLARE_METATYPE(ambrel::PanelColour)

namespace {
// The defaults are chosen to give round results: 1500 gross less 300 tare is 1200 net, which is
// 60% of the 2000 limit. Changing a default breaks the literal strings in many rows. Fields not
// set here keep whatever DeviceStatus initialises them to.
DeviceStatus status(int menu, int step, int weight = 1500, int tare = 300, int limit = 2000)
{
    DeviceStatus s;
    s.MenuItem = menu;
    s.StepCode = step;
    s.Weight = weight;
    s.Tare = tare;
    s.WeightLimit = limit;
    return s;
}
} // namespace

// Qt Test finds the private slots through the meta-object, so a test must stay in this section to
// run. Because the Q_OBJECT class is declared in a .cpp file, the generated .moc has to be
// included at the end.
class TestScreenText : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the key, the state fields and the expected text and colour. Unchanged means
    // the screen asks for no colour change, which is different from Default. The colour and both
    // lines are always compared, so a blank expected string is a real requirement.
    void views_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("menu");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("fill");
        QTest::addColumn<bool>("autoFill");
        QTest::addColumn<bool>("aborted");
        QTest::addColumn<QString>("line1");
        QTest::addColumn<QString>("line2");
        QTest::addColumn<PanelColour>("colour");
        using C = PanelColour;
        // "Start"
        QTest::newRow("started") << "Start" << 1 << 0 << 0 << 0 << false << false << ">STARTED"
                                 << "1500/1200tar gr" << C::Red;
        QTest::newRow("stopped") << "Start" << 0 << 0 << 0 << 0 << false << false << ">Stopped"
                                 << "1500/1200tar gr" << C::Default;
        // Differs from the previous row only in the aborted flag, which changes the first line but
        // not the colour.
        QTest::newRow("aborted") << "Start" << 0 << 0 << 0 << 0 << false << true << ">Aborted"
                                 << "1500/1200tar gr" << C::Default;
        // A start state other than 0 or 1 blanks the first line and leaves the colour alone, yet
        // the weight line is still shown.
        QTest::newRow("start state 2") << "Start" << 2 << 0 << 0 << 0 << false << false << ""
                                       << "1500/1200tar gr" << C::Unchanged;
        // "Menu"
        QTest::newRow("menu 0") << "Menu" << 0 << 0 << 5 << 0 << false << false << ">Stopped"
                                << "" << C::Unchanged;
        QTest::newRow("menu 1") << "Menu" << 0 << 1 << 0 << 0 << false << false << ">AUTOFILL"
                                << "Cur. limit 2000gr" << C::Unchanged;
        QTest::newRow("menu 2") << "Menu" << 0 << 2 << 0 << 0 << false << false << ">Weight"
                                << "1500/1200tar gr" << C::Unchanged;
        QTest::newRow("menu 3") << "Menu" << 0 << 3 << 0 << 0 << false << false << ">Tare / Untare"
                                << "Cur. tare 300gr" << C::Unchanged;
        QTest::newRow("menu 4") << "Menu" << 0 << 4 << 0 << 0 << false << false << ">Change -1000gr"
                                << "Cur. limit 2000gr" << C::Unchanged;
        QTest::newRow("menu 11") << "Menu" << 0 << 11 << 0 << 0 << false << false << ">Change +1gr"
                                 << "Cur. limit 2000gr" << C::Unchanged;
        QTest::newRow("menu 13") << "Menu" << 0 << 13 << 0 << 0 << false << false << ">Load saved lim."
                                 << "Load 1800gr [3]?" << C::Unchanged;
        QTest::newRow("menu 14") << "Menu" << 0 << 14 << 0 << 0 << false << false << ">RESET memory"
                                 << "Cur. limit 2000gr" << C::Unchanged;
        QTest::newRow("menu 15") << "Menu" << 0 << 15 << 0 << 0 << false << false << ">Calibrate scale"
                                 << "" << C::Unchanged;
        // Items just outside the table, here 16 and below it -1, give two blank lines rather than
        // the "Not allowed" text used for an unknown key.
        QTest::newRow("menu 16") << "Menu" << 0 << 16 << 0 << 0 << false << false << ""
                                 << "" << C::Unchanged;
        QTest::newRow("menu -1") << "Menu" << 0 << -1 << 0 << 0 << false << false << ""
                                 << "" << C::Unchanged;
        // "SetShort"
        QTest::newRow("set 0/1") << "SetShort" << 0 << 0 << 1 << 0 << false << false << ">Stopped"
                                 << "Not allowed" << C::Unchanged;
        // The percentage is taken from the net weight: (1500 - 300) * 100 / 2000 = 60. The
        // bracketed 1200 is that same net value.
        QTest::newRow("autofill") << "SetShort" << 0 << 1 << 2 << 2 << true << false << ">AUTOFILL [60%]"
                                  << "1500 [1200] tar / 2000 gr" << C::Red;
        // While AutoFill is set, item 1 ignores the step: 9 gives the same screen as 2 in the row
        // above.
        QTest::newRow("autofill any step")
            << "SetShort" << 0 << 1 << 9 << 2 << true << false << ">AUTOFILL [60%]"
            << "1500 [1200] tar / 2000 gr" << C::Red;
        // AutoFill is already false here, so FillStatus 4 is what keeps the fill text on screen,
        // adds "Finished" and returns the colour to Default.
        QTest::newRow("autofill finished")
            << "SetShort" << 0 << 1 << 7 << 4 << false << false << ">AUTOFILL [60%]"
            << "1500 [1200] tar / 2000 gr Finished" << C::Default;
        // Step 28 replaces the fill text but not the fill colour, so the panel is still Red. The
        // later row with item 7 shows the same text with the colour Unchanged.
        QTest::newRow("autofill step 28") << "SetShort" << 0 << 1 << 28 << 2 << true << false << "Not allowed"
                                          << "" << C::Red;
        // With neither AutoFill nor the finished status, item 1 has nothing to show.
        QTest::newRow("item 1 idle") << "SetShort" << 0 << 1 << 5 << 0 << false << false << ""
                                     << "" << C::Unchanged;
        QTest::newRow("weight item") << "SetShort" << 0 << 2 << 3 << 0 << false << false << ""
                                     << "" << C::Unchanged;
        QTest::newRow("tare") << "SetShort" << 0 << 3 << 4 << 0 << false << false << ">Tare / Untare"
                              << "Cur. tare 300gr" << C::Unchanged;
        QTest::newRow("change -100") << "SetShort" << 0 << 5 << 6 << 0 << false << false << ">Change -100gr"
                                     << "Cur. limit 2000gr" << C::Unchanged;
        // The short-press table is matched on item and step together. Item 5 pairs with step 6 in
        // the row above, so step 7 finds nothing.
        QTest::newRow("change wrong step") << "SetShort" << 0 << 5 << 7 << 0 << false << false << ""
                                           << "" << C::Unchanged;
        // Saving offers the current limit, 2000, while the load question in the next row offers
        // the stored one, 1800.
        QTest::newRow("save ask") << "SetShort" << 0 << 12 << 14 << 0 << false << false << ">Save cur. lim."
                                  << "Save 2000gr [3]?" << C::Unchanged;
        QTest::newRow("load ask") << "SetShort" << 0 << 13 << 16 << 0 << false << false << ">Load saved lim."
                                  << "Load 1800gr [3]?" << C::Unchanged;
        QTest::newRow("reset ask") << "SetShort" << 0 << 14 << 18 << 0 << false << false << ">Reset memory"
                                   << "Hold SET confirm" << C::Unchanged;
        // Of the calibration prompts, the two with a ten second countdown, steps 19 and 24, turn
        // the panel Red; the other short-press steps return it to Default.
        QTest::newRow("cal 19") << "SetShort" << 0 << 15 << 19 << 0 << false << false << "Step1/4 Unload"
                                << "scale now (10s)" << C::Red;
        QTest::newRow("cal 20") << "SetShort" << 0 << 15 << 20 << 0 << false << false << "Step1/4 RAW DATA"
                                << "11/12" << C::Default;
        QTest::newRow("cal 21") << "SetShort" << 0 << 15 << 21 << 0 << false << false << "Step2/4 Set"
                                << "weight 5000gr ?" << C::Default;
        QTest::newRow("cal 23") << "SetShort" << 0 << 15 << 23 << 0 << false << false << "Step2/4 Set"
                                << "weight 5000gr ?" << C::Default;
        // Step 22 has text only under "SetLong"; the "cal selected" row covers that side.
        QTest::newRow("cal 22 no row") << "SetShort" << 0 << 15 << 22 << 0 << false << false << ""
                                       << "" << C::Unchanged;
        QTest::newRow("cal 24") << "SetShort" << 0 << 15 << 24 << 0 << false << false << "Step3/4 Place"
                                << "5000gr now(10s)" << C::Red;
        QTest::newRow("cal 25") << "SetShort" << 0 << 15 << 25 << 0 << false << false << "Step3/4 RAW DATA"
                                << "13/14" << C::Default;
        QTest::newRow("cal 26") << "SetShort" << 0 << 15 << 26 << 0 << false << false << "Step4/4 Hold Set"
                                << "to save" << C::Default;
        QTest::newRow("step 28 elsewhere")
            << "SetShort" << 0 << 7 << 28 << 0 << false << false << "Not allowed"
            << "" << C::Unchanged;
        // "SetLong"
        QTest::newRow("saved") << "SetLong" << 0 << 12 << 13 << 0 << false << false << ">Save cur. lim."
                               << "Saved 2000gr [3]" << C::Unchanged;
        // After loading, the text prints the current WeightLimit, 2000, and not SavedLimit, which
        // is 1800 in this test.
        QTest::newRow("loaded") << "SetLong" << 0 << 13 << 15 << 0 << false << false << ">Load saved lim."
                                << "Loaded 2000gr [3]" << C::Unchanged;
        QTest::newRow("reset done") << "SetLong" << 0 << 14 << 17 << 0 << false << false << ">Reset memory"
                                    << "Done !" << C::Unchanged;
        QTest::newRow("cal selected")
            << "SetLong" << 0 << 15 << 22 << 0 << false << false << "Step2/4 Selected"
            << "weight at 5000gr" << C::Unchanged;
        QTest::newRow("cal done") << "SetLong" << 0 << 15 << 27 << 0 << false << false << "Step4/4 Finished"
                                  << "Calibration DONE" << C::Unchanged;
        // Step 15 exists for item 13 but not for item 12, so the pair has no match and both lines
        // stay blank.
        QTest::newRow("long no row") << "SetLong" << 0 << 12 << 15 << 0 << false << false << ""
                                     << "" << C::Unchanged;
        // Unknown or not yet derived key.
        QTest::newRow("empty key") << "" << 0 << 0 << 0 << 0 << false << false << ""
                                   << "Not allowed" << C::Unchanged;
        // Key names are compared case-sensitively. Spelled "Menu", item 1 would give the autofill
        // entry; in lower case it falls through to the unknown-key text.
        QTest::newRow("wrong case") << "menu" << 0 << 1 << 0 << 0 << false << false << ""
                                    << "Not allowed" << C::Unchanged;
    }
    void views()
    {
        QFETCH(QString, key);
        QFETCH(int, start);
        QFETCH(int, menu);
        QFETCH(int, step);
        QFETCH(int, fill);
        QFETCH(bool, autoFill);
        QFETCH(bool, aborted);
        QFETCH(QString, line1);
        QFETCH(QString, line2);
        QFETCH(PanelColour, colour);
        DeviceStatus s = status(menu, step);
        s.StartState = start;
        s.FillStatus = fill;
        s.AutoFill = autoFill;
        s.AutoFillAborted = aborted;
        // The stored limit, raw readings and calibration weight all differ from the default
        // weights and from each other, so a row fails if the wrong field is printed.
        s.SavedLimit = 1800;
        s.SavedLimitSlot = 3;
        s.RawData1 = 11;
        s.RawData2 = 12;
        s.RawData3 = 13;
        s.RawData4 = 14;
        s.CalibrationWeight = 5000;
        const ScreenView v = buildScreen(s, key, 0, false);
        QCOMPARE(v.line1, line1);
        QCOMPARE(v.line2, line2);
        QCOMPARE(v.colour, colour);
        // The separator is present even when both lines are blank, so an empty screen has the
        // caption "\r\n" and not an empty string.
        QCOMPARE(v.caption, line1 + "\r\n" + line2);
        // Expected true for just one row, "cal selected". Its short-press twin with the same item
        // and step must give false.
        QCOMPARE(v.autoSetPress, key == "SetLong" && menu == 15 && step == 22);
    }

    // Exact halves round to the even neighbour: 5 of 200 is 2.5 and gives 2, 7 of 200 is 3.5 and
    // gives 4. Results above 100 are not clamped.
    void percentage_data()
    {
        QTest::addColumn<int>("net");
        QTest::addColumn<int>("limit");
        QTest::addColumn<qint64>("percent");
        QTest::newRow("2.5 to 2") << 5 << 200 << qint64(2);
        QTest::newRow("3.5 to 4") << 7 << 200 << qint64(4);
        QTest::newRow("-1.5 to -2") << -3 << 200 << qint64(-2);
        QTest::newRow("over 100") << 2100 << 2000 << qint64(105);
        // 2147483647 * 100 does not fit in 32 bits, so the multiplication has to be done in a
        // wider type, and the result is compared as qint64.
        QTest::newRow("big net no overflow") << 2147483647 << 1 << qint64(214748364700);
    }
    void percentage()
    {
        QFETCH(int, net);
        QFETCH(int, limit);
        QFETCH(qint64, percent);
        QCOMPARE(fillPercentage(net, limit), percent);
    }

    // A limit of zero would mean dividing by zero, so the screen shows dashes for the percentage
    // while the second line still prints the weights and the 0 limit.
    void zeroLimitShowsDashes()
    {
        DeviceStatus s = status(1, 2, 1500, 300, 0);
        s.AutoFill = true;
        const ScreenView v = buildScreen(s, "SetShort", 0, false);
        QCOMPARE(v.line1, QStringLiteral(">AUTOFILL [--%]"));
        QCOMPARE(v.line2, QStringLiteral("1500 [1200] tar / 0 gr"));
    }

    // 2147483647 - (-1) is one past the largest int and must wrap to -2147483648. Signed overflow
    // is undefined in C++, so a plain int subtraction cannot be relied on for this.
    void netWeightWrapsIn32Bits()
    {
        DeviceStatus s = status(2, 0, 2147483647, -1);
        const ScreenView v = buildScreen(s, "Menu", 0, false);
        QCOMPARE(v.line2, QStringLiteral("2147483647/-2147483648tar gr"));
    }

    // Item 16 has blank lines, which leaves only the separator and the details in the caption. The
    // last argument appends the two detail lines after a further "\r\n"; zero and negative values
    // are printed as they are.
    void details()
    {
        DeviceStatus s = status(16, 0);
        QCOMPARE(buildScreen(s, "Menu", 0, false).caption, QStringLiteral("\r\n"));
        QCOMPARE(buildScreen(s, "Menu", 0, true).caption,
                 QStringLiteral("\r\n\r\n#Container : 0\r\nDuration : 0"));
        s.ContainerNumber = 12;
        s.Duration = -4;
        QCOMPARE(buildScreen(s, "Menu", 0, true).caption,
                 QStringLiteral("\r\n\r\n#Container : 12\r\nDuration : -4"));
    }

    void notices_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line1");
        QTest::addColumn<QString>("line2");
        QTest::addColumn<int>("noticeAfter");
        QTest::newRow("1") << 1 << ">Stopped"
                           << "ready to work" << 0;
        QTest::newRow("2") << 2 << ">AUTOFILL Hit"
                           << "SET to proceed" << 0;
        QTest::newRow("3") << 3 << ">Weight"
                           << "resume weighting" << 0;
        // Code 5 has no notice text, so the normal screen appears at once, and the code stays
        // pending instead of being cleared. keyButtonsFor gets the same value in its "notice" row,
        // where only the set key is enabled.
        QTest::newRow("5 kept") << 5 << ">Stopped"
                                << "1500/1200tar gr" << 5;
    }
    // Plays three frames: self check active, self check just ended, and the frame after. The
    // pending code is returned in the view and must be passed into the next call, otherwise the
    // notice would not appear.
    void notices()
    {
        QFETCH(int, code);
        QFETCH(QString, line1);
        QFETCH(QString, line2);
        QFETCH(int, noticeAfter);
        DeviceStatus s = status(0, 0);
        s.SelfCheck = code;
        ScreenView v = buildScreen(s, "Start", 0, false);
        QCOMPARE(v.line1, QStringLiteral(">Self checking"));
        QCOMPARE(v.line2, QStringLiteral("Unload & hit SET"));
        QCOMPARE(v.pendingNotice, code);
        QCOMPARE(v.colour, PanelColour::Default); // the override leaves the colour to the table

        // Clearing SelfCheck lets the stored code take effect; while it is non-zero, the
        // self-check text takes the screen.
        s.SelfCheck = 0;
        v = buildScreen(s, "Start", v.pendingNotice, false);
        QCOMPARE(v.line1, line1);
        QCOMPARE(v.line2, line2);
        QCOMPARE(v.pendingNotice, noticeAfter);

        // The notice is shown once; the next frame is the normal screen.
        v = buildScreen(s, "Start", v.pendingNotice, false);
        QCOMPARE(v.line1, QStringLiteral(">Stopped"));
        QCOMPARE(v.pendingNotice, noticeAfter);
    }

    // The self-check text replaces both lines, but the automatic set press for item 15, step 22
    // must survive it, since that flag is separate from the text.
    void selfCheckOverAutomaticSetPress()
    {
        DeviceStatus s = status(15, 22);
        s.SelfCheck = 4;
        const ScreenView v = buildScreen(s, "SetLong", 0, false);
        QCOMPARE(v.line1, QStringLiteral(">Self checking"));
        QVERIFY(v.autoSetPress);
    }

    // The rows also fix the priority: manual filling comes before automatic filling, and automatic
    // filling before weighing. A dash means the button property is left as it is, which differs
    // from disabling it.
    void keyButtons_data()
    {
        QTest::addColumn<bool>("manual");
        QTest::addColumn<int>("fill");
        QTest::addColumn<bool>("autoFill");
        QTest::addColumn<bool>("weighing");
        QTest::addColumn<bool>("aborted");
        QTest::addColumn<int>("notice");
        QTest::addColumn<QString>("caption"); // "-" unchanged
        QTest::addColumn<QString>("enabled"); // start, menu, set: 1, 0 or -
        QTest::addColumn<bool>("resetColour");
        QTest::newRow("manual running") << true << 1 << false << false << false << 0 << "Stop"
                                        << "100" << false;
        // Manual mode with a fill status other than 1 touches no button at all, and the next row
        // shows that AutoFill does not alter this.
        QTest::newRow("manual other") << true << 2 << false << false << false << 0 << "-"
                                      << "---" << false;
        QTest::newRow("manual beats auto") << true << 2 << true << false << false << 0 << "-"
                                           << "---" << false;
        QTest::newRow("auto") << false << 2 << true << false << false << 0 << "Abort"
                              << "101" << false;
        QTest::newRow("auto and weighing") << false << 2 << true << true << false << 0 << "Abort"
                                           << "101" << false;
        QTest::newRow("weighing") << false << 0 << false << true << false << 0 << "-"
                                  << "110" << false;
        QTest::newRow("notice") << false << 0 << false << false << false << 5 << "-"
                                << "001" << false;
        // Buttons end up as in the idle row; the difference is that an aborted fill also asks for
        // the panel colour to be reset.
        QTest::newRow("aborted") << false << 0 << false << false << true << 0 << "Start"
                                 << "111" << true;
        QTest::newRow("idle") << false << 0 << false << false << false << 0 << "Start"
                              << "111" << false;
    }
    void keyButtons()
    {
        QFETCH(bool, manual);
        QFETCH(int, fill);
        QFETCH(bool, autoFill);
        QFETCH(bool, weighing);
        QFETCH(bool, aborted);
        QFETCH(int, notice);
        QFETCH(QString, caption);
        QFETCH(QString, enabled);
        QFETCH(bool, resetColour);
        DeviceStatus s;
        s.ManualFill = manual;
        s.FillStatus = fill;
        s.AutoFill = autoFill;
        s.Weighing = weighing;
        s.AutoFillAborted = aborted;
        const KeyButtons k = keyButtonsFor(s, notice);
        QCOMPARE(k.startStopCaption.value_or("-"), caption);
        // Folds an optional flag into one character, so three buttons compare as a short string:
        // "101" is start on, menu off, set on.
        auto code = [](const std::optional<bool>& b) { return b ? (*b ? u'1' : u'0') : u'-'; };
        // The empty QString in front makes each + append a character. Without it the char16_t
        // values would be added as integers.
        QCOMPARE(QString() + code(k.startStopEnabled) + code(k.menuEnabled) + code(k.setEnabled), enabled);
        QCOMPARE(k.resetPanelColour, resetColour);
    }

    // The boundary lies between 2 and 3 ticks: 2 still counts as a short press and 3 is already
    // long.
    void setKeyByTicks()
    {
        QCOMPARE(setKeyForTicks(0), KeySetShort);
        QCOMPARE(setKeyForTicks(2), KeySetShort);
        QCOMPARE(setKeyForTicks(3), KeySetLong);
    }
};

// No application object is created, which suits these tests because they call plain functions and
// need no event loop.
QTEST_APPLESS_MAIN(TestScreenText)
#include "tst_screentext.moc"

// The real windows against the real simulator on a pseudo-terminal, driven
// through the program's own controls.
#include "TestFiles.h"
#include "fill/FillReport.h"
#include "frame/StatusFrame.h"
#include "ui/AppWindows.h"

#include "integrity/Crypto.h"
#include "integrity/Verify.h"
#include "ui/common/Messages.h"
#include "ui/fills/UnitFills.h"
#include "ui/graph/ChartWidget.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/UnitMain.h"
#include <array>

#include "MqttBroker.h"
#include "WindowTestFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using namespace ambrel;

namespace {

// The frames among the lines the simulator put on the line.
QStringList validFrames(const QStringList& sent)
{
    QStringList frames;
    for (const QString& line : sent) {
        DeviceStatus s;
        QString key;
        // Both tests must pass, so noise and damaged lines fall out. The order is kept, which lets
        // the tests pair frame i with row i.
        if (isFrameValid(line) && decodeFrame(line, s, key))
            frames << line;
    }
    return frames;
}

// A CSV row checked against the frame it came from.
bool rowMatchesFrame(const QString& row, const QString& frame)
{
    DeviceStatus s;
    QString key;
    if (!decodeFrame(frame, s, key))
        return false;
    // Columns 0, 6, 7 and 9 are not compared. Column 3 is the net weight: a Weight of 1200 with a
    // Tare of 350 must read "850". The subtraction is done in 64 bits so that it cannot overflow.
    // The size is tested first, which keeps the indexes in range.
    const QStringList c = row.split(',');
    return c.size() == 10 && c[1] == QString::number(s.ContainerNumber) &&
           c[2] == QString::number(s.Weight) && c[3] == QString::number(qint64(s.Weight) - s.Tare) &&
           c[4] == QString::number(s.Tare) && c[5] == QString::number(s.WeightLimit) &&
           c[8] == QString::number(s.Duration);
}

} // namespace

// Runs each test in the same order: a new folder, then the simulator, then the program, then a
// click on Connect. The simulator goes first because the program's settings name the port that it
// creates. The helpers use the Qt Test macros, which return only from the function they stand in:
// after a failed check in a helper the test function itself goes on, with the failure already
// recorded.
class TestEndToEnd : public QObject, WindowTestFixture {
    Q_OBJECT
    std::unique_ptr<QProcess> m_sim;
    // Owned through a pointer so that a test can destroy the windows early and then read the files
    // they leave behind.
    std::unique_ptr<AppWindows> m_app;

    QString path(const QString& name) const { return m_dir->filePath(name); }
    TFormMain& main() { return *m_app->main; }

    void startSim(const QStringList& args)
    {
        m_sim = std::make_unique<QProcess>();
        m_sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // These options go to the simulator in each test: where to put the link to its terminal,
        // and where to write down the lines it sends and the keys it receives. The two logs are
        // the other side's account, against which the program is checked. The test's own options
        // follow them.
        m_sim->start(QStringLiteral(AMBREL_SIM),
                     QStringList{"--link", path("port"), "--log-frames", path("frames.txt"), "--log-keys",
                                 path("keys.txt")} +
                         args);
        QVERIFY(m_sim->waitForStarted());
        // A started process may not have its terminal yet. The link is the sign that the port can
        // be opened, so the program must not connect before it exists.
        QTRY_VERIFY(QFile::exists(path("port")));
    }

    void startProgram(int autosave, const QString& extraIni = {})
    {
        QVERIFY(QDir().mkpath(path("out")));
        QFile ini(path("Settings.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The extra text comes last, after [Settings], so it can open sections of its own. All
        // four values are filled in by one arg call, so percent signs inside a path or the extra
        // text stay as they are.
        ini.write(
            QStringLiteral("[Form]\r\nWidth=1264\r\nHeight=580\r\nSettingsCaption=\"<<\"\r\n"
                           "[Settings]\r\nInterfacePort=%1\r\nFontSize=20\r\nShowDetails=-1\r\n"
                           "EnableLogging=-1\r\nEnableGraph=-1\r\nOutputPath=\"%2\"\r\nSaveEveryXMs=%3\r\n%4")
                .arg(path("port"), path("out"), QString::number(autosave), extraIni)
                .toUtf8());
        // Closing flushes the text to the disk. It has to happen before the windows are built,
        // because they take their settings from this file.
        ini.close();
        m_app = std::make_unique<AppWindows>();
        main().show();
    }

    void clickConnect()
    {
        // One button both connects and disconnects. Its caption is checked first, because a click
        // in the wrong state would do the opposite of what the test wants.
        QCOMPARE(main().ButtonConnectDisconnect->text(), QStringLiteral("Connect"));
        QTest::mouseClick(main().ButtonConnectDisconnect, Qt::LeftButton);
        // Checked without waiting: the connection has to stand when the click returns. If it does
        // not, the recorded messages are printed as the reason.
        QVERIFY2(main().StatusPanel0->text() == QStringLiteral("Status : CONNECTED"),
                 qPrintable(main().StatusPanel0->text() + ": " + m_messages.join(" | ")));
    }
    void clickDisconnect()
    {
        QCOMPARE(main().ButtonConnectDisconnect->text(), QStringLiteral("Disconnect"));
        QTest::mouseClick(main().ButtonConnectDisconnect, Qt::LeftButton);
        // Unlike connecting, this is waited for, with the event loop running, since the link may
        // need a moment to end.
        QTRY_COMPARE(main().StatusPanel0->text(), QStringLiteral("Status : DISCONNECTED"));
    }
    // Waits until the simulator has sent `count` lines and the program has logged
    // a row for every frame among them (saved or still in the list).
    void waitForLines(int count, const QStringList& folders = {"out"}, int timeoutMs = 30000)
    {
        // The count is of lines, noise included, so it can be higher than the number of rows to
        // expect.
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("frames.txt")).size() >= count, timeoutMs);
        // Taken once, after the first wait. If the simulator is still sending, frames that come
        // later are not waited for.
        const qsizetype frames = validFrames(testfiles::lines(path("frames.txt"))).size();
        // Rows move from the list to a file when they are saved, so only the sum of both shows
        // that nothing is outstanding. With 250 valid frames, 200 saved rows and 50 in the list
        // are enough.
        QTRY_VERIFY_WITH_TIMEOUT(csvRows(folders).size() + main().LogRows.rowCount() >= frames, timeoutMs);
    }
    // The rows of the CSV files in these folders, in folder and file name order.
    QStringList csvRows(const QStringList& folders = {"out"})
    {
        QStringList rows;
        for (const QString& folder : folders) {
            const QStringList files = QDir(path(folder)).entryList({"*.csv"}, QDir::Files, QDir::Name);
            for (const QString& f : files) {
                const QStringList lines = testfiles::lines(path(folder + "/" + f));
                // A file that is empty or lacks the header replaces the whole result with one line
                // of text. The number of rows is then wrong, and the test that counts them fails.
                if (lines.isEmpty() || !lines.front().startsWith("TIME,"))
                    return {"missing header in " + f};
                // The header is left out, so index 0 of the result is the first row of the first
                // file.
                rows += lines.mid(1);
            }
        }
        return rows;
    }

private slots:
    // The sink is set once for the whole run and refers to this object, which lives as long as the
    // tests do. The list it fills is emptied before each test by freshStart.
    void initTestCase() { recordMessages(); }

    void init() { freshStart(); }

    // Qt Test also calls this after a failed test, so it has to cope with a program or simulator
    // that was never started and with a link that is still up.
    void cleanup()
    {
        if (m_app && main().LinkThread->Connected) {
            // If the test has already clicked Disconnect, a second click could do something else.
            // In that case the end of the link is only waited for.
            if (main().ButtonConnectDisconnect->text() == u"Disconnect")
                QTest::mouseClick(main().ButtonConnectDisconnect, Qt::LeftButton);
            QTRY_VERIFY(!main().LinkThread->Connected);
        }
        // The windows go before the simulator, so they never see their port hang up while they are
        // being destroyed.
        m_app.reset();
        if (m_sim) {
            m_sim->terminate();
            m_sim->waitForFinished();
        }
        m_sim.reset();
    }

    void logsEveryFrameAndKeepsSettings()
    {
        startSim({"--rate", "200", "--frames", "250", "--self-check", "0"});
        startProgram(100);
        clickConnect();
        // Hold is clicked after at least 100 of the 250 frames, while more are expected to follow,
        // so that there is a later row to carry the mark.
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("frames.txt")).size() >= 100, 10000);
        QTest::mouseClick(main().BitBtnHold, Qt::LeftButton);
        waitForLines(250);
        clickDisconnect();

        const QStringList frames = testfiles::lines(path("frames.txt"));
        QCOMPARE(frames.size(), 250);
        const QStringList rows = csvRows();
        // The rows were saved in several goes but belong to one connection, so they must all be in
        // one file.
        QCOMPARE(QDir(path("out")).entryList({"*.csv"}).size(), 1);
        QCOMPARE(rows.size(), 250);
        int held = 0;
        for (int i = 0; i < 250; ++i) {
            QVERIFY2(rowMatchesFrame(rows[i], frames[i]), qPrintable(rows[i] + " / " + frames[i]));
            // Adds 1 for each row whose last column is true. One click on Hold must mark exactly
            // one row, not all the rows from there on.
            held += rows[i].endsWith(",true");
        }
        QCOMPARE(held, 1);
        QCOMPARE(m_app->graph->Chart->series().count(), 100); // the graph keeps the newest 100

        // Closing the window writes the settings, so the file can only be read after this.
        QVERIFY(main().close());
        const QStringList ini = testfiles::lines(path("Settings.ini"));
        // Whole lines are compared, so quotes and the -1 for a set switch must be kept as well.
        // SettingsWidth is not in the text that startProgram writes, which shows that the program
        // has written the file itself.
        for (const char* line : {"[Form]", "Width=1264", "Height=580", "SettingsCaption=\"<<\"",
                                 "SettingsWidth=34", "[Settings]", "FontSize=20", "ShowDetails=-1",
                                 "EnableLogging=-1", "EnableGraph=-1", "SaveEveryXMs=100"})
            QVERIFY2(ini.contains(QString::fromLatin1(line)), line);
        QVERIFY(ini.contains("InterfacePort=" + path("port")));
        QVERIFY(ini.contains("OutputPath=\"" + path("out") + "\""));
    }

    void keysReachTheMachine()
    {
        // The self-check is left on here, because the first key of the test is the one that ends
        // it.
        startSim({"--rate", "50", "--timed-step-ms", "300"});
        startProgram(100);
        clickConnect();
        TThreadSerial& link = *main().LinkThread;
        QTRY_COMPARE(link.Status.SelfCheck, 1);
        QTRY_COMPARE(main().LabelScreen->text().section('\n', 0, 0), QStringLiteral(">Self checking"));

        // Press and release follow each other without the event loop running in between. The
        // one-second timer cannot tick while the button is down, so this counts as a short press.
        auto shortSet = [&] {
            QTest::mousePress(main().BitBtnSet, Qt::LeftButton);
            QTest::mouseRelease(main().BitBtnSet, Qt::LeftButton);
        };
        shortSet();
        QTRY_COMPARE(link.Status.SelfCheck, 0);
        QTest::mouseClick(main().BitBtnStartStop, Qt::LeftButton);
        // The effect of a key is seen only when a later frame brings the new status. Each step
        // waits for it, so that the next key meets the machine in the state the test assumes.
        QTRY_VERIFY(link.Status.ManualFill);
        QTRY_COMPARE(main().BitBtnStartStop->text(), QStringLiteral("Stop"));
        QTest::mouseClick(main().BitBtnStartStop, Qt::LeftButton);
        QTRY_VERIFY(!link.Status.ManualFill);
        for (int item = 1; item <= 15; ++item) {
            // The button can be disabled for a while after a key, and a click on a disabled button
            // is lost. The final list of keys would then be one short.
            QTRY_VERIFY(main().BitBtnMenu->isEnabled());
            QTest::mouseClick(main().BitBtnMenu, Qt::LeftButton);
            // The item goes up by one for each key, from 1 to 15. Waiting for each value shows
            // that no key was lost or sent twice.
            QTRY_COMPARE(link.Status.MenuItem, item);
        }
        QTRY_COMPARE(main().LabelScreen->text().section('\n', 0, 0), QStringLiteral(">Calibrate scale"));
        shortSet();
        QTRY_COMPARE(link.Status.StepCode, 20); // through the timed step 19
        shortSet();
        QTRY_COMPARE(link.Status.StepCode, 21);
        // A long press: held through three ticks of the one-second timer.
        QTest::mousePress(main().BitBtnSet, Qt::LeftButton);
        // The test reads the program's own count of ticks instead of sleeping for a fixed time, so
        // a slow computer does not turn the long press into a short one.
        QTRY_VERIFY_WITH_TIMEOUT(main().SetPressTicks >= 3, 5000);
        QTest::mouseRelease(main().BitBtnSet, Qt::LeftButton);
        // The machine selects the weight (step 22), the program answers with a short Set.
        QTRY_COMPARE_WITH_TIMEOUT(link.Status.StepCode, 25, 5000);

        QStringList keys;
        // The first word of each line is cut off and the key code after it is kept.
        for (const QString& line : testfiles::lines(path("keys.txt")))
            keys << line.section(' ', 1);
        // One Set ends the self-check (3), Start and Stop are the same key (1, 1), and fifteen
        // times Menu follows (2).
        QStringList expected = {"3", "1", "1"};
        for (int i = 0; i < 15; ++i)
            expected << "2";
        // Two short Sets, the long one as a code of its own (4), and the short Set that the
        // program sends by itself. With the first three and the fifteen Menu keys that makes 22 in
        // all.
        expected << "3"
                 << "3"
                 << "4"
                 << "3";
        QCOMPARE(keys, expected);
    }

    // The windows and the link by the keyboard: each shortcut does what its
    // button does; no key press reaches the machine, and the Start key's
    // picture follows its caption.
    void shortcutsDriveTheWindowsNotTheMachine()
    {
        startSim({"--rate", "50"});
        startProgram(100);
        // Shortcuts work only in the active window, so the test has to wait until the main window
        // really is active.
        QApplication::setActiveWindow(&main());
        QVERIFY(QTest::qWaitForWindowActive(&main()));
        auto press = [&](Qt::Key key) { QTest::keyClick(&main(), key, Qt::ControlModifier); };
        press(Qt::Key_K);
        QTRY_COMPARE(main().StatusPanel0->text(), QStringLiteral("Status : CONNECTED"));
        TThreadSerial& link = *main().LinkThread;
        QTRY_COMPARE(link.Status.SelfCheck, 1);
        press(Qt::Key_G);
        QTRY_VERIFY(m_app->graph->isVisible());
        // The graph window may have become the active one when it opened. Without this the next
        // shortcut could miss the main window.
        QApplication::setActiveWindow(&main());
        QVERIFY(QTest::qWaitForWindowActive(&main()));
        press(Qt::Key_F);
        QTRY_VERIFY(m_app->fills->isVisible());
        // Taken while the caption still says Start. It is compared twice below: it must differ
        // while the key says Stop and be the same again afterwards.
        const QImage startIcon = main().BitBtnStartStop->icon().pixmap(24).toImage();
        QTest::mousePress(main().BitBtnSet, Qt::LeftButton); // the self-check ends: a key that was sent
        QTest::mouseRelease(main().BitBtnSet, Qt::LeftButton);
        QTRY_COMPARE(link.Status.SelfCheck, 0);
        // A disabled button takes neither focus nor keys. Without this wait the keyboard part
        // below could pass without having tried anything.
        QTRY_VERIFY(main().BitBtnStartStop->isEnabled() && main().BitBtnMenu->isEnabled());
        // The keys of the machine's own panel, from the keyboard: nothing is sent.
        QApplication::setActiveWindow(&main());
        // Space and Return are the keys that might press a focused button. Nothing is checked
        // inside the loop; the list of keys further down shows whether one got through.
        for (QPushButton* b : {main().BitBtnStartStop, main().BitBtnMenu, main().BitBtnSet}) {
            b->setFocus();
            QTest::keyClick(b, Qt::Key_Space);
            QTest::keyClick(b, Qt::Key_Return);
        }
        // This click is sent after the keyboard presses, and its effect is waited for. Had one of
        // them been sent, its code would already be in the log ahead of this key.
        QTest::mouseClick(main().BitBtnStartStop, Qt::LeftButton);
        QTRY_COMPARE(main().BitBtnStartStop->text(), QStringLiteral("Stop"));
        QVERIFY(main().BitBtnStartStop->icon().pixmap(24).toImage() != startIcon);
        QStringList keys;
        for (const QString& line : testfiles::lines(path("keys.txt")))
            keys << line.section(' ', 1);
        // Only the two mouse clicks so far: Set, which ended the self-check, and Start.
        QCOMPARE(keys, QStringList({"3", "1"}));
        QApplication::setActiveWindow(&main());
        QTest::mouseClick(main().BitBtnStartStop, Qt::LeftButton);
        QTRY_COMPARE(main().BitBtnStartStop->text(), QStringLiteral("Start"));
        QCOMPARE(main().BitBtnStartStop->icon().pixmap(24).toImage(), startIcon);
        press(Qt::Key_K);
        QTRY_COMPARE(main().StatusPanel0->text(), QStringLiteral("Status : DISCONNECTED"));
    }

    void unplugWhileLogging()
    {
        // The adapter is pulled once the program has read every frame sent:
        // a pseudo-terminal drops what its reader has not taken at hang-up.
        startSim({"--rate", "100", "--frames", "50", "--self-check", "0"});
        startProgram(100);
        clickConnect();
        // The test counts on all 50 rows still being in the list, not yet saved. They get into the
        // file later, at the disconnect, even though the line is already dead by then.
        QTRY_COMPARE_WITH_TIMEOUT(main().LogRows.rowCount(), 50, 30000);
        m_sim->terminate();
        // The terminal hangs up when the simulator's process ends, which is what the program sees
        // as a pulled adapter.
        QVERIFY(m_sim->waitForFinished());
        QTRY_COMPARE_WITH_TIMEOUT(main().StatusPanel0->text(), QStringLiteral("Status : CONNECTION LOST"),
                                  10000);
        QTest::mouseClick(main().BitBtnMenu, Qt::LeftButton); // goes nowhere, says nothing
        QVERIFY(m_messages.isEmpty());
        // A lost connection is not yet a closed one: the button must still say Disconnect, and the
        // user ends the link with it as usual.
        clickDisconnect();
        const QStringList frames = testfiles::lines(path("frames.txt"));
        QCOMPARE(frames.size(), 50);
        const QStringList rows = csvRows();
        QCOMPARE(rows.size(), 50);
        for (int i = 0; i < 50; ++i)
            QVERIFY(rowMatchesFrame(rows[i], frames[i]));
    }

    void noiseSplitFramesAndALongLine()
    {
        // Lines of noise, frames that arrive in pieces and one very long line are mixed with 150
        // good frames. Only the good ones may become rows.
        startSim({"--rate", "100", "--frames", "150", "--noise", "0.2", "--split", "--long-line", "100000",
                  "--self-check", "0"});
        startProgram(9999);
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        // The timer runs in the same event loop as the windows, so its ticks show whether they
        // stay responsive while the noise is being read.
        timer.start(20);
        QElapsedTimer clock;
        clock.start();
        clickConnect();
        // Counts good frames, not lines, because the noise makes the log longer than 150 lines.
        QTRY_VERIFY_WITH_TIMEOUT(validFrames(testfiles::lines(path("frames.txt"))).size() == 150, 30000);
        waitForLines(testfiles::lines(path("frames.txt")).size());
        const qint64 elapsed = clock.elapsed();
        // At least half the possible ticks must have come. In 2000 ms a 20 ms timer could tick 100
        // times, so 50 are required. A program that blocks its window for most of the time fails
        // here.
        QVERIFY2(ticks >= elapsed / 20 / 2, qPrintable(QString("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
        clickDisconnect();
        const QStringList frames = validFrames(testfiles::lines(path("frames.txt")));
        const QStringList rows = csvRows();
        QCOMPARE(rows.size(), 150);
        for (int i = 0; i < 150; ++i)
            QVERIFY(rowMatchesFrame(rows[i], frames[i]));
    }

    void outputFolderGoesAwayDuringLogging()
    {
        startSim({"--rate", "100", "--frames", "200", "--self-check", "0"});
        // A low autosave value, so that a file is there early and many saves are still to come
        // when the folder disappears.
        startProgram(10);
        clickConnect();
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(path("out")).entryList({"*.csv"}).isEmpty(), 10000);
        // The folder is taken away with the file written so far.
        QVERIFY(QDir().rename(path("out"), path("away")));
        QTRY_VERIFY_WITH_TIMEOUT(!main().LabelLogWarning->isHidden(), 10000);
        // 30 rows in the list are well above the autosave value of 10. Saves have been failing,
        // and the rows were kept instead of thrown away.
        QTRY_VERIFY_WITH_TIMEOUT(main().LogRows.rowCount() >= 30, 10000);
        // Nothing is clicked after this: the program has to notice by itself that the folder is
        // back and save the rows it kept.
        QVERIFY(QDir().mkpath(path("out")));
        waitForLines(200, {"away", "out"});
        clickDisconnect();
        QVERIFY(main().LabelLogWarning->isHidden());

        // One file in each folder: the program began a new one instead of holding on to the old.
        // csvRows also insists that the new file has a header.
        QCOMPARE(QDir(path("away")).entryList({"*.csv"}).size(), 1);
        QCOMPARE(QDir(path("out")).entryList({"*.csv"}).size(), 1);
        // The rows in "away" are the older ones, so that folder comes first. Read in this order,
        // row i must match frame i, which shows that no row was lost, doubled or moved at the
        // break.
        const QStringList rows = csvRows({"away", "out"});
        const QStringList frames = testfiles::lines(path("frames.txt"));
        QCOMPARE(rows.size(), 200);
        for (int i = 0; i < 200; ++i)
            QVERIFY2(rowMatchesFrame(rows[i], frames[i]), qPrintable(QString::number(i)));
    }

    void windowPublishesWhatItLogs()
    {
        // The window with publishing set up, against the simulator's filling
        // line: every frame and every fill reaches a subscriber of the broker.
        MqttBroker broker(path("broker"));
        QVERIFY(broker.start());
        MqttSubscriber historian(broker.port(), "plant/#", "e2e-historian");
        // The subscriber is connected before the program starts, so it cannot miss the first
        // messages.
        QTRY_VERIFY(historian.connected());
        constexpr int Fills = 20;
        startSim({"--rate", "250", "--speed", "40", "--self-check", "0", "--cycle", QString::number(Fills),
                  "--seed", "7", "--log-fills", path("fills.txt")});
        startProgram(
            100, QStringLiteral(
                     "[Publish]\r\nEnabled=-1\r\nHost=127.0.0.1\r\nPort=%1\r\nPrefix=plant\r\nMachine=W1\r\n")
                     .arg(broker.port()));
        // The program must reach the broker before the serial link is opened, so that fills and
        // frames have somewhere to go from the start.
        QTRY_COMPARE_WITH_TIMEOUT(main().StatusPanelBroker->text(),
                                  QStringLiteral("Broker : connected, 0 fills queued"), 10000);
        clickConnect();
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= Fills, 120000);
        // The simulator notes a fill on its own side, and the program's message about it can
        // arrive later, so the two waits come one after the other.
        QTRY_COMPARE_WITH_TIMEOUT(historian.messages("W1/fill").size(), Fills, 20000);
        clickDisconnect();

        // Every frame the program took in, as its log rows show, was published,
        // in order; frames still on the line at the disconnect are neither.
        const QStringList frames = validFrames(testfiles::lines(path("frames.txt")));
        const qsizetype rows = csvRows().size();
        // The lower bound keeps the loop below from passing on a handful of frames. The upper
        // bound keeps frames[i] in range.
        QVERIFY(rows > 1000 && rows <= frames.size());
        QTRY_COMPARE_WITH_TIMEOUT(historian.messages("W1/frame").size(), rows, 10000);
        const auto published = historian.messages("W1/frame");
        for (int i = 0; i < rows; ++i) {
            DeviceStatus s;
            QString key;
            QVERIFY(decodeFrame(frames[i], s, key));
            const QJsonObject o = QJsonDocument::fromJson(published[i].payload).object();
            // The numbering starts at 1, so the first message carries seq 1. A message that was
            // lost or sent twice would shift all the later ones.
            QVERIFY2(o.value("Weight").toInt() == s.Weight &&
                         o.value("ContainerNumber").toInteger() == s.ContainerNumber &&
                         o.value("seq").toInteger() == i + 1,
                     qPrintable(QString::number(i)));
        }
        const QStringList truth = testfiles::lines(path("fills.txt"));
        const auto fills = historian.messages("W1/fill");
        for (int i = 0; i < Fills; ++i) {
            // In the simulator's list the container is column 0 and the settled net weight is
            // column 2.
            const QStringList t = truth[i].split(',');
            const QJsonObject o = QJsonDocument::fromJson(fills[i].payload).object();
            QCOMPARE(o.value("container").toInteger(), t[0].toLongLong());
            QCOMPARE(o.value("settledNet").toInteger(), t[2].toLongLong());
        }
        // Disconnecting the serial line does not end the program, so its last word to the broker
        // is still "online".
        QCOMPARE(historian.messages("W1/status").last().payload, QByteArray("online"));
        QVERIFY(!QFile::exists(path("out/mqtt-queue-W1.txt.new")));
        // All the fills were delivered, so none may be left waiting. A file that does not exist
        // also gives size 0.
        QCOMPARE(QFile(path("out/mqtt-queue-W1.txt")).size(), 0);
    }

    // With the audit on, what the operator does at the window is in the
    // trail with their name, and a QA password keeps the product as it is.
    void theAuditTrailNamesTheOperator()
    {
        startSim({"--rate", "250", "--speed", "40", "--self-check", "0", "--cycle", "40"});
        const QByteArray hash = hashPassword(QStringLiteral("qa-secret"));
        // The answerer holds this by reference, so assigning a new value later changes what the
        // next password question gets.
        QString password = QStringLiteral("wrong");
        QStringList asked;
        // Stands in for the user at each text prompt and picks the answer by words in the
        // question. Any question about neither the operator nor the password gets the remark,
        // which is how the reason for acknowledging the alarm is given.
        setTextAnswerer([&](const QString& text) -> std::optional<QString> {
            asked << text;
            if (text.contains("operator"))
                return QStringLiteral("Ann Lee");
            if (text.contains("QA password"))
                return password;
            return QStringLiteral("Checked the nozzle");
        });
        // The answerer refers to local variables. The guard takes it away even if a failed check
        // leaves the test early, so that a later test cannot call into variables that are gone.
        auto forget = qScopeGuard([] { setTextAnswerer({}); });
        startProgram(5, QStringLiteral("[Audit]\r\nEnabled=-1\r\nSigningKey=\"\"\r\nOperator=\"\"\r\n"
                                       "QaPassword=\"%1\"\r\n")
                            .arg(QString::fromLatin1(hash)));
        TFormFills& report = *m_app->fills;
        clickConnect();
        // The operator's name must be the first thing asked. If nothing was asked, value(0) gives
        // an empty text and the check fails instead of crashing.
        QVERIFY(asked.value(0).contains("operator"));
        QTest::mouseClick(main().BitBtnStartStop, Qt::LeftButton);
        QTest::mouseClick(main().BitBtnMenu, Qt::LeftButton);
        // A product far above what the line fills: every package raises an alarm.
        Product product;
        product.name = QStringLiteral("Syrup");
        product.nominal = 5000;
        QVERIFY(!report.changeProduct(product)); // the wrong password
        // A refused change must leave things as they were, and here there was no product yet.
        QVERIFY(!report.product());
        password = QStringLiteral("qa-secret");
        QVERIFY(report.changeProduct(product));
        QCOMPARE(report.product()->name, QStringLiteral("Syrup"));
        QTest::mouseClick(main().BitBtnFills, Qt::LeftButton);
        // The button appears with the first alarm, which needs a finished package, so the wait is
        // long.
        QTRY_VERIFY_WITH_TIMEOUT(report.ButtonAcknowledge->isVisible(), 60000);
        QTest::mouseClick(report.ButtonAcknowledge, Qt::LeftButton);
        QTest::mouseClick(report.ButtonNewLot, Qt::LeftButton);
        // The fills exported with the trail after them.
        setFileChooser([&](bool) { return QStringList{path("export.csv")}; });
        auto noChooser = qScopeGuard([] { setFileChooser({}); });
        QTest::mouseClick(report.ButtonExport, Qt::LeftButton);
        const QByteArray exported = testfiles::content(path("export.csv"));
        QVERIFY(exported.contains("\r\nAUDIT TRAIL\r\nTIME,OS USER,OPERATOR,EVENT,DETAIL,OLD,NEW\r\n"));
        QVERIFY(exported.contains(",Ann Lee,new lot,"));
        clickDisconnect();
        QVERIFY(main().close()); // the end of the program ends the trail
        // The windows are destroyed before anything is read, so that the trail and the reports are
        // complete on the disk.
        m_app.reset();

        const QStringList trails = QDir(path("out")).entryList({"audit-*.csv"});
        QCOMPARE(trails.size(), 1);
        const auto lines = testfiles::csvRecords(testfiles::content(path("out/" + trails.front())));
        // Event and operator must match as a whole, while the detail and the new value need only
        // occur in their fields. Each matching line must carry the operator's name, including
        // those for keys and for the end of the program.
        auto has = [&](const QString& event, const QString& detail = {}, const QString& newValue = {}) {
            return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                return l.value("EVENT") == event && l.value("DETAIL").contains(detail) &&
                       l.value("NEW").contains(newValue) && l.value("OPERATOR") == "Ann Lee";
            });
        };
        // Each entry has to be found somewhere in the trail. The order of the lines is not checked
        // here.
        const std::vector<std::array<QString, 3>> expected{
            {"operator", "", "Ann Lee"},
            {"port opened", path("port"), ""},
            {"connect", "", ""},
            {"key sent", "Start/Stop", ""},
            {"key sent", "Menu", ""},
            {"QA unlock refused", "the product", ""},
            {"QA unlock", "the product", ""},
            {"product changed", "Syrup", "Qn 5000 g"},
            {"alarm raised", "below-t2", ""},
            {"alarm acknowledged", "below-t2", "Checked the nozzle"},
            {"new lot", "operator", ""},
            {"lot closed", "", ""},
            {"disconnect", "", ""},
            {"program end", "", ""}};
        for (const auto& [event, detail, newValue] : expected)
            QVERIFY2(has(event, detail, newValue), qPrintable(event + " " + detail));
        // Each report names where the chain stood when it was written.
        const QStringList reports = QDir(path("out")).entryList({"lot-*.pdf"});
        QVERIFY(!reports.isEmpty());
        QProcess text;
        // The "-" sends the text to standard output. The pdftotext program must be installed where
        // the test runs.
        text.start("pdftotext", {"-layout", path("out/" + reports.front()), "-"});
        QVERIFY(text.waitForFinished(30000));
        // Runs of spaces and line breaks become single spaces, so a sentence that the page breaks
        // over two lines is still found.
        const QString pdf = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        const QString chain = QDir(path("out")).entryList({"*.chain"}).value(0);
        QVERIFY2(pdf.contains("Chain over the records " + chain + ", save "),
                 qPrintable(pdf.mid(pdf.indexOf("Give-away per hour"))));
        // Checks the whole folder once the program has finished writing. The lower bound on files
        // shows that the check found records to look at.
        const VerifyReport verified = verifyFolder(path("out"));
        QVERIFY2(verified.intact() && verified.files >= 3, qPrintable(QString::number(verified.files)));
    }

    // Shifts from Settings.ini, against a line that stands now and then: the
    // banner asks why, the operator picks a reason; the trail, shifts.csv and
    // the shift's PDF at its end carry it, and the Shift pane shows the shift.
    void aStopsReasonFromTheBanner()
    {
        startSim({"--rate", "100", "--speed", "8", "--self-check", "0", "--cycle", "100000", "--abort-chance",
                  "0", "--pause-every", "4", "--pause-ms", "40000"});
        setTextAnswerer([](const QString&) -> std::optional<QString> { return QStringLiteral("Ann Lee"); });
        auto forget = qScopeGuard([] { setTextAnswerer({}); });
        // A shift that ends a little after the start: its report is written meanwhile.
        const QDateTime now = QDateTime::currentDateTime();
        // Started at 10:00:00, this gives Early from 09:50:00 and Late from 10:00:25. The program
        // begins in the middle of Early and sees it end about 25 seconds later.
        const QString shifts =
            QStringLiteral("%1 Early, %2 Late")
                .arg(now.addSecs(-600).toString("HH:mm:ss"), now.addSecs(25).toString("HH:mm:ss"));
        startProgram(5, QStringLiteral(
                            "[Audit]\r\nEnabled=-1\r\nSigningKey=\"\"\r\nOperator=\"\"\r\nQaPassword=\"\"\r\n"
                            "[Lots]\r\nProduct=Oil\r\nNominal=850\r\n"
                            "[Shifts]\r\nEnabled=1\r\nShifts=%1\r\nIdealCycleS=1\r\nStopAfterS=3\r\n"
                            "StopReasons=changeover; machine fault\r\n")
                            .arg(shifts));
        TFormFills& report = *m_app->fills;
        QTest::mouseClick(main().BitBtnFills, Qt::LeftButton);
        clickConnect();
        QTRY_VERIFY_WITH_TIMEOUT(report.PanelShift->isVisible(), 10000);
        // The banner needs a stop of more than the 3 seconds set in StopAfterS, so the line first
        // has to fill its packages and then stand still.
        QTRY_VERIFY_WITH_TIMEOUT(report.PanelStop->isVisible(), 60000);
        QVERIFY2(report.LabelStop->text().contains("why?"), qPrintable(report.LabelStop->text()));
        // The list is split at the semicolon: "changeover" is index 0 and "machine fault" is index
        // 1, the one chosen here.
        QCOMPARE(report.ComboStopReason->count(), 2);
        report.ComboStopReason->setCurrentIndex(1);
        report.EditStopNote->setText("nozzle blocked");
        QTest::mouseClick(report.ButtonStopReason, Qt::LeftButton);
        // The reason must show in the pane while the shift is still running, not only in its
        // report.
        QTRY_VERIFY(report.MemoShift->toPlainText().contains("machine fault"));
        // The shift's end and a stop time after it: its line and report.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("out/shifts.csv")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(path("out")).entryList({"shift-*.pdf"}).isEmpty(), 20000);
        clickDisconnect();
        QVERIFY(main().close());
        m_app.reset();

        const auto lines = testfiles::csvRecords(testfiles::content(path("out/shifts.csv")));
        QVERIFY(!lines.isEmpty());
        // Early ends first, so it is the first record of the file.
        QCOMPARE(lines.front().value("SHIFT"), QString("Early"));
        QVERIFY2(lines.front().value("STOPS").contains("machine fault"),
                 qPrintable(lines.front().value("STOPS")));
        QVERIFY(!lines.front().value("OEE").isEmpty());
        const QStringList trails = QDir(path("out")).entryList({"audit-*.csv"});
        QCOMPARE(trails.size(), 1);
        const auto trail = testfiles::csvRecords(testfiles::content(path("out/" + trails.front())));
        QVERIFY(std::any_of(trail.begin(), trail.end(), [](const auto& l) {
            // A reason is recorded as a change from "not given", with the operator's note in
            // brackets after it.
            return l.value("EVENT") == "stop reason" && l.value("OLD") == "not given" &&
                   l.value("NEW") == "machine fault (nozzle blocked)" && l.value("OPERATOR") == "Ann Lee";
        }));
        QProcess text;
        text.start(
            "pdftotext",
            {"-layout", path("out/" + QDir(path("out")).entryList({"shift-*Early.pdf"}).value(0)), "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString pdf = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        for (const char* words :
             {"Shift report: Early", "machine fault", "Availability", "Checked by", "Chain over the records"})
            QVERIFY2(pdf.contains(words), words);
        QVERIFY(verifyFolder(path("out")).intact());
    }

    // Shifts defined while logging is off are counted all the same (the
    // line counts them, the files only write them): the Shift pane waits
    // for the first frame, with logging off and on.
    void shiftsAreCountedWithoutLogging()
    {
        // Written by its bare name, because freshStart has made the test's folder the current one.
        // startProgram is of no use here, since it turns logging on. No simulator is started
        // either, so no frame can come.
        QVERIFY(testfiles::writeFile("Settings.ini",
                                     "[Settings]\r\nEnableLogging=0\r\n[Shifts]\r\nEnabled=1\r\n"
                                     "Shifts=06:00 Early\r\n"));
        m_app = std::make_unique<AppWindows>();
        main().show();
        TFormFills& report = *m_app->fills;
        QTest::mouseClick(main().BitBtnFills, Qt::LeftButton);
        QVERIFY(report.PanelShift->isVisible());
        QVERIFY(main().Records.shifts());
        // The pane has to say that it waits for a frame, which it can do only if it knows about
        // the shifts.
        QTRY_VERIFY(report.MemoShift->toPlainText().contains("no frame yet"));
        // Logging is turned on in the running program. The shifts must still be there afterwards,
        // and the pane must say the same as before.
        main().CheckBoxEnableLogging->setChecked(true);
        QVERIFY(main().Records.shifts());
        QTRY_VERIFY(report.MemoShift->toPlainText().contains("no frame yet"));
    }

    void fillReportMatchesTheMachine()
    {
        // 200 fills of a filling line that runs by itself as fast as the
        // program reads, some aborted; the simulator writes down what it filled.
        constexpr int Fills = 200;
        // The seed is fixed so that the random stops can be repeated. At 5 percent each, about 10
        // of the 200 fills are aborted and about 10 are manual.
        startSim({"--rate", "max", "--speed", "15", "--self-check", "0", "--cycle", QString::number(Fills),
                  "--abort-chance", "0.05", "--manual-chance", "0.05", "--seed", "3", "--log-fills",
                  path("fills.txt")});
        startProgram(100);
        TFormFills& report = *m_app->fills;
        QTest::mouseClick(main().BitBtnFills, Qt::LeftButton);
        QVERIFY(report.isVisible());
        clickConnect();
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(path("fills.txt")).size() >= Fills, 240000);
        // The simulator can be ahead of the report, so the report gets time of its own to catch
        // up.
        QTRY_COMPARE_WITH_TIMEOUT(report.shownBook().records().size(), size_t(Fills), 120000);

        // One for one with the machine's own account.
        const std::vector<testfiles::FillTruth> truth = testfiles::simulatorFills(path("fills.txt"));
        // A copy, because opening the logs further down changes what shownBook gives, and these
        // records are needed for the comparison then.
        const std::vector<FillRecord> live = report.shownBook().records();
        int aborted = 0, manual = 0;
        RunningStats reached; // the deviations of the fills that reached the limit, by the machine's account
        for (int i = 0; i < Fills; ++i) {
            const testfiles::FillTruth& t = truth[size_t(i)];
            const FillRecord& r = live[size_t(i)];
            const QString what = QString("fill %1: %2,%3,%4 / %5")
                                     .arg(i)
                                     .arg(t.container)
                                     .arg(t.target)
                                     .arg(t.settled)
                                     .arg(fillCells(r).join(','));
            QVERIFY2(r.container == t.container && r.target == t.target && r.settledNet == t.settled,
                     qPrintable(what));
            aborted += t.aborted;
            manual += t.manual;
            // Manual is asked first, so a fill with both marks would count as stopped by the
            // operator. The totals below add up only if no fill has both.
            const FillOutcome outcome = t.manual    ? FillOutcome::StoppedByOperator
                                        : t.aborted ? FillOutcome::Aborted
                                                    : FillOutcome::ReachedLimit;
            QVERIFY2(r.outcome == outcome, qPrintable(what));
            QVERIFY2(r.kind == (t.manual ? FillKind::Manual : FillKind::Auto) && r.endMs >= r.startMs,
                     qPrintable(what));
            if (outcome == FillOutcome::ReachedLimit)
                reached.add(double(t.settled - t.target));
        }
        // There must be some of each kind, or the checks on them would prove nothing. Together
        // they must stay below 50, so that most of the fills reach the limit.
        QVERIFY(aborted > 0 && manual > 0 && aborted + manual < Fills / 4);
        // The figures cover the fills that reached the limit, and only them.
        const FillStats& stats = report.shownBook().stats();
        QCOMPARE(stats.byOutcome[size_t(FillOutcome::Aborted)], qint64(aborted));
        QCOMPARE(stats.manual, qint64(manual));
        // With 10 aborted and 9 manual fills, 181 of the 200 must be scored.
        QCOMPARE(stats.scored, qint64(Fills - aborted - manual));
        QCOMPARE(stats.targets.size(), size_t(1));
        QCOMPARE(stats.targets[0].count(), reached.count());
        // Mean and deviation come from sums of floating-point numbers, so a tiny difference is
        // allowed. The minimum is one of the values put in and has to match exactly.
        QVERIFY(std::abs(stats.targets[0].deviation.mean() - reached.mean()) < 1e-9);
        QVERIFY(std::abs(stats.targets[0].deviation.stddev() - reached.stddev()) < 1e-9);
        QCOMPARE(stats.targets[0].deviation.min(), reached.min());
        QTRY_COMPARE(report.TableFills->model()->rowCount(), Fills);

        // Exported, then read back: the same numbers.
        setFileChooser([&](bool) { return QStringList{path("export.csv")}; });
        auto forget = qScopeGuard([] { setFileChooser({}); });
        QTest::mouseClick(report.ButtonExport, Qt::LeftButton);
        const QStringList exported = testfiles::lines(path("export.csv"));
        QCOMPARE(exported.value(0), fillColumnCaptions().join(','));
        for (int i = 0; i < Fills; ++i) {
            const QStringList c = exported.value(i + 1).split(',');
            const FillRecord& r = live[size_t(i)];
            QCOMPARE(c.value(ColContainer).toLongLong(), r.container);
            QCOMPARE(c.value(ColTarget).toInt(), r.target);
            QCOMPARE(c.value(ColSettledNet).toLongLong(), r.settledNet);
            QCOMPARE(c.value(ColDeviation).toLongLong(), r.deviation());
            // Times with their offset: the same instant read back.
            QCOMPARE(QDateTime::fromString(c.value(ColStart), Qt::ISODateWithMs).toMSecsSinceEpoch(),
                     r.startMs);
        }
        // The totals follow the fills in the same file, one name and number to a line.
        QVERIFY(exported.contains(QString("fills,%1").arg(Fills)));
        QVERIFY(exported.contains(QString("aborted,%1").arg(aborted)));

        // The run's CSV logs, opened in the report: the same records as live.
        clickDisconnect();
        QStringList logs;
        for (const QString& f : QDir(path("out")).entryList({"*.csv"}))
            logs << path("out/" + f);
        // Offers the logs only when a file is to be opened; a question about where to save gets no
        // file. The guard set above also clears this chooser.
        setFileChooser([&](bool open) { return open ? logs : QStringList(); });
        QTest::mouseClick(report.ButtonOpenLog, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!report.reading(), 30000); // read on a thread of its own
        QVERIFY(report.ButtonLive->isEnabled());
        const std::vector<FillRecord>& fromLogs = report.shownBook().records();
        QCOMPARE(fromLogs.size(), live.size());
        // Compares whole records, so a value that the log loses or rounds shows up here. The sizes
        // were compared first, so the index is valid in both lists.
        for (size_t i = 0; i < live.size(); ++i)
            QVERIFY2(fromLogs[i] == live[i],
                     qPrintable(fillCells(fromLogs[i]).join(',') + " / " + fillCells(live[i]).join(',')));
        // Runs only if the variable holds a file name, and then saves a picture of the report
        // there. It checks nothing.
        if (const QByteArray shot = qgetenv("AMBREL_FILL_REPORT_SHOT"); !shot.isEmpty()) {
            QTest::mouseClick(report.ButtonLive, Qt::LeftButton);
            QTest::qWait(400); // at its default size
            report.grab().save(QString::fromLocal8Bit(shot));
        }
    }
};

// Creates the application object that the windows need before it runs the tests. The generated
// file is included after it because the class with Q_OBJECT is defined in a source file and not in
// a header.
QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"

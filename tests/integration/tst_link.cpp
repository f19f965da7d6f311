/*
 * Runs the main window against a simulated machine: a pseudo-terminal whose far end the tests
 * write frames to and read key presses from. Before each test a fresh main window, graph and peer
 * are made; a test connects through the real button, feeds lines, and waits for the effects in the
 * status panels, log rows, saved files or bytes sent. The window, its timers and the checks share
 * the GUI thread, so waiting must let events run, and peers that have to write meanwhile do so
 * from their own threads. Clean-up disconnects whatever a test left connected before anything is
 * destroyed.
 */
#include "PtyPeer.h"
#include "TestFiles.h"
#include "WindowTestFixture.h"
#include "frame/StatusFrame.h"
#include "link/LinkPort.h"
#include "ui/common/Messages.h"
#include "ui/fills/UnitFills.h"
#include "ui/graph/ChartWidget.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/UnitMain.h"
#include "ui/monitor/UnitMonitor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace ambrel;

namespace {

// A well-formed frame; fields not given are 0.
QByteArray frame(std::initializer_list<std::pair<int, int>> values = {})
{
    // All 21 fields start at 0 and the pairs overwrite them by index, so an index must lie in 0 to
    // 20, and the later of two pairs with the same index wins.
    QList<int> f(21, 0);
    for (const auto& [index, value] : values)
        f[index] = value;
    QByteArray out = "#";
    // The comma goes before each field but the first, so none trails. frame({{0, 5}, {1, 1500}})
    // gives "#5,1500,0,0,...,0$" and the line end.
    for (int i = 0; i < 21; ++i)
        out += (i ? "," : "") + QByteArray::number(f[i]);
    return out + "$\r\n";
}

// Field 0 comes back as Status.ContainerNumber and as column 1 of the log; field 1 comes back as
// Status.Weight. Numbering the containers 1, 2, 3 lets the tests see a lost, doubled or reordered
// row.
QByteArray weightFrame(int container, int weight) { return frame({{0, container}, {1, weight}, {2, 100}}); }

} // namespace

// QObject has to stay the first base class, as moc requires. The fixture supplies what is used
// here without a declaration, such as m_dir and m_messages.
class TestLink : public QObject, WindowTestFixture {
    Q_OBJECT
    std::unique_ptr<TFormMain> m_main;
    // The main window is given a plain pointer to this graph, while the graph's callback reads
    // m_main when it is called. Neither owns the other, so the order of destruction in cleanup
    // matters.
    std::unique_ptr<TFormGraph> m_graph;
    std::unique_ptr<PtyPeer> m_peer;

    QString status0() const { return m_main->StatusPanel0->text(); }
    QString status1() const { return m_main->StatusPanel1->text(); }

    // The status is compared at once, without waiting: the click must have opened the port by the
    // time it returns. Tests expecting a refused connection click the button themselves instead.
    void connectMain()
    {
        m_main->EditPort->setText(m_peer->slavePath());
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        QCOMPARE(status0(), QStringLiteral("Status : CONNECTED"));
        QCOMPARE(m_main->ButtonConnectDisconnect->text(), QStringLiteral("Disconnect"));
    }
    // A disconnect has two stages. The button says "Connect" as soon as the click returns, but the
    // port is closed later by the link's loop, so the status is waited for. Connected is checked
    // after that, since it may still be true between the two.
    void disconnectMain()
    {
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        QCOMPARE(m_main->ButtonConnectDisconnect->text(), QStringLiteral("Connect"));
        QTRY_COMPARE(status0(), QStringLiteral("Status : DISCONNECTED"));
        QVERIFY(!m_main->LinkThread->Connected);
    }
    // An expected count of 0 is used by the tests that show no key was sent; they compare the
    // result with an empty array.
    QByteArray keysSent(qsizetype expected) { return m_peer->collect(expected); }

private slots:
    // Runs once, before the first test. The texts of messages can then be compared through
    // m_messages.
    void initTestCase() { recordMessages(); }

    // Qt Test calls this before each test function and again for each data row, so no row sees the
    // window, peer or settings of the one before.
    void init()
    {
        // Comes before the windows are made, so that they are constructed from the fresh state.
        freshStart();
        m_main = std::make_unique<TFormMain>();
        m_graph = std::make_unique<TFormGraph>([this] { return m_main->EditOutputPath->text(); });
        m_main->setWindows(m_graph.get(), nullptr);
        // Both boxes start off, and a test turns on what it needs. With logging off, connecting
        // does not ask for a valid output folder.
        m_main->CheckBoxEnableLogging->setChecked(false);
        m_main->CheckBoxEnableGraph->setChecked(false);
        m_main->show();
        m_peer = std::make_unique<PtyPeer>();
        QVERIFY(!m_peer->slavePath().isEmpty());
    }

    // Runs also after a test that failed halfway, so it takes nothing for granted: the window may
    // not exist, and the link may be connected, closing or closed.
    void cleanup()
    {
        if (m_main && m_main->LinkThread->Connected) {
            // After a Disconnect click the button already says "Connect" while the port is still
            // closing. Clicking again then would not be a second Disconnect, so in that case the
            // closing is just waited for.
            if (m_main->ButtonConnectDisconnect->text() == u"Disconnect")
                QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
            QTRY_VERIFY(!m_main->LinkThread->Connected);
        }
        // The main window goes first because it holds a plain pointer to the graph. The peer goes
        // last, so its end of the line outlives the window that had the port open.
        m_main.reset();
        m_graph.reset();
        m_peer.reset();
    }

    void portThatDoesNotExist_data()
    {
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("says"); // after the kind and " error raised, with message : "
        QTest::newRow("a port that is not there") << true << "";
        // Not "UnknownError ... Is a directory": the device folder opened.
        QTest::newRow("no port given") << false << "no port is given: type the machine's port";
    }
    // A refused open must leave things as if Connect had not been clicked: one message, the button
    // still offering "Connect", and no thread running.
    void portThatDoesNotExist()
    {
        QFETCH(bool, given);
        QFETCH(QString, says);
        m_main->EditPort->setText(given ? m_dir->filePath("no-such-port") : QString());
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.front().startsWith("DeviceNotFoundError error raised, with message : " + says),
                 qPrintable(m_messages.front()));
        QCOMPARE(status0(), QStringLiteral("Status : CONNECTION ERROR"));
        QCOMPARE(m_main->ButtonConnectDisconnect->text(), QStringLiteral("Connect"));
        // This state differs from LinkIdle, which is what a connection that was opened and closed
        // leaves behind. Here the open fails before the thread is ever started.
        QCOMPARE(m_main->LinkThread->linkState(), LinkNeverStarted);
        QVERIFY(!m_main->LinkThread->isRunning());
    }

    void oneDeviceOneHolder()
    {
        // The same device by its name and through a link to it: the second open
        // is refused, also for root, which exclusive mode does not stop.
        const QString link = m_dir->filePath("by-id-link");
        QVERIFY(QFile::link(m_peer->slavePath(), link));
        LinkPort first;
        // The first open goes through the link and the second by the device's own name, so the
        // refusal below holds only if both names lead to the same lock.
        QVERIFY(first.open(link));
        LinkPort second;
        QVERIFY(!second.open(m_peer->slavePath()));
        // Who holds it, from its lock file: here this very process.
        QVERIFY2(second.errorText().contains("is in use by") &&
                     second.errorText().contains(
                         QStringLiteral("process %1 ").arg(QCoreApplication::applicationPid())),
                 qPrintable(second.errorText()));
        // Closing gives the lock back, and the same LinkPort object that was refused can then open
        // the device.
        first.close();
        QVERIFY(second.open(m_peer->slavePath()));
    }

    // What the lock file of a device says of why it cannot be had.
    void lockProblems_data()
    {
        QTest::addColumn<bool>("alive");
        QTest::addColumn<bool>("othersAccount");
        QTest::addColumn<QString>("said");
        QTest::newRow("a running process holds it") << true << false << "is in use by ambrel process ";
        // Qt removes such a lock itself when the device is opened.
        QTest::newRow("a process of ours ended") << false << false << "";
        QTest::newRow("a process of another account ended")
            << false << true << "which has ended; only that account";
    }
    // Writes a lock file by hand in a temporary folder and asks lockProblem about it, so the cases
    // need neither a real device nor the system's lock folders.
    void lockProblems()
    {
        QFETCH(bool, alive);
        QFETCH(bool, othersAccount);
        QFETCH(QString, said);
        if (othersAccount && ::geteuid() != 0)
            QSKIP("a lock of another account is made by root only");
        // A short process that is run to its end supplies a process id that did exist and is no
        // longer running, which is less arbitrary than a made-up number.
        QProcess ended;
        ended.start("true");
        QVERIFY(ended.waitForStarted());
        // The id must be read between waitForStarted and waitForFinished, because QProcess reports
        // 0 once the process has ended.
        const qint64 pid = alive ? QCoreApplication::applicationPid() : ended.processId();
        QVERIFY(ended.waitForFinished());
        QVERIFY(pid > 0);
        QTemporaryDir folder;
        // The device path is turned into the file name by dropping "/dev/" and replacing the
        // remaining slash with an underscore: /dev/pts/77 becomes LCK..pts_77.
        const QString lock = folder.filePath("LCK..pts_77");
        // The layout is that of QLockFile: process id, application name and host name, a line
        // each. The "ambrel" in the expected text "is in use by ambrel process" matches the second
        // line.
        QVERIFY(testfiles::writeFile(lock, QByteArray::number(pid) + "\nambrel\nline-pc\n"));
        if (othersAccount)
            QCOMPARE(::chown(lock.toLocal8Bit().constData(), 65534, 65534), 0);
        const QString problem = LinkPort::lockProblem("/dev/pts/77", {folder.path()});
        if (said.isEmpty()) {
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        } else {
            // The message must name the device, the process and the lock file itself, so that an
            // operator can find what stands in the way.
            QVERIFY2(problem.startsWith("/dev/pts/77 ") && problem.contains(said) &&
                         problem.contains(QStringLiteral("process %1").arg(pid)) && problem.contains(lock),
                     qPrintable(problem));
        }
        // The lock of one device says nothing about another: device 78 has no file in the same
        // folder and so no problem.
        QVERIFY(LinkPort::lockProblem("/dev/pts/78", {folder.path()}).isEmpty());
    }

    // The folder is checked before the connection is made: a missing one gives the message and
    // leaves the link unconnected, although the port itself could be opened.
    void outputFolderChecks()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->EditOutputPath->setText(m_dir->filePath("missing"));
        m_main->EditPort->setText(m_peer->slavePath());
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        QCOMPARE(m_messages, QStringList{"Select a valid output directory"});
        QVERIFY(!m_main->LinkThread->Connected);

        // With logging off the folder is not looked at.
        m_main->CheckBoxEnableLogging->setChecked(false);
        connectMain();
        // With logging and graph both off, their two buttons stay grey even while connected. The
        // port field and the logging group are locked for the length of the connection, while Set
        // can be used before any frame has come.
        QVERIFY(!m_main->BitBtnHold->isEnabled());
        QVERIFY(!m_main->ButtonShowGraph->isEnabled());
        QVERIFY(!m_main->GroupBoxLogAndGraph->isEnabled());
        QVERIFY(!m_main->EditPort->isEnabled());
        QVERIFY(m_main->BitBtnSet->isEnabled());
    }

    void framesDecodeAndShow()
    {
        // Made before the first connection so that the thread's first start is counted; the check
        // at the end relies on the total being exactly 1.
        QSignalSpy started(m_main->LinkThread.get(), &QThread::started);
        connectMain();
        QVERIFY(m_peer->write(weightFrame(5, 1500)));
        QTRY_COMPARE(status1(), "Code : " + weightFrame(5, 1500).trimmed() + " [valid]");
        QCOMPARE(m_main->LinkThread->Status.Weight, 1500);
        QCOMPARE(m_main->LinkThread->Status.ContainerNumber, 5);

        // Two bad lines in one write: the panel ends on the second. Its markup must appear as
        // typed, which is why the label's format is checked to be plain text.
        QVERIFY(m_peer->write("#1,2,3\r\n<b>bold</b>\r\n"));
        QTRY_COMPARE(status1(), QStringLiteral("Code : <b>bold</b> [invalid]"));
        QCOMPARE(m_main->StatusPanel1->textFormat(), Qt::PlainText);
        // An invalid line changes the panel but not the decoded status: the weight is still that
        // of the last good frame.
        QCOMPARE(m_main->LinkThread->Status.Weight, 1500);

        QVERIFY(m_peer->write("#$\r\n"));
        // A frame with no fields between its marks still counts as valid.
        QTRY_COMPARE(status1(), QStringLiteral("Code : #$ [valid]"));

        disconnectMain();
        QVERIFY(m_main->LabelScreen->text().isEmpty());
        // The thread outlives the connection and rests in LinkIdle; the reconnect below depends on
        // that.
        QCOMPARE(m_main->LinkThread->linkState(), LinkIdle);
        for (QPushButton* b : {m_main->BitBtnStartStop, m_main->BitBtnMenu, m_main->BitBtnSet,
                               m_main->BitBtnHold, m_main->ButtonShowGraph})
            QVERIFY(!b->isEnabled());
        QCOMPARE(m_main->BitBtnStartStop->text(), QStringLiteral("Start"));
        QVERIFY(m_main->EditPort->isEnabled());
        QVERIFY(m_main->GroupBoxLogAndGraph->isEnabled());
        QCOMPARE(status1(), QStringLiteral("Code : #$ [valid]")); // kept after disconnect

        // Reconnect: polling resumes on the same thread, which is not started again.
        connectMain();
        QVERIFY(m_peer->write(weightFrame(6, 1600)));
        QTRY_COMPARE(m_main->LinkThread->Status.Weight, 1600);
        QCOMPARE(started.count(), 1);
    }

    // The line monitor shows each line as it came, with its verdict, as text
    // or hex; paused it holds still while lines are still recorded; Find
    // goes to a line by its text or verdict.
    void lineMonitorShowsEveryLine()
    {
        connectMain();
        // The invalid line is put between two valid ones, so a row out of place would show. It
        // becomes row 1, with its verdict in column 1 and its content in column 2.
        QVERIFY(m_peer->write(weightFrame(5, 1500) + "#1,2,3\r\n" + weightFrame(6, 1600)));
        QTRY_COMPARE(m_main->Lines.total(), qint64(3));
        // The monitor is opened with its keyboard shortcut, and shortcuts are delivered only to an
        // active window, hence the wait for activation first.
        QApplication::setActiveWindow(m_main.get());
        QVERIFY(QTest::qWaitForWindowActive(m_main.get()));
        QTest::keyClick(m_main.get(), Qt::Key_M, Qt::ControlModifier);
        TFormMonitor* monitor = m_main->monitor();
        QVERIFY(monitor && monitor->isVisible());
        QAbstractItemModel& rows = *monitor->TableLines->model();
        QTRY_COMPARE(rows.rowCount(), 3);
        QCOMPARE(rows.index(1, 1).data().toString(), frameVerdict("#1,2,3"));
        QCOMPARE(rows.index(1, 2).data().toString(), QStringLiteral("#1,2,3"));
        QCOMPARE(rows.index(0, 1).data().toString(), QStringLiteral("valid"));
        // Index 1 is the hexadecimal view. "#1,2,3" becomes 23 31 2C 32 2C 33, one pair for each
        // character, and the line end is not part of the recorded line.
        monitor->ComboBoxShow->setCurrentIndex(1);
        QCOMPARE(rows.index(1, 2).data().toString(), QStringLiteral("23 31 2C 32 2C 33"));
        monitor->ButtonPauseClick();
        QVERIFY(m_peer->write(weightFrame(7, 1700)));
        QTRY_COMPARE(m_main->Lines.total(), qint64(4));
        // The count follows; the list holds still.
        QTRY_VERIFY(monitor->LabelCount->text().contains("4 lines read"));
        QCOMPARE(rows.rowCount(), 3);
        // Only row 1 can match: the text is found in its verdict, while the other rows say
        // "valid", which does not contain "invalid".
        monitor->EditFind->setText("invalid");
        QVERIFY(monitor->findNext());
        QCOMPARE(monitor->TableLines->currentIndex().row(), 1);
        monitor->EditFind->setText("nowhere");
        QVERIFY(!monitor->findNext());
        // The same button resumes, and the line that came during the pause then appears as the
        // fourth row.
        monitor->ButtonPauseClick();
        QTRY_COMPARE(rows.rowCount(), 4);
        disconnectMain();
    }

    void splitFrameIsReadWhole()
    {
        connectMain();
        // This frame is 50 bytes long, so the cuts give pieces of 20, 20 and 10 bytes, and only
        // the last one carries the line end. The pauses let the link read each piece by itself.
        const QByteArray f = weightFrame(9, 1234);
        QVERIFY(m_peer->write(f.left(20)));
        QTest::qWait(15);
        QVERIFY(m_peer->write(f.mid(20, 20)));
        QTest::qWait(15);
        QVERIFY(m_peer->write(f.mid(40)));
        QTRY_COMPARE(m_main->LinkThread->Status.Weight, 1234);
        QCOMPARE(status1(), "Code : " + f.trimmed() + " [valid]");
    }

    void twoFramesAtOnce()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        // A save empties the rows shown, so the interval is set far above the number of frames.
        // With a small one the expected row count might never be seen.
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        connectMain();
        QVERIFY(m_peer->write(weightFrame(1, 1000) + weightFrame(2, 2000)));
        QTRY_COMPARE(m_main->LogRows.rowCount(), 2);
        QCOMPARE(m_main->LogRows.cell(0, 1), QStringLiteral("1"));
        QCOMPARE(m_main->LogRows.cell(1, 1), QStringLiteral("2"));
    }

    void newestRowIsScrolledIntoView()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        connectMain();
        QByteArray frames;
        for (int i = 1; i <= 60; ++i)
            frames += weightFrame(i, i);
        QVERIFY(m_peer->write(frames));
        QTableView* view = m_main->ListViewLog;
        // The row counts as shown only when the whole cell is inside the viewport, not when its
        // edge peeps in.
        auto newestInView = [&] {
            const QModelIndex last = view->model()->index(view->model()->rowCount() - 1, 0);
            return view->viewport()->rect().contains(view->visualRect(last));
        };
        QTRY_COMPARE(view->model()->rowCount(), 60);
        // Waited for apart from the row count, since the scrolling may come after the row is
        // added.
        QTRY_VERIFY(newestInView());
        // Also after the operator scrolled up, and without touching the selection.
        view->selectRow(3);
        view->scrollToTop();
        // Proves the list is taller than the view. If all rows fitted, the check after the next
        // frame would pass without any scrolling.
        QVERIFY(!newestInView());
        QVERIFY(m_peer->write(weightFrame(61, 61)));
        QTRY_COMPARE(view->model()->rowCount(), 61);
        QTRY_VERIFY(newestInView());
        QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(view->selectionModel()->selectedRows().front().row(), 3);
    }

    void longLineDoesNotFreeze()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        connectMain();
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(10);
        QElapsedTimer clock;
        clock.start();
        // Writing has to happen on another thread, because the GUI thread must keep its event loop
        // running to read the bytes and serve the timer being measured.
        std::thread writer([this] {
            m_peer->write(weightFrame(1, 100));
            // Builds one line of 100 times 1024 bytes, 102,400 in all, over at least 200 ms, with
            // no line end until the loop is done.
            for (int i = 0; i < 100; ++i) {
                m_peer->write(QByteArray(1024, 'A'));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // The line end closes the long line first, so that the second frame starts on a line
            // of its own. The long line is no frame and adds no row, hence the two rows expected.
            m_peer->write("\r\n" + weightFrame(2, 200));
        });
        QTRY_COMPARE_WITH_TIMEOUT(m_main->LogRows.rowCount(), 2, 10000);
        writer.join();
        const qint64 elapsed = clock.elapsed();
        // The GUI kept serving its timer while the bytes streamed in.
        QVERIFY2(ticks >= elapsed / 10 / 4, qPrintable(QString("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
        QVERIFY(status1().endsWith(" [valid]"));
        QCOMPARE(m_main->LogRows.cell(1, 1), QStringLiteral("2"));
    }

    void framesStreamWhileKeysAreSent()
    {
        // Frames a few milliseconds apart, as on the line: between them the
        // loop rests and arriving frames are stepped on the GUI thread; keys
        // asked for meanwhile still go out, and every frame is logged in order.
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        connectMain();
        // At 3 ms or more each, 300 frames take at least 900 ms, so both keys, asked for after
        // about 250 and 500 ms, fall inside the stream.
        constexpr int Frames = 300;
        std::thread writer([this] {
            for (int i = 1; i <= Frames; ++i) {
                m_peer->write(weightFrame(i, 10 * i));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        QTest::qWait(250);
        QVERIFY(m_main->LogRows.rowCount() > 0); // rows follow the frames, not the end of the stream
        m_main->RequestKey(KeyStartStop);
        QTest::qWait(250);
        m_main->RequestKey(KeyMenu);
        writer.join();
        QTRY_COMPARE(m_main->LogRows.rowCount(), Frames);
        for (int i = 0; i < Frames; ++i)
            QCOMPARE(m_main->LogRows.cell(i, 1), QString::number(i + 1));
        // Both keys went out once each, in the order they were asked for.
        QCOMPARE(keysSent(2), QByteArray("12"));
        disconnectMain();
    }

    void onlyTheLastOfTwoKeysIsSent()
    {
        connectMain();
        // Lets the new connection settle and throws away anything already received, so that what
        // is collected below comes from the two requests.
        QTest::qWait(50);
        m_peer->readAvailable();
        // The event loop does not run between these two calls. The second request replaces the
        // first instead of queuing behind it, so one byte is sent.
        m_main->RequestKey(KeyStartStop);
        m_main->RequestKey(KeyMenu); // both before the loop's next pass: the GUI thread is busy here
        QCOMPARE(keysSent(1), QByteArray("2"));
        QCOMPARE(m_main->LinkThread->linkState(), LinkPolling);
    }

    void disconnectIsNotOverwrittenByAKey()
    {
        connectMain();
        m_main->RequestKey(KeyStartStop);
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        m_main->RequestKey(KeyMenu); // ignored: a disconnect is under way
        // Not turned into a key step: still disconnecting, or (on a busy
        // machine, where the close may already have run) closed.
        const LinkStates state = m_main->LinkThread->linkState();
        QVERIFY2(state == LinkDisconnect || state == LinkIdle, qPrintable(QString::number(state)));
        QTRY_COMPARE(status0(), QStringLiteral("Status : DISCONNECTED"));
        QCOMPARE(m_main->LinkThread->linkState(), LinkIdle);
        // The key asked for after the click is never sent. The one before it
        // is sent if the loop had already taken it when the click came.
        const QByteArray sent = keysSent(0);
        // Exactly two outcomes are allowed, nothing or the single byte of the first key. A Menu
        // byte in any position fails.
        QVERIFY2(sent.isEmpty() || sent == QByteArray(1, KeyStartStop), sent.constData());
    }

    void disconnectIsNotUndoneByAFrameInFlight()
    {
        // Frames as fast as the line takes them: a frame step the loop handed
        // over just before the click runs after it, and must leave the screen
        // and the keys as the Disconnect left them.
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            for (int i = 1; writing; ++i) {
                m_peer->write(weightFrame(i, i % 1000), 50); // the line fills while disconnected
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        // Clears the flag before joining, or the join would wait for ever. As a guard it also runs
        // when a check returns early; destroying a thread that is still joinable would end the
        // whole program.
        auto stopWriter = qScopeGuard([&] {
            writing = false;
            writer.join();
        });
        // Whether a frame is in flight at the moment of the click is a matter of timing, so the
        // attempt is repeated.
        for (int attempt = 0; attempt < 10; ++attempt) {
            connectMain();
            // Text on the screen shows that frames are being stepped, so the click lands amid them
            // and the empty screen below means something.
            QTRY_VERIFY(!m_main->LabelScreen->text().isEmpty());
            QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
            // The close is the loop's last step of the connection: whatever
            // was in flight has run once it shows.
            QTRY_COMPARE(status0(), QStringLiteral("Status : DISCONNECTED"));
            QVERIFY2(m_main->LabelScreen->text().isEmpty(), qPrintable(m_main->LabelScreen->text()));
            for (QPushButton* key : {m_main->BitBtnStartStop, m_main->BitBtnMenu, m_main->BitBtnSet})
                QVERIFY2(!key->isEnabled(), qPrintable(key->text()));
            QCOMPARE(m_main->ButtonConnectDisconnect->text(), QStringLiteral("Connect"));
        }
    }

    void openingALogKeepsTheLinkGoing()
    {
        // A log being read for the fill report (here a pipe that is written
        // slowly, so the reading takes as long as the test needs) does not
        // hold the frames up: their rows keep the spacing they came with.
        TFormFills fills;
        fills.show();
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->EditOutputPath->setText(m_dir->path());
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        connectMain();
        const QString pipe = m_dir->filePath("slow-log.csv");
        // A named pipe gives the test control of the reading: the reader gets no end of file until
        // the writing side closes.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

        constexpr int Frames = 300;
        std::atomic<bool> framesDone{false};
        QElapsedTimer sending;
        std::thread frames([&] {
            sending.start();
            for (int i = 1; i <= Frames; ++i) {
                m_peer->write(weightFrame(i, i), 100);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            framesDone = true;
        });
        std::thread log([&] {
            // Opening a pipe for writing blocks until someone opens it for reading, so this thread
            // waits here until openLogs has begun.
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY);
            const QByteArray rows = LogModel::captions().join(',').toLatin1() +
                                    "\r\n2026/12/16 06:33:34.799,1,0,0,0,1000,Auto fill,Filling,0,\r\n";
            if (fd >= 0 && ::write(fd, rows.constData(), size_t(rows.size())) == rows.size()) {
                // Holding the pipe open keeps the reading unfinished until the last frame is sent.
                // The limit of 10 seconds lets the thread end even if that never happens.
                for (int waited = 0; !framesDone && waited < 10000; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd >= 0)
                ::close(fd);
        });
        // The frame thread is joined first because it sets framesDone, which the log thread is
        // waiting for.
        auto join = qScopeGuard([&] {
            frames.join();
            log.join();
        });
        // openLogs returns while the reading is still going on; the progress bar and the cancel
        // button show this to the operator.
        fills.openLogs({pipe});
        QVERIFY(fills.reading());
        QVERIFY(fills.ProgressRead->isVisible() && fills.ButtonCancelRead->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(framesDone.load(), 20000);
        const qint64 sendingMs = sending.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(!fills.reading(), 20000);
        QTRY_COMPARE(m_main->LogRows.rowCount(), Frames);
        QCOMPARE(fills.shownBook().records().size(), size_t(1)); // the fill cut by the end of the log
        // Stepped as they came, not in a burst after the reading: the rows
        // span most of the time the frames took to send.
        const qint64 spanMs = m_main->LogRows.row(Frames - 1).timeMs - m_main->LogRows.row(0).timeMs;
        // The frames take at least 300 times 5 ms, or 1500 ms, to send, so the row times must then
        // spread over more than 750 ms. Rows stamped in one burst would lie close together.
        QVERIFY2(spanMs > sendingMs / 2,
                 qPrintable(QStringLiteral("rows over %1 ms, frames over %2 ms").arg(spanMs).arg(sendingMs)));
    }

    void cancelledReadingLeavesTheReportAsItWas()
    {
        TFormFills fills;
        fills.show();
        const QString pipe = m_dir->filePath("endless-log.csv");
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        const QString before = fills.LabelSource->text();
        std::atomic<bool> release{false};
        // Writes the header alone and then keeps the pipe open, so the reading cannot end by
        // itself before the cancel.
        std::thread log([&] {
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY);
            const QByteArray header = LogModel::captions().join(',').toLatin1() + "\r\n";
            if (fd >= 0 && ::write(fd, header.constData(), size_t(header.size())) == header.size())
                for (int waited = 0; !release && waited < 10000; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (fd >= 0)
                ::close(fd);
        });
        auto join = qScopeGuard([&] {
            release = true;
            log.join();
        });
        fills.openLogs({pipe});
        QVERIFY(fills.reading());
        QVERIFY(!fills.ButtonOpenLog->isEnabled());
        // The cancel must show at once, although the reading thread may still be blocked on the
        // pipe, which is not released until later.
        QTest::mouseClick(fills.ButtonCancelRead, Qt::LeftButton);
        QVERIFY(!fills.reading());
        QVERIFY(fills.ProgressRead->isHidden());
        QCOMPARE(fills.LabelSource->text(), before);
        release = true; // the thread ends with the file; its result is not shown
        // Waited for and not checked at once, because the button comes back only when the reading
        // thread has ended.
        QTRY_VERIFY(fills.ButtonOpenLog->isEnabled());
        QVERIFY(!fills.ButtonLive->isEnabled()); // still the live fills
        QCOMPARE(m_messages.size(), 0);
    }

    void keysFromTheButtons()
    {
        connectMain();
        QTest::mouseClick(m_main->BitBtnStartStop, Qt::LeftButton);
        QCOMPARE(keysSent(1), QByteArray("1"));
        QTest::mouseClick(m_main->BitBtnMenu, Qt::LeftButton);
        QCOMPARE(keysSent(1), QByteArray("2"));

        // Set: decided by timer ticks between press and release, any mouse button.
        QTest::mousePress(m_main->BitBtnSet, Qt::LeftButton);
        QVERIFY(m_main->TimerButtonDuration->isActive());
        // The timer's handler is called directly, so the result does not depend on real time. Two
        // ticks make a short press, sent as "3"; three make a long one, sent as "4".
        m_main->TimerButtonDurationTimer();
        m_main->TimerButtonDurationTimer();
        QTest::mouseRelease(m_main->BitBtnSet, Qt::LeftButton);
        QVERIFY(!m_main->TimerButtonDuration->isActive());
        QCOMPARE(keysSent(1), QByteArray("3"));
        QTest::mousePress(m_main->BitBtnSet, Qt::RightButton);
        for (int i = 0; i < 3; ++i)
            m_main->TimerButtonDurationTimer();
        QTest::mouseRelease(m_main->BitBtnSet, Qt::RightButton);
        QCOMPARE(keysSent(1), QByteArray("4"));

        // The space bar presses Start/Stop but never Set.
        m_main->BitBtnSet->setFocus();
        // The space bar is sent with the focus on Set itself, so the missing byte comes from how
        // Set treats the key and not from the focus.
        QTest::keyClick(m_main->BitBtnSet, Qt::Key_Space);
        QCOMPARE(keysSent(0), QByteArray());
        m_main->BitBtnStartStop->setFocus();
        QTest::keyClick(m_main->BitBtnStartStop, Qt::Key_Space);
        QCOMPARE(keysSent(1), QByteArray("1"));
    }

    void greyedOutSetSendsNothing()
    {
        connectMain();
        // The events are sent straight to the button, so they also reach it while it is grey, and
        // a double click can be sent without a press before it. A release reports no button as
        // still held, as Qt does.
        auto mouse = [this](QEvent::Type type) {
            QMouseEvent e(type, QPointF(20, 20), m_main->BitBtnSet->mapToGlobal(QPointF(20, 20)),
                          Qt::LeftButton, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                          Qt::NoModifier);
            QApplication::sendEvent(m_main->BitBtnSet, &e);
        };
        // A manual fill running: Set is greyed out; neither a click nor a long hold on it sends.
        QVERIFY(m_peer->write(frame({{4, 1}, {5, 1}})));
        QTRY_VERIFY(!m_main->BitBtnSet->isEnabled());
        mouse(QEvent::MouseButtonPress);
        mouse(QEvent::MouseButtonRelease);
        // A press on a grey button followed by three ticks would be a long hold if the press had
        // been accepted.
        mouse(QEvent::MouseButtonPress);
        for (int i = 0; i < 3; ++i)
            m_main->TimerButtonDurationTimer();
        mouse(QEvent::MouseButtonRelease);
        QCOMPARE(keysSent(0), QByteArray());

        // Pressed while enabled, greyed out (weighing) before the release: nothing.
        QVERIFY(m_peer->write(frame()));
        QTRY_VERIFY(m_main->BitBtnSet->isEnabled());
        // The button is enabled at the press and grey at the release, so the press alone must not
        // be enough to send a key.
        mouse(QEvent::MouseButtonPress);
        QVERIFY(m_peer->write(frame({{6, 1}})));
        QTRY_VERIFY(!m_main->BitBtnSet->isEnabled());
        mouse(QEvent::MouseButtonRelease);
        QCOMPARE(keysSent(0), QByteArray());

        // Enabled again: a tap, then at once a long hold that Qt reports as a double click.
        QVERIFY(m_peer->write(frame()));
        QTRY_VERIFY(m_main->BitBtnSet->isEnabled());
        mouse(QEvent::MouseButtonPress);
        mouse(QEvent::MouseButtonRelease);
        QCOMPARE(keysSent(1), QByteArray("3"));
        // Qt delivers the second press of a quick pair as a double click in place of a press. The
        // duration timer has to start on that event too, or the hold would be lost.
        mouse(QEvent::MouseButtonDblClick);
        QVERIFY(m_main->TimerButtonDuration->isActive());
        for (int i = 0; i < 3; ++i)
            m_main->TimerButtonDurationTimer();
        mouse(QEvent::MouseButtonRelease);
        QCOMPARE(keysSent(1), QByteArray("4"));
    }

    void keysAmidSplitLines()
    {
        // Frames in pieces a few milliseconds apart: reads time out on partial
        // lines, and every key pressed meanwhile still reaches the machine.
        connectMain();
        std::atomic<bool> stop = false;
        std::thread writer([&] {
            for (int i = 1; !stop; ++i) {
                const QByteArray f = weightFrame(i, i);
                for (int part = 0; part < 3 && !stop; ++part) {
                    // Both bounds are rounded down the same way, so each piece begins where the
                    // last ended. A 47-byte frame is cut at 15 and 31, into pieces of 15, 16 and
                    // 16 bytes.
                    const qsizetype from = part * f.size() / 3, to = (part + 1) * f.size() / 3;
                    m_peer->write(f.mid(from, to - from));
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        QByteArray expected;
        for (int i = 0; i < 30; ++i) {
            // The two keys alternate, so a late byte from the press before would be seen as the
            // wrong key.
            const char key = i % 2 ? KeyMenu : KeyStartStop;
            m_main->RequestKey(key);
            expected += key;
            // One press at a time, as a person presses: each waits for its byte.
            QElapsedTimer t;
            t.start();
            QByteArray got;
            // Each key has up to a second to arrive. The short waits run the event loop, which the
            // link needs to take the request and step frames.
            while (got.isEmpty() && t.elapsed() < 1000) {
                QTest::qWait(5);
                got = m_peer->readAvailable();
            }
            if (got != QByteArray(1, key)) {
                // The writer is stopped and joined by hand here, since QFAIL returns from the test
                // and the thread must not be destroyed while joinable.
                stop = true;
                writer.join();
                QFAIL(qPrintable(QString("press %1: sent \"%2\"").arg(i).arg(QString::fromLatin1(got))));
            }
        }
        stop = true;
        writer.join();
        QTRY_VERIFY2(status1().endsWith("$ [valid]"), qPrintable(status1()));
    }

    // Field 12 is the step code and field 20 the weight quoted on the screen. The frame at step 21
    // comes first so that the next one is a change to step 22.
    void calibrationSendsTheAutomaticSet()
    {
        connectMain();
        QVERIFY(m_peer->write(frame({{11, 15}, {12, 21}, {20, 1000}})));
        QTRY_COMPARE(m_main->LinkThread->Status.StepCode, 21);
        // Empties what has been received, so that the "3" below can only come from the change of
        // step.
        m_peer->readAvailable();
        QVERIFY(m_peer->write(frame({{11, 15}, {12, 22}, {20, 1000}})));
        QCOMPARE(keysSent(1), QByteArray("3"));
        QCOMPARE(m_main->LinkThread->LastKey, QStringLiteral("SetShort"));
        QVERIFY(m_main->LabelScreen->text().startsWith("Step2/4 Selected\nweight at 1000gr"));
        // The device still at step 22: no second press.
        QVERIFY(m_peer->write(frame({{11, 15}, {12, 22}, {20, 1000}})));
        // The key belongs to the change into step 22, not to being there; a repeated frame must
        // not press Set again.
        QCOMPARE(keysSent(0), QByteArray());
    }

    void unplugShowsLostAndDisconnectStillSaves()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->EditOutputPath->setText(m_dir->path());
        // Above the three frames sent, so no autosave takes place and the file comes from the loss
        // or the disconnect alone.
        m_main->SpinEditSaveEveryXEntries->setValue(100);
        connectMain();
        for (int i = 1; i <= 3; ++i)
            QVERIFY(m_peer->write(weightFrame(i, 100 * i)));
        QTRY_COMPARE(m_main->LogRows.rowCount(), 3);
        m_peer->hangUp();
        QTRY_COMPARE(status0(), QStringLiteral("Status : CONNECTION LOST"));
        m_main->RequestKey(KeyMenu); // dropped without a message
        // Disconnect is still offered after a loss and goes through the same stages as for a live
        // connection.
        disconnectMain();
        const QStringList files = QDir(m_dir->path()).entryList({"*.csv"});
        QCOMPARE(files.size(), 1);
        QFile csv(m_dir->filePath(files.front()));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        // The header and three rows make four line ends. The rows leave the list once they are in
        // the file.
        QCOMPARE(csv.readAll().count("\r\n"), 4);
        QCOMPARE(m_main->LogRows.rowCount(), 0);
    }

    void closingIsRefusedWhileConnected()
    {
        connectMain();
        // The refused close leaves the window and the connection as they are and only tells the
        // operator what to do.
        QVERIFY(!m_main->close());
        QCOMPARE(status0(), QStringLiteral("Status : DISCONNECT the device!"));
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        // Between the click and the port's closing the window still stays.
        if (m_main->LinkThread->Connected)
            QVERIFY(!m_main->close());
        QTRY_VERIFY(!m_main->LinkThread->Connected);
        QVERIFY(m_main->close());
        // A successful close also ends the link's thread, which a disconnect alone leaves running.
        QVERIFY(!m_main->LinkThread->isRunning());
        QVERIFY(QFile::exists("Settings.ini"));
    }

    void logAutosaveAndDisconnect()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        // The folder is given with a trailing slash on purpose; the file must still land directly
        // in it.
        m_main->EditOutputPath->setText(m_dir->path() + "/");
        // With 250 frames, saves fall due at 100 and 200 rows, which leaves 50 in the list. The
        // disconnect writes those to the same file.
        m_main->SpinEditSaveEveryXEntries->setValue(100);
        connectMain();
        QVERIFY(m_main->BitBtnHold->isEnabled());
        QByteArray all;
        for (int i = 1; i <= 250; ++i)
            all += weightFrame(i, 1000 + i);
        // Sent from another thread so that the GUI thread is free to read while the batch is being
        // written.
        std::thread writer([&] { m_peer->write(all); });
        QTRY_COMPARE_WITH_TIMEOUT(m_main->LinkThread->Status.ContainerNumber, 250, 10000);
        writer.join();
        QCOMPARE(m_main->LogRows.rowCount(), 50);
        disconnectMain();
        const QStringList files = QDir(m_dir->path()).entryList({"*.csv"});
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.front(), m_main->LinkThread->LogFileStamp + ".csv");
        QFile csv(m_dir->filePath(files.front()));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = csv.readAll().split('\n');
        // Splitting on the newline gives the header, 250 rows and an empty piece after the last
        // line end: 252.
        QCOMPARE(lines.size(), 252);
        QVERIFY(lines[0].startsWith("TIME,CONTAINER NUMBER,"));
        for (int i = 1; i <= 250; ++i)
            QCOMPARE(lines[i].split(',')[1].toInt(), i);
    }

    // A connection with logging on leaves a file even when no frame came: one line, the header.
    void emptyConnectionWritesHeaderOnly()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->EditOutputPath->setText(m_dir->path());
        connectMain();
        disconnectMain();
        const QStringList files = QDir(m_dir->path()).entryList({"*.csv"});
        QCOMPARE(files.size(), 1);
        QFile csv(m_dir->filePath(files.front()));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QCOMPARE(csv.readAll().count("\r\n"), 1);
    }

    void failedSavesLoseNothing()
    {
        const QString folder = m_dir->filePath("out");
        QVERIFY(QDir().mkdir(folder));
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->EditOutputPath->setText(folder);
        // A save falls due at every second row: frames 1 and 2 go to the file at once, which shows
        // saving works before the folder is taken away.
        m_main->SpinEditSaveEveryXEntries->setValue(2);
        connectMain();
        QVERIFY(m_peer->write(weightFrame(1, 1) + weightFrame(2, 2)));
        QTRY_COMPARE(m_main->LinkThread->Status.ContainerNumber, 2);
        QCOMPARE(m_main->LogRows.rowCount(), 0);
        QVERIFY(m_main->LabelLogWarning->isHidden());

        QVERIFY(QDir(folder).removeRecursively());
        // The save due at two rows fails for want of a folder. Rows 3 and 4 stay in the list, row
        // 5 joins them, and the warning counts all three.
        QVERIFY(m_peer->write(weightFrame(3, 3) + weightFrame(4, 4) + weightFrame(5, 5)));
        QTRY_COMPARE(m_main->LogRows.rowCount(), 3);
        QVERIFY(!m_main->LabelLogWarning->isHidden());
        QTRY_VERIFY(m_main->LabelLogWarning->text().contains("3 rows waiting"));

        // The folder is back: the rows land on the next try, a second at most after the failure.
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(m_peer->write(weightFrame(6, 6)));
        QTRY_COMPARE(m_main->LinkThread->Status.ContainerNumber, 6);
        QTRY_COMPARE(m_main->LogRows.rowCount(), 0);
        QVERIFY(m_main->LabelLogWarning->isHidden());
        disconnectMain();
        QFile csv(folder + "/" + m_main->LinkThread->LogFileStamp + ".csv");
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = csv.readAll().split('\n');
        // A new file (the first went with its folder): header and rows 3 to 6, once each.
        QCOMPARE(lines.size(), 6);
        QVERIFY(lines[0].startsWith("TIME,"));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(lines[i + 1].split(',')[1].toInt(), i + 3);
    }

    void reconnectFollowsTheAdapter_data()
    {
        QTest::addColumn<int>("awayMs");
        QTest::newRow("back at once under a new device name") << 0;
        QTest::newRow("back after three seconds") << 3000;
    }
    void reconnectFollowsTheAdapter()
    {
        // The port field holds a stable name (as /dev/serial/by-id gives), a
        // link to the adapter's device; the adapter goes and comes back as another device.
        QFETCH(int, awayMs);
        const QString folder = m_dir->filePath("out");
        QVERIFY(QDir().mkdir(folder));
        const QString stable = m_dir->filePath("usb-Ambrel_Filler_A10K4XYZ-if00-port0");
        QVERIFY(QFile::link(m_peer->slavePath(), stable));
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->EditOutputPath->setText(folder);
        // Keeps autosave out of the way, so the list can become empty only through the save made
        // when the connection is lost.
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        m_main->CheckBoxReconnect->setChecked(true);
        m_main->EditPort->setText(stable);
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        QCOMPARE(status0(), QStringLiteral("Status : CONNECTED"));
        QByteArray before;
        for (int i = 1; i <= 5; ++i)
            before += weightFrame(i, i);
        QVERIFY(m_peer->write(before));
        QTRY_COMPARE(m_main->LogRows.rowCount(), 5);

        // Made while the first peer still exists, so the system cannot give both the same device
        // name.
        PtyPeer back; // the device name it will come back under
        QVERIFY(back.slavePath() != m_peer->slavePath());
        m_peer->hangUp();
        QTRY_COMPARE(status0(), QStringLiteral("Status : CONNECTION LOST"));
        QTRY_COMPARE(m_main->LogRows.rowCount(), 0); // saved at the loss
        QVERIFY(QFile::remove(stable));              // gone from the system meanwhile
        QTest::qWait(awayMs);
        QVERIFY(QFile::link(back.slavePath(), stable));
        QElapsedTimer t;
        t.start();
        QTRY_COMPARE_WITH_TIMEOUT(status0(), QStringLiteral("Status : CONNECTED"), 3000);
        // The same limit of two seconds holds after an absence of three seconds, so the pause
        // between attempts must not grow past it.
        QVERIFY2(t.elapsed() <= 2000, qPrintable(QString::number(t.elapsed())));
        QByteArray after;
        for (int i = 6; i <= 10; ++i)
            after += weightFrame(i, i);
        QVERIFY(back.write(after));
        // Only the five new rows are in the list, since the first five were saved at the loss.
        QTRY_COMPARE(m_main->LogRows.rowCount(), 5);
        disconnectMain();

        // One file for the connection: every row once, in order.
        const QStringList files = QDir(folder).entryList({"*.csv"});
        QCOMPARE(files.size(), 1);
        QFile csv(folder + "/" + files.front());
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = csv.readAll().split('\n');
        QCOMPARE(lines.size(), 1 + 10 + 1);
        for (int i = 1; i <= 10; ++i)
            QCOMPARE(lines[i].split(',')[1].toInt(), i);
    }

    void disconnectStopsTheAttempts()
    {
        const QString stable = m_dir->filePath("stable-port");
        QVERIFY(QFile::link(m_peer->slavePath(), stable));
        m_main->CheckBoxReconnect->setChecked(true);
        m_main->EditPort->setText(stable);
        QTest::mouseClick(m_main->ButtonConnectDisconnect, Qt::LeftButton);
        QCOMPARE(status0(), QStringLiteral("Status : CONNECTED"));
        m_peer->hangUp();
        QTRY_COMPARE(status0(), QStringLiteral("Status : CONNECTION LOST"));
        // Gone from the system: the link would otherwise point at whatever
        // pseudo-terminal takes the freed number next.
        QVERIFY(QFile::remove(stable));
        QTest::qWait(1200); // an attempt or so, failing
        QVERIFY(m_main->LinkThread->reconnecting());
        disconnectMain();
        QVERIFY(!m_main->LinkThread->reconnecting());
        PtyPeer back;
        // The name works again and leads to a live device, so any attempt still being made would
        // succeed.
        QVERIFY(QFile::link(back.slavePath(), stable));
        // Longer than the two seconds within which a reconnect is expected elsewhere in these
        // tests, so an attempt left running would have shown itself.
        QTest::qWait(2500);
        QCOMPARE(status0(), QStringLiteral("Status : DISCONNECTED"));
        QVERIFY(!m_main->LinkThread->Connected);
        // Nobody holds the device: it opens at once for whoever asks.
        LinkPort probe;
        QVERIFY(probe.open(back.slavePath()));
    }

    void closingAsksForRowsAFailedSaveLeft_data()
    {
        QTest::addColumn<bool>("lose");
        QTest::newRow("saved in another folder") << false;
        QTest::newRow("lost when the operator says so") << true;
    }
    void closingAsksForRowsAFailedSaveLeft()
    {
        QFETCH(bool, lose);
        const QString folder = m_dir->filePath("out");
        QVERIFY(QDir().mkdir(folder));
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->EditOutputPath->setText(folder);
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        connectMain();
        // Removed after connecting, because Connect itself refuses a folder that is missing.
        QVERIFY(QDir(folder).removeRecursively());
        QByteArray frames;
        for (int i = 1; i <= 20; ++i)
            frames += weightFrame(i, i);
        QVERIFY(m_peer->write(frames));
        QTRY_COMPARE(m_main->LogRows.rowCount(), 20);
        disconnectMain();
        // The save at the disconnect failed, so the rows are kept in the list instead of being
        // dropped.
        QCOMPARE(m_main->LogRows.rowCount(), 20);

        // Try again (the folder is still gone), then no answer: the window stays open.
        QStringList asked;
        // An answer is the index of the button: 0 tries again, 1 chooses another folder, 2 loses
        // the rows. With -1 no button was chosen.
        QList<int> answers = {0, -1};
        setQuestionSink([&](const QString& text, const QStringList& buttons) {
            asked << text + " | " + buttons.join(" | ");
            return answers.isEmpty() ? -1 : answers.takeFirst();
        });
        // The question sink refers to local variables of this test, so both hooks must be removed
        // before those go out of scope, also when a check fails.
        auto forget = qScopeGuard([] {
            setQuestionSink({});
            setFolderChooser({});
        });
        QVERIFY(!m_main->close());
        // The second question shows that a failed retry asks again and neither closes the window
        // nor gives up the rows.
        QCOMPARE(asked.size(), 2);
        QVERIFY2(asked[0].startsWith("20 log rows are not saved: Cannot open"), qPrintable(asked[0]));
        QVERIFY2(asked[0].endsWith(" | Try again | Choose another folder... | Close and lose 20 rows"),
                 qPrintable(asked[0]));
        QCOMPARE(m_main->LogRows.rowCount(), 20);

        const QString other = m_dir->filePath("other");
        QVERIFY(QDir().mkdir(other));
        setFolderChooser([&] { return other; });
        // One answer is enough: with 1 the folder chooser supplies the new place and the save
        // succeeds, with 2 the window closes without saving.
        answers = {lose ? 2 : 1};
        QVERIFY(m_main->close());
        const QStringList csv = QDir(other).entryList({"*.csv"});
        if (lose) {
            QVERIFY(csv.isEmpty());
            return;
        }
        QCOMPARE(csv.size(), 1);
        QFile f(other + "/" + csv.front());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size(), 1 + 20 + 1);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(lines[i + 1].split(',')[1].toInt(), i + 1);
        QCOMPARE(m_main->LogRows.rowCount(), 0);
    }

    void holdMarksTheNextRowOnly()
    {
        m_main->CheckBoxEnableLogging->setChecked(true);
        m_main->SpinEditSaveEveryXEntries->setValue(9999);
        connectMain();
        QTest::mouseClick(m_main->BitBtnHold, Qt::LeftButton);
        // The second click comes before any frame. It neither cancels the mark nor stores up
        // another: the first row says true in column 9 and the second false.
        QTest::mouseClick(m_main->BitBtnHold, Qt::LeftButton);
        QVERIFY(m_peer->write(weightFrame(1, 1) + weightFrame(2, 2)));
        QTRY_COMPARE(m_main->LogRows.rowCount(), 2);
        QCOMPARE(m_main->LogRows.cell(0, 9), QStringLiteral("true"));
        QCOMPARE(m_main->LogRows.cell(1, 9), QStringLiteral("false"));
    }

    void graphPointsFollowTheBox()
    {
        m_main->CheckBoxEnableGraph->setChecked(true);
        connectMain();
        QVERIFY(m_main->ButtonShowGraph->isEnabled());
        // Each point is field 1 less field 2: 50 - 80 gives -30 and 90 - 80 gives 10.
        QVERIFY(m_peer->write(frame({{1, 50}, {2, 80}}) + frame({{1, 90}, {2, 80}})));
        QTRY_COMPARE(m_graph->Chart->series().count(), 2);
        QCOMPARE(m_graph->Chart->series().y(0), -30.0);
        QCOMPARE(m_graph->Chart->series().y(1), 10.0);
        QVERIFY(m_graph->isHidden()); // points arrive while the window is hidden
    }
};

// Supplies main() with an application object and runs the private slots. The moc file has to be
// included below it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestLink)
#include "tst_link.moc"

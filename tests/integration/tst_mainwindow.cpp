/*
 * Drives whole main windows, and the publish dialog opened from one, and checks sizes, captions,
 * enabled states, published messages and the settings files written. Each test builds its own
 * window on the stack, so no widget state passes from one test to the next. What the tests do
 * share is the working directory, which the first step moves into a temporary folder, and the
 * message sink set beside it. Widths and link states that settle only in the event loop are
 * awaited with the QTRY macros, while texts and limits set directly in a handler are compared at
 * once.
 */
#include "MqttBroker.h"
#include "publish/PublishOutput.h"
#include "ui/common/Messages.h"
#include "ui/dialogs/UnitPublish.h"
#include "ui/main/UnitMain.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using namespace ambrel;

// The temporary folder is a member so that it outlives every test; it is deleted with the test
// object.
class TestMainWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // At the design size with the settings strip open.
    static void openStrip(TFormMain& main)
    {
        // Two clicks are needed because a window from a first start is already narrow: the first
        // leaves the strip at 34 pixels and only turns the caption to "<<", the second opens it.
        // The new width reaches the panel when the layout next runs, hence the wait.
        main.resize(1264, 580);
        main.show();
        main.BitBtnToggleSettingsClick();
        main.BitBtnToggleSettingsClick(); // expanded
        QTRY_COMPARE(main.PanelTopRight->width(), 750);
    }

private slots:
    void initTestCase()
    {
        // Files named without a path, such as Settings.ini and untouched.ini, land in the
        // temporary folder from here on. It has to happen before any window is built, so that no
        // settings of the user's own directory are picked up.
        QVERIFY(QDir::setCurrent(m_dir.path()));
        // The sink drops each text it is given, so a message raised during a test has no effect
        // here.
        setMessageSink([](const QString&) {});
    }

    void designOfTheWindow()
    {
        TFormMain main;
        QCOMPARE(main.windowTitle(), QStringLiteral("Ambrel Data logger - Made By Quorvel Brannik"));
        QCOMPARE(main.minimumSize(), QSize(770, 430));
        // Captions and widths are paired by column index, so a column added to the log needs an
        // entry in both lists and a higher bound in the loop below.
        const QStringList captions = {
            "TIME",         "CONTAINER NUMBER", "WEIGHT",      "WEIGHT TARED", "TARE",
            "WEIGHT LIMIT", "ACTION",           "FILL STATUS", "DURATION",     "HOLD"};
        const QList<int> widths = {220, 80, 100, 120, 100, 120, 80, 80, 80, 280};
        for (int c = 0; c < 10; ++c) {
            QCOMPARE(main.ListViewLog->model()->headerData(c, Qt::Horizontal).toString(), captions[c]);
            QCOMPARE(main.ListViewLog->columnWidth(c), widths[c]);
        }
        QCOMPARE(main.ListViewLog->editTriggers(), QAbstractItemView::NoEditTriggers);
        // No port has been opened in this test, so none of these buttons may be pressed yet.
        for (QPushButton* b :
             {main.BitBtnStartStop, main.BitBtnMenu, main.BitBtnSet, main.BitBtnHold, main.ButtonShowGraph})
            QVERIFY(!b->isEnabled());
        QCOMPARE(main.StatusPanel0->text(), QStringLiteral("Status"));
        QCOMPARE(main.StatusPanel1->text(), QStringLiteral("Code"));
        QCOMPARE(main.StatusPanel0->width(), 220);
        // Plain text keeps Qt from guessing at markup; the screen shows texts with characters such
        // as the leading ">" of ">STARTED".
        QCOMPARE(main.LabelScreen->textFormat(), Qt::PlainText);
        QCOMPARE(main.TimerButtonDuration->interval(), 1000);
    }

    // Walks the toggle through a full cycle from its starting state: the width limit goes 34, 34,
    // 750, 34. The caption alternates with each click, so it does not by itself tell whether the
    // strip is open.
    void settingsStripFromAFirstStart()
    {
        TFormMain main;
        main.show();
        QCOMPARE(main.PanelTopRight->width(), 34);
        QCOMPARE(main.BitBtnToggleSettings->text(), QStringLiteral(">>"));
        QVERIFY(main.GroupBoxSettings->isHidden());
        QTest::mouseClick(main.BitBtnToggleSettings, Qt::LeftButton);
        QCOMPARE(main.PanelTopRight->maximumWidth(), 34);
        QCOMPARE(main.BitBtnToggleSettings->text(), QStringLiteral("<<"));
        QCOMPARE(main.BitBtnToggleSettings->toolTip(), QStringLiteral("Show settings"));
        QTest::mouseClick(main.BitBtnToggleSettings, Qt::LeftButton);
        // The limit is set in the click itself and can be compared at once; the actual width
        // follows only after the layout has run, so the next line waits for it.
        QCOMPARE(main.PanelTopRight->maximumWidth(), 750);
        QTRY_COMPARE(main.PanelTopRight->width(), 750);
        QCOMPARE(main.BitBtnToggleSettings->text(), QStringLiteral(">>"));
        QCOMPARE(main.BitBtnToggleSettings->toolTip(), QStringLiteral("Hide settings"));
        QVERIFY(main.GroupBoxSettings->isVisible());
        QTest::mouseClick(main.BitBtnToggleSettings, Qt::LeftButton);
        QCOMPARE(main.PanelTopRight->maximumWidth(), 34);
        QVERIFY(main.GroupBoxSettings->isHidden());
    }

    void decorativePicturesInTheStrip()
    {
        TFormMain main;
        openStrip(main);
        // Each row ties a picture to the group box it decorates and to its design size, which
        // differs between the two.
        const struct {
            QLabel* picture;
            QGroupBox* group;
            QSize size;
        } pictures[] = {{main.ImageSettings, main.GroupBoxInput, QSize(26, 26)},
                        {main.ImageLog, main.GroupBoxLogAndGraph, QSize(23, 26)}};
        for (const auto& p : pictures) {
            QVERIFY(p.picture->isVisible());
            QCOMPARE(p.picture->size(), p.size);
            // The size is compared in device-independent pixels: on a screen with a pixel ratio of
            // 2, a pixmap of 52 by 52 still counts as 26 by 26.
            QCOMPARE(p.picture->pixmap().deviceIndependentSize().toSize(), p.size);
            QVERIFY(!p.picture->pixmap().toImage().isNull());
            // Bottom right of its group, clear of the other controls.
            const QRect g = p.picture->geometry();
            // The picture's geometry is relative to its parent and this rectangle to the group
            // itself, so the two compare directly only while the picture is a direct child of the
            // group.
            const QRect inside = p.group->contentsRect();
            QVERIFY(inside.contains(g));
            // Allows at most 15 pixels between the picture and the right and bottom edges of the
            // group: a right edge at 200 in a group ending at 215 passes, one at 199 does not. The
            // message gives position and group size for a failure.
            QVERIFY2(inside.right() - g.right() < 16 && inside.bottom() - g.bottom() < 16,
                     qPrintable(QString("%1,%2 in %3x%4")
                                    .arg(g.x())
                                    .arg(g.y())
                                    .arg(inside.width())
                                    .arg(inside.height())));
            // Direct children only, because the geometry of a deeper widget is relative to another
            // parent and could not be compared with the picture's.
            for (QWidget* w : p.group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                // A check box may be laid out wider than its text and so reach under the picture
                // without harm; the loop after this one tests the boxes by the room their text
                // needs.
                if (w == p.picture || qobject_cast<QCheckBox*>(w))
                    continue;
                QVERIFY2(!w->geometry().intersects(g),
                         qPrintable(w->objectName() + w->metaObject()->className()));
            }
        }
        // The check boxes beside them keep their text clear of them.
        const std::pair<QCheckBox*, QLabel*> besides[] = {{main.CheckBoxShowDetails, main.ImageSettings},
                                                          {main.CheckBoxEnableGraph, main.ImageLog}};
        for (const auto& [box, picture] : besides) {
            // Position with the size hint gives the area that the indicator and caption take up,
            // not the width the layout happened to grant.
            const QRect text(box->pos(), box->sizeHint());
            QVERIFY(!text.intersects(picture->geometry()));
        }
    }

    void reconnectBoxMovesNothing()
    {
        // The controls of the strip stand where they stand without the box.
        auto places = [](TFormMain& main) {
            // Positions are mapped to the window, so a shift of a nested panel shows up in its
            // children too. The lists can be compared entry by entry because both windows are
            // built alike and findChildren returns their widgets in the same order.
            QList<QRect> r;
            for (QWidget* w : main.GroupBoxSettings->findChildren<QWidget*>())
                if (w != main.CheckBoxReconnect)
                    r << QRect(w->mapTo(&main, QPoint()), w->size());
            return r;
        };
        TFormMain with, without;
        for (TFormMain* m : {&with, &without}) {
            m->resize(1264, 580);
            m->show();
            m->BitBtnToggleSettingsClick();
            m->BitBtnToggleSettingsClick();
        }
        // A hidden widget normally gives up its room in a layout. If the box took part in one that
        // places its neighbours, they would move in this window and the two lists would differ.
        without.CheckBoxReconnect->hide();
        QTRY_COMPARE(with.PanelTopRight->width(), 750);
        QTRY_COMPARE(without.PanelTopRight->width(), 750);
        // Lets layout requests still in the queue run in both windows before the positions are
        // read.
        QTest::qWait(50);
        QVERIFY(with.CheckBoxReconnect->isVisible());
        QCOMPARE(places(with), places(without));
        // Clear of the controls around it.
        const QRect box(with.CheckBoxReconnect->pos(), with.CheckBoxReconnect->sizeHint());
        // The casts give the list one element type; without them the differing widget classes
        // would leave it undeducible.
        for (QWidget* w :
             {static_cast<QWidget*>(with.SpinEditFontSize), static_cast<QWidget*>(with.LabelDisplayFontSize),
              static_cast<QWidget*>(with.CheckBoxShowDetails)})
            QVERIFY(!box.intersects(w->geometry()));
    }

    void inputGroupKeepsItsDesignSizes()
    {
        TFormMain main;
        openStrip(main);
        // These sizes are exact on purpose: the group is fixed, and the log group beside it takes
        // up the width left over.
        QCOMPARE(main.GroupBoxInput->width(), 234);
        QCOMPARE(main.EditPort->size(), QSize(92, 29));
        QCOMPARE(main.SpinEditFontSize->size(), QSize(76, 29));
        // Every control of the group whole inside it, and its captions uncut.
        const QRect inside = main.GroupBoxInput->contentsRect();
        for (QWidget* w : main.GroupBoxInput->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            QVERIFY2(inside.contains(w->geometry()), qPrintable(w->metaObject()->className()));
            // Labels without text, such as those holding only a picture, have no caption that
            // could be cut, so only the check of their place applies to them.
            if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty())
                QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
        }
        for (QCheckBox* box : {main.CheckBoxReconnect, main.CheckBoxShowDetails})
            QVERIFY2(box->width() >= box->sizeHint().width(), qPrintable(box->text()));
        // The log group gets the rest of the strip.
        QVERIFY(main.GroupBoxLogAndGraph->width() > 309);
    }

    void additionsAreInReach_data()
    {
        // The column name has to match the variable fetched in the test, and the test runs once
        // for each row.
        QTest::addColumn<QSize>("size");
        QTest::newRow("first start") << QSize(800, 600);
        QTest::newRow("minimum") << QSize(770, 430);
        QTest::newRow("design") << QSize(1264, 580);
    }
    void additionsAreInReach()
    {
        // A new user sees Fills and the engineering door at any size the
        // window may have, and the specified controls keep their places.
        QFETCH(QSize, size);
        TFormMain main;
        main.resize(size);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // Makes sure the window really took the size of the row; had a minimum size widened it,
        // the checks below would pass without testing the small window.
        QCOMPARE(main.size(), size);
        const QRect window = main.rect();
        for (QPushButton* b : {main.BitBtnFills, main.BitBtnEngineering}) {
            QVERIFY2(b->isVisible(), qPrintable(b->text()));
            // Both this and the key rectangles below are mapped to the window, since buttons in
            // different panels have geometries that cannot be compared directly.
            const QRect inWindow(b->mapTo(&main, QPoint()), b->size());
            QVERIFY2(window.contains(inWindow), qPrintable(b->text()));
            // Not cut by the panel around it.
            QCOMPARE(b->visibleRegion().boundingRect(), b->rect());
            for (QPushButton* key : {main.BitBtnStartStop, main.BitBtnMenu, main.BitBtnSet})
                QVERIFY(!QRect(key->mapTo(&main, QPoint()), key->size()).intersects(inWindow));
        }
        // Behind the door: the monitor, publishing and the audit, the
        // monitor's key working with the menu closed.
        QCOMPARE(main.BitBtnEngineering->menu()->actions(),
                 (QList<QAction*>{main.ActionMonitor, main.ActionPublish, main.ActionAudit}));
        // A shortcut works only through a widget the action has been added to. Being in the
        // button's menu alone would not let the main window answer it.
        QVERIFY(main.actions().contains(main.ActionMonitor));
        QCOMPARE(main.ActionMonitor->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_M));
        // The status bar holds the specified panels alone.
        QCOMPARE(main.statusBar()->findChildren<QPushButton*>().size(), 0);
        // These positions are compared for all three window sizes, so the buttons must not stretch
        // or move with the window.
        QCOMPARE(main.BitBtnSet->geometry(), QRect(423, 0, 180, 72));
        QCOMPARE(main.BitBtnInfo->geometry(), QRect(656, 0, 100, 33));
        QCOMPARE(main.PanelGO->findChildren<QPushButton*>().size(), 4); // the bar as designed
    }

    // The port field suggests the ports whose name holds what is typed, and
    // nothing over the fields below it while a path of one's own is typed.
    void portSuggestionsFollowWhatIsTyped_data()
    {
        // The count follows from the two ports put into the list below: "/dev/tty" occurs in both
        // names, "USB" only in /dev/ttyUSB0, and "/tmp/sim-port" in neither.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("suggested");
        QTest::newRow("a path of one's own") << "/tmp/sim-port" << 0;
        QTest::newRow("the start of a name") << "/dev/tty" << 2;
        QTest::newRow("inside a name") << "USB" << 1;
    }
    void portSuggestionsFollowWhatIsTyped()
    {
        QFETCH(QString, typed);
        QFETCH(int, suggested);
        TFormMain main;
        main.resize(1264, 580);
        main.show();
        main.BitBtnToggleSettingsClick();
        main.BitBtnToggleSettingsClick();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // The focus has to come first: it makes the field fill in the ports of this machine, and
        // those are then replaced by a fixed pair. In the other order the real ports would
        // overwrite it.
        main.EditPort->setFocus();
        main.EditPort->clear();
        // The ports the system would list, as the field's focus fills them in.
        auto* ports = qobject_cast<QStandardItemModel*>(main.EditPort->completer()->model());
        QVERIFY(ports);
        ports->clear();
        for (const char* name : {"/dev/ttyS0", "/dev/ttyUSB0"}) {
            auto* item = new QStandardItem(QString::fromLatin1(name));
            // The completer matches against the data under its completion role, so the name has to
            // be stored there as well as in the item's text.
            item->setData(QString::fromLatin1(name), main.EditPort->completer()->completionRole());
            ports->appendRow(item);
        }
        // Typed as key events, because a completer reacts to editing by the user and setText would
        // not open its list.
        QTest::keyClicks(main.EditPort, typed);
        QAbstractItemView* popup = main.EditPort->completer()->popup();
        QCOMPARE(popup->isVisible(), suggested > 0);
        if (suggested > 0)
            QCOMPARE(main.EditPort->completer()->completionCount(), suggested);
        // Guards against inline completion, which would put the rest of a port name into the field
        // and change the path being typed.
        QCOMPARE(main.EditPort->text(), typed); // nothing typed for the operator
    }

    // The line monitor opens beside the main window where the screen has
    // room, and else over its upper part: never over its bar of buttons and
    // its status bar.
    void theMonitorLeavesTheButtonsInSight()
    {
        TFormMain main;
        // The window is put in the corner so that the room left beside it depends only on the
        // width of the screen.
        main.move(0, 0);
        main.resize(800, 600);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        main.ActionMonitor->trigger();
        QWidget* monitor = nullptr;
        // The monitor is not reached through a member of the main window here, so it is looked up
        // among the top-level windows by its object name; a hidden one does not count.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "FormMonitor" && w->isVisible())
                monitor = w;
        QVERIFY(monitor);
        // Covers everything from the top of the button bar down to the lower edge of the window,
        // in screen coordinates, and so takes in the status bar too.
        const QRect bar(main.PanelGO->mapToGlobal(QPoint()),
                        QSize(main.width(), main.height() - main.PanelGO->y()));
        // The frame geometry includes the title bar and borders, which could cover a button just
        // as the contents could.
        QVERIFY2(!monitor->frameGeometry().intersects(bar), qPrintable(QString("monitor %1,%2 %3x%4")
                                                                           .arg(monitor->x())
                                                                           .arg(monitor->y())
                                                                           .arg(monitor->width())
                                                                           .arg(monitor->height())));
        monitor->close();
    }

    void publishingStaysOutOfTheWayUntilSetUp()
    {
        TFormMain main;
        main.resize(1264, 580);
        main.show();
        QVERIFY(!main.StatusPanelBroker->isVisible());
        QVERIFY(!main.Outputs.broker());
        // With publishing and auditing never set up, saving must leave out both sections
        // altogether and not write them with default values.
        main.SaveSettings("untouched.ini");
        QFile f("untouched.ini");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray written = f.readAll();
        QVERIFY(!written.contains("[Publish]") && !written.contains("[Audit]"));
        QVERIFY(!main.Outputs.audit());
    }

    void publishingSetUpInTheDialog()
    {
        // Declared first and so destroyed last: the broker and the window both use this folder
        // until they are gone.
        QTemporaryDir work;
        MqttBroker broker(work.filePath("broker"));
        QVERIFY(broker.start());
        // Connected before the window starts to publish, so that it is there for the first frame.
        // The filter takes every topic below "plant", which is the prefix entered in the dialog.
        MqttSubscriber historian(broker.port(), "plant/#", "window-historian");
        QTRY_VERIFY(historian.connected());
        TFormMain main;
        main.EditOutputPath->setText(work.path());
        main.show();
        // Filled in while the dialog is open and checked once the click handler has returned.
        bool okWasOff = false;
        // The click handler below does not return until the dialog is closed, so the steps are
        // queued beforehand and run inside the dialog's own event loop.
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<TFormPublish*>(QApplication::activeModalWidget());
            QVERIFY(d);
            // Every row, the client certificate's among them, on a screen of 600 lines.
            QVERIFY2(d->frameGeometry().height() <= 600,
                     qPrintable(QString::number(d->frameGeometry().height())));
            QVERIFY(d->EditCertFile->isVisible() && !d->EditCertFile->isEnabled()); // TLS off
            d->CheckBoxEnabled->setChecked(true);
            d->EditHost->setText("127.0.0.1");
            d->SpinEditPort->setValue(broker.port());
            d->EditPrefix->setText("plant");
            d->EditMachine->setText("line/1"); // a second level: refused
            // A slash separates topic levels in MQTT, so "line/1" would add a level to the topic.
            // The dialog must refuse it and also say why.
            okWasOff =
                !d->Buttons->button(QDialogButtonBox::Ok)->isEnabled() && !d->LabelProblem->text().isEmpty();
            d->EditMachine->setText("F9");
            QCOMPARE(d->LabelTopics->text(), QStringLiteral("Topics: plant/F9/{status, frame, fill}"));
            // Sparkplug B wants a group, and shows its own topics; then back to JSON.
            QVERIFY(!d->EditSparkplugGroup->isEnabled());
            d->ComboBoxFormat->setCurrentIndex(1);
            QVERIFY(d->EditSparkplugGroup->isEnabled() && !d->EditPrefix->isEnabled());
            // The group is still empty at this point, and that alone keeps the OK button off; it
            // comes on once a group is entered.
            QVERIFY(!d->Buttons->button(QDialogButtonBox::Ok)->isEnabled());
            d->EditSparkplugGroup->setText("Plant");
            QVERIFY(d->LabelTopics->text().startsWith(
                "Topics: spBv1.0/Plant/{NBIRTH, NDATA, NDEATH, NCMD}/F9\n"));
            QVERIFY(d->Buttons->button(QDialogButtonBox::Ok)->isEnabled());
            // The group name stays behind in its field when the format goes back. The saved file
            // is checked further down to hold no trace of it.
            d->ComboBoxFormat->setCurrentIndex(0);
            // Accepting closes the dialog, which lets the click handler return and the test go on.
            d->Buttons->button(QDialogButtonBox::Ok)->click();
        });
        main.BitBtnPublishClick();
        QVERIFY(okWasOff);
        QVERIFY(main.Outputs.broker());
        // Connecting takes a round trip to the broker, so this gets ten seconds instead of the
        // default five.
        QTRY_COMPARE_WITH_TIMEOUT(main.StatusPanelBroker->text(),
                                  QStringLiteral("Broker : connected, 0 fills queued"), 10000);
        QVERIFY(main.StatusPanelBroker->isVisible());
        QCOMPARE(main.StatusPanel0->width(), 220);

        DeviceStatus st;
        for (int i = 1; i <= 3; ++i) {
            // Each frame carries its own weight, 100, 200 and 300, so the last message received
            // shows whether the order was kept.
            st.Weight = i * 100;
            main.Outputs.broker()->publisher().publishFrame(st, 1765866506000 + i);
        }
        FillRecord r;
        r.container = 4;
        r.target = 1000;
        // The published deviation is the settled weight less the target: 1003 - 1000 gives the 3
        // expected below.
        r.settledNet = 1003;
        main.Outputs.broker()->publisher().publishFill(r);
        QTRY_COMPARE(historian.messages("plant/F9/frame").size(), 3);
        QTRY_COMPARE(historian.messages("plant/F9/fill").size(), 1);
        QCOMPARE(QJsonDocument::fromJson(historian.messages("/frame").last().payload)
                     .object()
                     .value("Weight")
                     .toInt(),
                 300);
        QCOMPARE(QJsonDocument::fromJson(historian.messages("/fill").first().payload)
                     .object()
                     .value("deviation")
                     .toInt(),
                 3);

        main.SaveSettings("published.ini");
        QFile f("published.ini");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray ini = f.readAll();
        // Pins down the file format: true is written as -1, texts stand in quotes and lines end in
        // CR LF. The keys have to follow the section name in this order.
        QVERIFY2(ini.contains("[Publish]\r\nEnabled=-1\r\nHost=\"127.0.0.1\"") &&
                     ini.contains("Machine=\"F9\"") && !ini.contains("Sparkplug"),
                 ini.constData());
    }

    void toggleStaysAtTheRightEdge()
    {
        // A restart with the strip open: 750 wide, group hidden, the toggle at the strip's right edge.
        QFile ini("Settings.ini");
        // The file must be complete and closed before the window is built, since the window takes
        // its starting size from it.
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Form]\r\nWidth=1264\r\nSettingsWidth=750\r\n");
        ini.close();
        TFormMain main;
        main.show();
        QTRY_COMPARE(main.PanelTopRight->width(), 750);
        // The restored width and the visibility of the group are separate: the strip comes back
        // 750 wide with its contents still hidden.
        QVERIFY(main.GroupBoxSettings->isHidden());
        const QRect inside = main.PanelTopRight->contentsRect();
        QTRY_COMPARE(main.BitBtnToggleSettings->geometry().right(), inside.right());
        // Removed so that windows built by later tests begin as on a first start; the tests that
        // click the toggle twice count on a narrow strip.
        QFile::remove("Settings.ini");
    }

    void checkBoxesEnableTheFolderControls_data()
    {
        QTest::addColumn<bool>("logging");
        QTest::addColumn<bool>("graph");
        QTest::newRow("both") << true << true;
        QTest::newRow("logging only") << true << false;
        QTest::newRow("graph only") << false << true;
        QTest::newRow("neither") << false << false;
    }
    void checkBoxesEnableTheFolderControls()
    {
        QFETCH(bool, logging);
        QFETCH(bool, graph);
        TFormMain main;
        // Start from the other states so that both handlers run through a change.
        main.CheckBoxEnableLogging->setChecked(!logging);
        // A check box signals only a real change. Setting the opposite state first makes sure the
        // handler has run for each final state, whatever the default was.
        main.CheckBoxEnableGraph->setChecked(!graph);
        main.CheckBoxEnableLogging->setChecked(logging);
        main.CheckBoxEnableGraph->setChecked(graph);
        for (QWidget* w : std::initializer_list<QWidget*>{main.LabelOutputPath, main.LabelAutoSaveEveryX,
                                                          main.SpinEditSaveEveryXEntries, main.LabelEntries})
            QCOMPARE(w->isEnabled(), logging);
        // The folder serves the log and the graph alike, so it stays open to editing while either
        // is on and is locked only when both are off. The controls above belong to logging alone.
        QCOMPARE(main.EditOutputPath->isEnabled(), logging || graph);
        QCOMPARE(main.ButtonOutputPath->isEnabled(), logging || graph);
    }

    void fontSizeFollowsTheSpinEdit()
    {
        TFormMain main;
        const bool bold = main.LabelScreen->font().bold();
        // Goes from large to small and back up, so a size that could only grow, or a bold setting
        // lost on the way, would be noticed.
        for (int size : {99, 8, 20}) {
            main.SpinEditFontSize->setValue(size);
            QCOMPARE(main.LabelScreen->font().pointSize(), size);
            QCOMPARE(main.LabelScreen->font().bold(), bold);
        }
        // The setting applies to the screen text alone; the status bar keeps the font size of the
        // window.
        QCOMPARE(main.StatusPanel0->font().pointSize(), main.font().pointSize());
    }

    // The steps build on each other in one window: the red left by the screen is what the abort
    // has to clear, and the captions left by the automatic fill are what the manual fill must not
    // touch.
    void screenColourAndKeyButtons()
    {
        TFormMain main;
        ScreenView v;
        v.caption = QStringLiteral(">STARTED\r\n1500/1200tar gr");
        v.colour = PanelColour::Red;
        main.applyScreen(v);
        // The device text separates its lines with CR LF, while the label is given a plain line
        // feed.
        QCOMPARE(main.LabelScreen->text(), QStringLiteral(">STARTED\n1500/1200tar gr"));
        QVERIFY(main.panelIsRed());
        QCOMPARE(main.PanelTopLeft->palette().color(QPalette::Window), QColor(255, 0, 0));
        // Unchanged means keeping the colour already shown, so the panel stays red from the view
        // before and does not fall back to its normal colour.
        v.colour = PanelColour::Unchanged;
        main.applyScreen(v);
        QVERIFY(main.panelIsRed());

        DeviceStatus aborted;
        aborted.AutoFillAborted = true;
        main.applyKeyButtons(keyButtonsFor(aborted, 0));
        QVERIFY(!main.panelIsRed());
        // Compared only against red, because the normal colour comes from the palette in use and
        // differs between desktops.
        QVERIFY(main.PanelTopLeft->palette().color(QPalette::Window) != QColor(255, 0, 0));
        QCOMPARE(main.BitBtnStartStop->text(), QStringLiteral("Start"));

        DeviceStatus filling;
        filling.AutoFill = true;
        main.applyKeyButtons(keyButtonsFor(filling, 0));
        QCOMPARE(main.BitBtnStartStop->text(), QStringLiteral("Abort"));
        QVERIFY(!main.BitBtnMenu->isEnabled());
        QVERIFY(main.BitBtnSet->isEnabled());
        // A manual fill past its start changes nothing.
        DeviceStatus manual;
        manual.ManualFill = true;
        manual.FillStatus = 2;
        main.applyKeyButtons(keyButtonsFor(manual, 0));
        QCOMPARE(main.BitBtnStartStop->text(), QStringLiteral("Abort"));
        QVERIFY(!main.BitBtnMenu->isEnabled());
    }
};

// Creates a full QApplication, which widgets need before the first window is built.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"

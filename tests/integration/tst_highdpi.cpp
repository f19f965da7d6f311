#include "TestFiles.h"
#include "WindowTestFixture.h"
#include "ui/common/Geometry.h"
#include "ui/dialogs/UnitAbout.h"
#include "ui/fills/UnitFills.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/UnitMain.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableView>
#include <QtTest>

using namespace ambrel;

// Run at the scale factors CTest sets (QT_SCALE_FACTOR 1, 1.5 and 2): every
// button of the three windows shows its whole caption, and the buttons of a
// row do not overlap.
class TestHighDpi : public QObject, WindowTestFixture {
    Q_OBJECT

    static void buttonsAreWhole(QWidget* window)
    {
        const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
        QVERIFY(!buttons.isEmpty());
        for (QPushButton* b : buttons) {
            if (!b->isVisibleTo(window) || b->text().isEmpty())
                continue;
            // The caption and its icon fit inside the style's frame of the button.
            QStyleOptionButton opt;
            opt.initFrom(b);
            opt.text = b->text();
            opt.icon = b->icon();
            opt.iconSize = b->iconSize();
            const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
            const QFontMetrics fm(b->font());
            // A button with a menu draws its arrow inside the same frame.
            const int need =
                fm.horizontalAdvance(b->text()) + (b->icon().isNull() ? 0 : b->iconSize().width() + 4) +
                (b->menu() ? b->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, b) : 0);
            QVERIFY2(need <= contents.width() && fm.height() <= contents.height(),
                     qPrintable(QString("%1: needs %2x%3, has %4x%5")
                                    .arg(b->text())
                                    .arg(need)
                                    .arg(fm.height())
                                    .arg(contents.width())
                                    .arg(contents.height())));
            for (QPushButton* other : buttons)
                if (other != b && other->parentWidget() == b->parentWidget() && other->isVisibleTo(window))
                    QVERIFY2(!other->geometry().intersects(b->geometry()),
                             qPrintable(b->text() + " overlaps " + other->text()));
        }
        // Drawn at the screen's pixel density.
        const QPixmap shot = window->grab();
        QCOMPARE(shot.devicePixelRatio(), window->devicePixelRatioF());
    }

private slots:
    void initTestCase()
    {
        recordMessages();
        freshStart();
        qInfo("scale factor %s", qgetenv("QT_SCALE_FACTOR").constData());
    }

    void mainWindow()
    {
        TFormMain main;
        main.resize(1264, 580);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        buttonsAreWhole(&main);
        main.BitBtnToggleSettingsClick();
        main.BitBtnToggleSettingsClick(); // the strip open
        QTRY_COMPARE(main.PanelTopRight->width(), 750);
        buttonsAreWhole(&main);
    }

    // The second status panel says "Code : " with the whole line and its
    // verdict for a frame of the simulator, at the minimum and first-start
    // sizes and as the window opens on this screen; nothing added beside it
    // takes its room.
    void theFramesVerdictIsWhole_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("minimum") << QSize(770, 430);
        QTest::newRow("first start") << QSize(800, 600);
        QTest::newRow("as it opens") << QSize();
    }
    void theFramesVerdictIsWhole()
    {
        QFETCH(QSize, size);
        freshStart();
        TFormMain main;
        if (size.isValid())
            main.resize(size);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        const QString text =
            QStringLiteral("Code : #1234,1523,312,2000,2,0,0,1,0,0,1,1,2,56,3,500,0,0,0,0,0$ [valid]");
        main.showFrameCode(text);
        QCOMPARE(main.StatusPanel1->text(), text);
        QVERIFY2(
            main.StatusPanel1->width() >= main.StatusPanel1->fontMetrics().horizontalAdvance(text),
            qPrintable(
                QString("%1 wide in a window %2 wide").arg(main.StatusPanel1->width()).arg(main.width())));
        QVERIFY(main.rect().contains(
            QRect(main.StatusPanel1->mapTo(&main, QPoint()), main.StatusPanel1->size())));
    }

    void graphWindow()
    {
        TFormGraph graph([] { return QString(); });
        graph.resize(546, 369);
        graph.show();
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        buttonsAreWhole(&graph);
    }

    // On the screen CTest sets up (at 1.5 and 2 a small one in logical
    // pixels), each window opens whole inside the work area with its frame:
    // at first start, and from stored sizes and places beyond the screen.
    void windowsFitTheWorkArea_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::newRow("first start") << QByteArray();
        const QByteArray beyond = "Width=40000\r\nHeight=40000\r\nTop=3000\r\nLeft=3000\r\n";
        QTest::newRow("stored beyond the screen")
            << "[Form]\r\n" + beyond + "[FormGraph]\r\n" + beyond + "[FormFills]\r\n" + beyond;
    }
    void windowsFitTheWorkArea()
    {
        QFETCH(QByteArray, settings);
        freshStart();
        if (!settings.isEmpty())
            QVERIFY(testfiles::writeFile("Settings.ini", settings));
        const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
        TFormMain main;
        TFormGraph graph([] { return QString(); });
        TFormFills fills;
        TFormAbout about;
        for (QWidget* w : {static_cast<QWidget*>(&main), static_cast<QWidget*>(&graph),
                           static_cast<QWidget*>(&fills), static_cast<QWidget*>(&about)}) {
            const QRect framed(w->pos(), w->size().grownBy(frameAllowance()));
            QVERIFY2(work.contains(framed),
                     qPrintable(QString("%1: %2,%3 %4x%5 with its frame, work area %6x%7")
                                    .arg(w->objectName())
                                    .arg(framed.x())
                                    .arg(framed.y())
                                    .arg(framed.width())
                                    .arg(framed.height())
                                    .arg(work.width())
                                    .arg(work.height())));
        }
    }

    // The fill report's row of controls wraps rather than be cut: at its
    // minimum width and at the first-opening one, each control is whole in
    // the window and over no other, the table below them.
    void fillReportControlsAreWhole_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("minimum") << 560;
        QTest::newRow("an 800-pixel screen") << 792;
        QTest::newRow("first opening") << TFormFills::DefaultWidth;
    }
    void fillReportControlsAreWhole()
    {
        QFETCH(int, width);
        freshStart();
        TFormFills fills;
        fills.resize(width, fills.minimumHeight());
        fills.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fills));
        const QList<QWidget*> controls{fills.ButtonExport,     fills.ButtonClear,    fills.ButtonOpenLog,
                                       fills.ButtonLive,       fills.LabelTolerance, fills.SpinEditTolerance,
                                       fills.CheckBoxScoreAll, fills.ButtonProduct,  fills.ButtonNewLot};
        auto at = [&](QWidget* w) { return QRect(w->mapTo(&fills, QPoint(0, 0)), w->size()); };
        for (QWidget* w : controls) {
            QVERIFY2(fills.rect().contains(at(w)) && w->width() >= w->minimumSizeHint().width(),
                     qPrintable(
                         QString("%1 at %2,%3 %4x%5 in %6")
                             .arg(w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName())
                             .arg(at(w).x())
                             .arg(at(w).y())
                             .arg(w->width())
                             .arg(w->height())
                             .arg(fills.width())));
            for (QWidget* other : controls)
                QVERIFY(other == w || !at(w).intersects(at(other)));
            QVERIFY(at(w).bottom() < at(fills.TableFills).top());
        }
    }

    void aboutWindow()
    {
        TFormAbout about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        buttonsAreWhole(&about);
    }
};

QTEST_MAIN(TestHighDpi)
#include "tst_highdpi.moc"

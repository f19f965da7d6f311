/*
 * Presses keys on a SimModel, moves its clock by hand and checks the state it reaches. Each test
 * builds its own model, which ignores '1' and '2' until a '3' has ended the self-check, so
 * sequences that go further begin with '3'. Time passes only through advance(), so nothing waits
 * in real time. The last test feeds a frame built by the model to the frame decoder and compares
 * the result with the model's state.
 */
#include "SimModel.h"
#include "frame/StatusFrame.h"

#include <QtTest>

using sim::SimModel;

class TestSim : public QObject {
    Q_OBJECT
private slots:
    void keySequences_data()
    {
        // The columns after keys hold the state expected once the whole sequence is pressed, with
        // no time passing between presses.
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<int>("menu");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("selfCheck");
        QTest::newRow("self-check holds keys") << QByteArray("12") << 0 << 0 << 0 << 1;
        QTest::newRow("set ends self-check") << QByteArray("3") << 0 << 0 << 0 << 0;
        // The first '3' is used up by ending the self-check; only the second acts on item 0.
        QTest::newRow("set on item 0") << QByteArray("33") << 0 << 1 << 0 << 0;
        QTest::newRow("menu steps") << QByteArray("3222") << 3 << 0 << 0 << 0;
        // Sixteen presses lead from item 0 through 1 to 15 and back to 0, so the menu has 16
        // items.
        QTest::newRow("menu wraps") << QByteArray("3") + QByteArray(16, '2') << 0 << 0 << 0 << 0;
        QTest::newRow("tare") << QByteArray("32223") << 3 << 4 << 0 << 0;
        QTest::newRow("limit change") << QByteArray("3") + QByteArray(5, '2') + "3" << 5 << 6 << 0 << 0;
        QTest::newRow("save asks then saves")
            << QByteArray("3") + QByteArray(12, '2') + "34" << 12 << 13 << 0 << 0;
        QTest::newRow("load") << QByteArray("3") + QByteArray(13, '2') + "34" << 13 << 15 << 0 << 0;
        QTest::newRow("reset") << QByteArray("3") + QByteArray(14, '2') + "34" << 14 << 17 << 0 << 0;
        // '4' is the long press of the set key. On item 1 it gives step 28 and leaves the menu
        // item as it was.
        QTest::newRow("long not allowed") << QByteArray("324") << 1 << 28 << 0 << 0;
        QTest::newRow("calibration start")
            << QByteArray("3") + QByteArray(15, '2') + "3" << 15 << 19 << 0 << 0;
        // Five '2' presses reach item 5; '1' then sets the start state without changing item or
        // step.
        QTest::newRow("start toggles") << QByteArray("3222221") << 5 << 0 << 1 << 0;
    }
    void keySequences()
    {
        QFETCH(QByteArray, keys);
        QFETCH(int, menu);
        QFETCH(int, step);
        QFETCH(int, start);
        QFETCH(int, selfCheck);
        SimModel m;
        for (char k : keys)
            m.key(k);
        QCOMPARE(m.state().menuItem, menu);
        QCOMPARE(m.state().stepCode, step);
        QCOMPARE(m.state().startState, start);
        QCOMPARE(m.state().selfCheck, selfCheck);
    }

    void calibrationRunsThroughItsSteps()
    {
        SimModel m;
        m.key('3');
        // Fifteen presses reach item 15, the last before the menu wraps, where '3' starts the
        // calibration.
        for (int i = 0; i < 15; ++i)
            m.key('2');
        m.key('3');
        QCOMPARE(m.state().stepCode, 19);
        // Step 19 ends by time alone, as does step 24 below; the other steps wait for a key.
        m.advance(SimModel::TimedStepMs);
        QCOMPARE(m.state().stepCode, 20);
        m.key('3');
        QCOMPARE(m.state().stepCode, 21);
        m.key('3');
        QCOMPARE(m.state().stepCode, 23);
        // The codes don't rise in the order of the procedure: step 23 comes before step 22.
        m.key('4');
        QCOMPARE(m.state().stepCode, 22);
        m.key('3'); // the logger's automatic short press
        QCOMPARE(m.state().stepCode, 24);
        m.advance(SimModel::TimedStepMs);
        QCOMPARE(m.state().stepCode, 25);
        m.key('3');
        QCOMPARE(m.state().stepCode, 26);
        m.key('4');
        QCOMPARE(m.state().stepCode, 27);
    }

    void autoFillRisesToTheLimit()
    {
        SimModel m;
        m.key('3');
        m.key('2'); // item 1
        m.key('1');
        QVERIFY(m.state().autoFill);
        QCOMPARE(m.state().fillStatus, 1);
        const int64_t container = m.state().containerNumber;
        int last = m.state().weight;
        bool sawFilling = false;
        // At most 2000 steps of 100 ms, or 200 simulated seconds, so a fill that never ends fails
        // the checks below instead of hanging the test.
        for (int i = 0; i < 2000 && m.state().autoFill; ++i) {
            m.advance(100);
            // Status 2 shows only during the fill and is gone by the end, so it has to be
            // remembered here.
            sawFilling = sawFilling || m.state().fillStatus == 2;
            QVERIFY(m.state().weight >= last - 3); // rising, give or take scale noise
            last = m.state().weight;
        }
        QVERIFY(sawFilling);
        QVERIFY(!m.state().autoFill);
        QCOMPARE(m.state().fillStatus, 4);
        // The limit applies to the net weight. It must be met exactly at the end, without the
        // tolerance for noise used in the loop.
        QCOMPARE(m.state().weight - m.state().tare, m.state().weightLimit);
        QCOMPARE(m.state().containerNumber, container + 1);
        QVERIFY(m.state().duration > 0);
    }

    void startStopAbortsAFill()
    {
        SimModel m;
        m.key('3');
        m.key('2');
        m.key('1');
        QVERIFY(m.state().autoFill);
        // Lets the fill run for a second, so that the next '1' meets a fill in progress and stops
        // it.
        m.advance(1000);
        m.key('1');
        QVERIFY(!m.state().autoFill);
        QVERIFY(m.state().autoFillAborted);
        QCOMPARE(m.state().startState, 0);
    }

    void framesPassTheDecoder()
    {
        SimModel m(2, 5);
        m.key('3');
        m.key('2');
        m.key('1');
        m.advance(1500);
        const QString text = QString::fromStdString(m.frame());
        QVERIFY(ambrel::isFrameValid(text));
        ambrel::DeviceStatus d;
        QString key;
        QVERIFY(ambrel::decodeFrame(text, d, key));
        // A reference to the live state: a key() or advance() between frame() and these
        // comparisons would make the two differ.
        const SimModel::State& s = m.state();
        QCOMPARE(d.ContainerNumber, s.containerNumber);
        QCOMPARE(d.Weight, s.weight);
        QCOMPARE(d.Tare, s.tare);
        QCOMPARE(d.WeightLimit, s.weightLimit);
        QCOMPARE(d.FillStatus, s.fillStatus);
        QCOMPARE(d.ManualFill, s.manualFill);
        QCOMPARE(d.Weighing, s.weighing);
        QCOMPARE(d.AutoFill, s.autoFill);
        QCOMPARE(d.AutoFillAborted, s.autoFillAborted);
        QCOMPARE(d.SelfCheck, s.selfCheck);
        QCOMPARE(d.StartState, s.startState);
        QCOMPARE(d.MenuItem, s.menuItem);
        QCOMPARE(d.StepCode, s.stepCode);
        QCOMPARE(d.Duration, s.duration);
        QCOMPARE(d.SavedLimitSlot, s.savedLimitSlot);
        QCOMPARE(d.SavedLimit, s.savedLimit);
        QCOMPARE(d.RawData1, s.rawData[0]);
        QCOMPARE(d.RawData2, s.rawData[1]);
        QCOMPARE(d.RawData3, s.rawData[2]);
        QCOMPARE(d.RawData4, s.rawData[3]);
        QCOMPARE(d.CalibrationWeight, s.calibrationWeight);
    }
};

// No application object is needed, as no test uses an event loop. The moc include has to stay
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestSim)
#include "tst_sim.moc"

#include "PtyPeer.h"
#include "link/ThreadSerial.h"

#include <QtTest>

using namespace ambrel;

namespace {

// What the steps show and hand on, as lists.
class FakeHead : public LinkView, public FrameSink {
public:
    QStringList status;
    QStringList codes;
    int screens = 0;
    void showLinkStatus(LinkStatus s) override { status << linkStatusText(s); }
    void showFrameCode(const QString& text) override { codes << text; }
    void applyScreen(const ScreenView&) override { ++screens; }
    void takeFrame(const DeviceStatus&, qint64) override {}
    void linkEnded(qint64) override {}
};

QByteArray frame(int container)
{
    return "#" + QByteArray::number(container) + ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0$\r\n";
}

} // namespace

// The link loop's states without any window: polling (2), a key waiting (3),
// a disconnect (4) and a stop (5), driven through a real pseudo-terminal.
class TestLinkLoop : public QObject {
    Q_OBJECT
    FakeHead m_host;
    std::unique_ptr<TThreadSerial> m_link;
    std::unique_ptr<PtyPeer> m_peer;

    QByteArray sent(qsizetype expected) { return m_peer->collect(expected, 100); }

private slots:
    void init()
    {
        m_host = FakeHead();
        m_peer = std::make_unique<PtyPeer>();
        m_link = std::make_unique<TThreadSerial>(m_host, m_host);
        QString error;
        QVERIFY2(m_link->OpenPort(m_peer->slavePath(), error), qPrintable(error));
        QCOMPARE(m_link->linkState(), LinkNeverStarted);
        m_link->startPolling();
        QCOMPARE(m_link->linkState(), LinkPolling);
        QVERIFY(m_link->isRunning());
    }
    void cleanup()
    {
        m_link->stopAndWait();
        m_link.reset();
        m_peer.reset();
    }

    void framesAreSteppedAndKeysSent()
    {
        QVERIFY(m_peer->write(frame(1) + frame(2)));
        QTRY_COMPARE(m_link->Status.ContainerNumber, qint64(2));
        QCOMPARE(m_host.codes.size(), 2);
        // A key: state 3, sent on the next pass, back to 2.
        m_link->RequestKey(KeyMenu);
        QCOMPARE(sent(1), QByteArray("2"));
        QTRY_COMPARE(m_link->linkState(), LinkPolling);
        // Two keys before the loop's next pass (this thread does not let it
        // run a step meanwhile): the slot holds one, the last.
        m_link->RequestKey(KeyStartStop);
        QCOMPARE(m_link->linkState(), LinkKeyPending);
        m_link->RequestKey(KeySetLong);
        QCOMPARE(sent(1), QByteArray("4"));
        // The loop rests between frames and wakes for the next one.
        QTest::qWait(200);
        QVERIFY(m_peer->write(frame(3)));
        QTRY_COMPARE(m_link->Status.ContainerNumber, qint64(3));
    }

    void disconnectIsNeverUndone()
    {
        m_link->RequestKey(KeyStartStop);
        m_link->requestDisconnect(); // before the loop has taken the key
        m_link->RequestKey(KeyMenu); // not while disconnecting
        QCOMPARE(m_link->linkState(), LinkDisconnect);
        QTRY_VERIFY(!m_link->Connected);
        QCOMPARE(m_link->linkState(), LinkIdle);
        QCOMPARE(m_host.status.last(), QStringLiteral("Status : DISCONNECTED"));
        QCOMPARE(sent(0), QByteArray());
        // Idle: keys and frames go nowhere.
        m_link->RequestKey(KeyMenu);
        QCOMPARE(m_link->linkState(), LinkIdle);
        // A new connection polls again on the same thread.
        QString error;
        QVERIFY(m_link->OpenPort(m_peer->slavePath(), error));
        m_link->startPolling();
        QVERIFY(m_peer->write(frame(7)));
        QTRY_COMPARE(m_link->Status.ContainerNumber, qint64(7));
    }

    void stopEndsTheLoopWhateverWaits()
    {
        m_link->RequestKey(KeyStartStop);
        m_link->setLinkState(LinkStop);
        m_link->RequestKey(KeyMenu); // ignored: the loop is stopping
        QCOMPARE(m_link->linkState(), LinkStop);
        // A key step the loop may have begun runs here and does not bring polling back.
        m_link->stopAndWait();
        QCOMPARE(m_link->linkState(), LinkStop);
        QVERIFY(m_link->isFinished());
    }
};

QTEST_GUILESS_MAIN(TestLinkLoop)
#include "tst_linkloop.moc"

#pragma once

#include "frame/FrameSink.h"
#include "frame/StatusFrame.h"
#include "link/LinkPort.h"
#include "link/LinkView.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <functional>
#include <memory>

namespace ambrel {

enum LinkStates : qint32 {
    LinkNeverStarted = 0,
    LinkIdle = 1,
    LinkPolling = 2,
    LinkKeyPending = 3,
    LinkDisconnect = 4,
    LinkStop = 5,
};

// The link thread. It does no input or output itself: each pass of its loop
// reads the link state and hands one step (poll a frame, send a key, close the
// port) to the GUI thread, waiting until that step has run there.
//
// Threading contract:
// - The object is created on the GUI thread and stays there; only run() is
//   on the link thread. So a blocking queued call to the object runs its
//   step on the GUI thread while the loop waits. (Moved to its own thread,
//   the call would be queued to the waiting thread itself: a deadlock.)
// - LinkLock guards LinkState and the loop's wake-up facts (a key taken or
//   not, bytes arrived, the last step left nothing to read); it is held for
//   a read or a write of them, never across a step. m_wake, under LinkLock,
//   wakes a resting loop.
// - Everything else (the port, PendingKey's user, Connected, LogFileStamp,
//   the frame fields, the options) is used on the GUI thread only, by the
//   steps and the heads, and needs no lock.
//
// What it reads goes to a FrameSink (the recording); what it shows of itself
// and the device goes to a LinkView (a window, or a console).
class TThreadSerial : public QThread {
    Q_OBJECT
public:
    // Longest rest after a frame step that found nothing to read.
    static constexpr unsigned long IdleWaitMs = 20;
    // With reconnecting on, how often a lost port is looked for again.
    static constexpr qint64 ReconnectMs = 1000;

    // At the end, frames still arriving are read for at most this long, until
    // the line has been quiet for DrainQuietMs.
    static constexpr qint64 DrainMs = 5000;
    static constexpr qint64 DrainQuietMs = 50;

    TThreadSerial(LinkView& view, FrameSink& sink, QObject* parent = nullptr);
    ~TThreadSerial() override;

    // Link state, always under LinkLock.
    LinkStates linkState() const;
    void setLinkState(LinkStates state);

    // Queues a command byte for the next pass; only while connected and polling.
    void RequestKey(char key);

    // Opens the port; on failure returns the message for the user.
    bool OpenPort(const QString& portName, QString& errorMessage);
    // Whether the link is trying to open a lost port again.
    bool reconnecting() const { return m_reconnecting; }
    // Takes the connection's stamp and moves to polling, starting the thread the first time.
    void startPolling();
    void requestDisconnect() { setLinkState(LinkDisconnect); }
    // Stops the loop and waits for it; a thread never started is just dropped.
    void stopAndWait();
    // The end of a run: frames that had reached the computer are read
    // (DrainMs at most), the port is closed with its last save, and the loop
    // stops. Runs the GUI thread's events meanwhile.
    void finish();

    // What the heads set: the screen's detail lines, opening a lost port
    // again, and the automatic Set press (a recorder only listens).
    void setShowDetails(bool on) { m_showDetails = on; }
    void setReconnect(bool on) { m_reconnect = on; }
    void setMayPressKeys(bool on) { m_mayPressKeys = on; }
    // Lines a frame step may take while whole ones wait: the window hands
    // each frame over in a step of its own; the recorder takes what has
    // arrived, each line as before, for one hand-over to the GUI thread.
    void setLinesPerStep(int lines) { m_linesPerStep = std::max(1, lines); }

    // Steps, run on the GUI thread.
    void ProcessFrame();
    void SendPendingKey();
    void ClosePort();

    // Parts of a frame step, public for the heads and for tests.
    bool DecodeFrame();
    void UpdateScreen();
    void UpdateKeyButtons();

    // Link fields.
    char PendingKey = 0;
    std::unique_ptr<LinkPort> SerialPort;
    bool Connected = false;
    qint32 PortTimeout = 1;
    QString LogFileStamp;

    // Frame fields.
    QString FrameText;
    bool FrameValid = false;
    DeviceStatus Status;
    QString LastKey;
    // The self-check code whose notice has not been shown yet (0: none); it
    // lives as long as the link, across connections.
    qint32 PendingNotice = 0;

protected:
    void run() override;

private:
    void runStep(void (TThreadSerial::*step)());
    void runOnGui(void (TThreadSerial::*step)());
    void waitAfterIdlePass();
    void tryReconnect();
    QString portToReopen() const;
    void bytesArrived();

    LinkView& m_view;
    FrameSink& m_sink;
    bool m_showDetails = false;
    bool m_reconnect = false;
    bool m_mayPressKeys = true;
    int m_linesPerStep = 1;
    // One line of a frame step; false when the step is done (nothing read,
    // the port away).
    bool processLine();
    mutable QMutex LinkLock;
    QWaitCondition m_wake;
    LinkStates LinkState = LinkNeverStarted;
    // Under LinkLock:
    bool m_keyQueued = false; // a key was requested and not yet taken
    bool m_arrived = false;   // bytes came in since the last frame step
    bool m_idlePass = false;  // the last frame step left nothing to read
    // GUI thread only:
    bool m_lostShown = false;
    // Reconnecting (GUI thread only): the name the user gave, the adapter's
    // identity when it has one, and the attempts' pace.
    QString m_portName;
    QString m_serialNumber;
    quint16 m_vendor = 0, m_product = 0;
    bool m_reconnecting = false;
    QElapsedTimer m_lastAttempt;
};

} // namespace ambrel

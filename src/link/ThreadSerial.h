#pragma once

#include "link/LinkHost.h"
#include "link/LinkPort.h"
#include "link/StatusFrame.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <functional>
#include <memory>

namespace ambrel {

// Marks the next logged row; set by the Hold key, cleared by the row it marks.
extern bool HoldPending;
// The self-check code whose notice has not been shown yet (0: none).
extern qint32 PendingNotice;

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
// port) to the GUI thread, waiting until that step has run there. While the
// loop rests after a pass that found nothing to read, bytes that arrive are
// stepped on the GUI thread directly: the frame step runs there either way,
// and a frame then costs no hand-off between the threads.
class TThreadSerial : public QThread {
    Q_OBJECT
public:
    // Longest rest after a frame step that found nothing to read.
    static constexpr unsigned long IdleWaitMs = 20;
    // While frames are stepped on arrival, how often the resting loop looks
    // whether they still come.
    static constexpr unsigned long SteppedRestMs = 100;
    // After a failed autosave (a full disk, a folder gone) the next try waits
    // this long, so that frames do not each pay for a save that fails.
    static constexpr qint64 SaveRetryMs = 1000;

    TThreadSerial(LinkHost& host, LogModel& log, QObject* parent = nullptr);
    ~TThreadSerial() override;

    // Link state, always under LinkLock.
    qint32 linkState() const;
    void setLinkState(qint32 state);

    // Queues a command byte for the next pass; only while connected and polling.
    void RequestKey(char key);

    // Opens the port; on failure returns the message for the user.
    bool OpenPort(const QString& portName, QString& errorMessage);
    // Takes the connection's stamp and moves to polling, starting the thread the first time.
    void startPolling();
    void requestDisconnect() { setLinkState(LinkDisconnect); }
    // Stops the loop and waits for it; a thread never started is just dropped.
    void stopAndWait();

    // Steps, run on the GUI thread.
    void ProcessFrame();
    void SendPendingKey();
    void ClosePort();

    // Parts of a frame step, public for the window and for tests.
    bool DecodeFrame();
    void UpdateScreen();
    void UpdateKeyButtons();
    void AddLogEntry();
    // Writes the rows to the connection's CSV file; false when that failed,
    // which is shown and leaves the rows waiting.
    bool SaveLogFile();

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

protected:
    void run() override;

private:
    void runStep(void (TThreadSerial::*step)());
    void runOnGui(void (TThreadSerial::*step)());
    void waitAfterIdlePass();
    void autosaveIfDue();
    void bytesArrived();

    LinkHost& m_host;
    LogModel& m_log;
    LogFileWriter m_logWriter;
    QElapsedTimer m_saveFailed;  // running since the last failed save, until one succeeds
    mutable QMutex LinkLock;
    QWaitCondition m_wake;
    qint32 LinkState = LinkNeverStarted;
    // Under LinkLock:
    bool m_keyQueued = false;  // a key was requested and not yet taken
    bool m_arrived = false;    // bytes came in since the last frame step began
    bool m_idlePass = false;   // the last frame step left nothing to read
    bool m_resting = false;    // the loop rests after an idle pass
    bool m_steppingOnArrival = false;     // frames are being stepped as they arrive
    bool m_arrivedWhileStepping = false;  // bytes came in during such a step
    bool m_steppedOnArrival = false;      // such a step ran during the current rest
    bool m_lostShown = false;
};

} // namespace ambrel

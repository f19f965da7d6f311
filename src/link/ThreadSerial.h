#pragma once

#include "fill/FillTracker.h"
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
//   the frame fields, the log) is used on the GUI thread only, by the steps
//   and the window, and needs no lock.
class TThreadSerial : public QThread {
    Q_OBJECT
public:
    // Longest rest after a frame step that found nothing to read.
    static constexpr unsigned long IdleWaitMs = 20;
    // After a failed autosave (a full disk, a folder gone) the next try waits
    // this long, so that frames do not each pay for a save that fails.
    static constexpr qint64 SaveRetryMs = 1000;
    // With reconnecting on, how often a lost port is looked for again.
    static constexpr qint64 ReconnectMs = 1000;

    TThreadSerial(LinkHost& host, LogModel& log, QObject* parent = nullptr);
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
    // The CSV file the connection's rows went to, once a save has written
    // it, and whether the stamp's own name was taken by another program.
    QString logFileName() const { return m_logWriter.fileName(); }
    bool logFileNameWasTaken() const { return m_logWriter.nameWasTaken(); }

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
    void tryReconnect();
    QString portToReopen() const;
    void bytesArrived();

    LinkHost& m_host;
    LogModel& m_log;
    LogFileWriter m_logWriter;
    FillTracker m_fills;
    qint64 m_frameMs = 0;  // arrival of the frame being stepped
    QElapsedTimer m_saveFailed;  // running since the last failed save, until one succeeds
    mutable QMutex LinkLock;
    QWaitCondition m_wake;
    LinkStates LinkState = LinkNeverStarted;
    // Under LinkLock:
    bool m_keyQueued = false;  // a key was requested and not yet taken
    bool m_arrived = false;    // bytes came in since the last frame step
    bool m_idlePass = false;   // the last frame step left nothing to read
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

#include "ThreadSerial.h"

#include "log/CsvWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSerialPortInfo>
#include <QMutexLocker>
#include <QtDebug>

namespace ambrel {

bool HoldPending = false;
qint32 PendingNotice = 0;

TThreadSerial::TThreadSerial(LinkHost& host, LogModel& log, QObject* parent)
    : QThread(parent), m_host(host), m_log(log)
{
}

TThreadSerial::~TThreadSerial() { stopAndWait(); }

LinkStates TThreadSerial::linkState() const
{
    QMutexLocker lock(&LinkLock);
    return LinkState;
}

void TThreadSerial::setLinkState(LinkStates state)
{
    QMutexLocker lock(&LinkLock);
    LinkState = state;
    m_wake.wakeAll();
}

void TThreadSerial::RequestKey(char key)
{
    QMutexLocker lock(&LinkLock);
    if (!Connected || (LinkState != LinkPolling && LinkState != LinkKeyPending))
        return;
    PendingKey = key;
    m_keyQueued = true;
    LinkState = LinkKeyPending;
    m_wake.wakeAll();
}

bool TThreadSerial::OpenPort(const QString& portName, QString& errorMessage)
{
    SerialPort = std::make_unique<LinkPort>();
    if (!SerialPort->open(portName)) {
        errorMessage = SerialPort->errorKind() + QStringLiteral(" error raised, with message : ") +
                       SerialPort->errorText();
        SerialPort.reset();
        Connected = false;
        m_host.showLinkStatus(QStringLiteral("Status : CONNECTION ERROR"));
        return false;
    }
    SerialPort->setArrivalHandler([this] { bytesArrived(); });
    Connected = true;
    m_lostShown = false;
    m_reconnecting = false;
    // Remembered so that a reconnect finds the adapter again, also under another name.
    m_portName = portName;
    const QSerialPortInfo info(SerialPort->device());
    m_serialNumber = info.serialNumber();
    m_vendor = info.hasVendorIdentifier() ? info.vendorIdentifier() : 0;
    m_product = info.hasProductIdentifier() ? info.productIdentifier() : 0;
    m_host.showLinkStatus(QStringLiteral("Status : CONNECTED"));
    return true;
}

void TThreadSerial::startPolling()
{
    LogFileStamp = fileStamp();
    QMutexLocker lock(&LinkLock);
    const bool firstStart = LinkState == LinkNeverStarted;
    LinkState = LinkPolling;
    m_wake.wakeAll();
    lock.unlock();
    if (firstStart)
        start();
}

void TThreadSerial::stopAndWait()
{
    setLinkState(LinkStop);
    if (!isRunning())
        return;
    // Should the loop be inside a call into this thread, run that call so it can return.
    while (!wait(5))
        QCoreApplication::sendPostedEvents(this);
}

void TThreadSerial::runStep(void (TThreadSerial::*step)())
{
    try {
        (this->*step)();
    } catch (const std::exception& e) {
        // A failed step is abandoned; the link goes on.
        qWarning("link step abandoned: %s", e.what());
    }
}

void TThreadSerial::runOnGui(void (TThreadSerial::*step)())
{
    QMetaObject::invokeMethod(
        this, [this, step] { runStep(step); }, Qt::BlockingQueuedConnection);
}

void TThreadSerial::bytesArrived()
{
    // The port's notice of new bytes, on the GUI thread: it only wakes the
    // loop, which hands the frame step back to this thread.
    QMutexLocker lock(&LinkLock);
    m_arrived = true;
    m_wake.wakeAll();
}

void TThreadSerial::run()
{
    for (;;) {
        LinkStates state;
        {
            QMutexLocker lock(&LinkLock);
            while (LinkState == LinkIdle || LinkState == LinkNeverStarted)
                m_wake.wait(&LinkLock);
            state = LinkState;
        }
        switch (state) {
        case LinkPolling:
            runOnGui(&TThreadSerial::ProcessFrame);
            waitAfterIdlePass();
            break;
        case LinkKeyPending: {
            runOnGui(&TThreadSerial::SendPendingKey);
            QMutexLocker lock(&LinkLock);
            // Keep a key requested meanwhile, and never undo a disconnect or stop.
            if (LinkState == LinkKeyPending && !m_keyQueued)
                LinkState = LinkPolling;
            break;
        }
        case LinkDisconnect:
            setLinkState(LinkIdle);
            runOnGui(&TThreadSerial::ClosePort);
            break;
        case LinkStop: return;
        default: break;
        }
    }
}

void TThreadSerial::waitAfterIdlePass()
{
    // A step that left nothing to read is followed by the next as soon as
    // bytes arrive, a key, a disconnect or a stop is asked for, or IdleWaitMs
    // pass, instead of at once: a loop without a pause would keep a core busy
    // polling an empty line, and nothing that arrives waits longer for it.
    QMutexLocker lock(&LinkLock);
    if (!m_idlePass || m_arrived || LinkState != LinkPolling)
        return;
    m_wake.wait(&LinkLock, IdleWaitMs);
}

void TThreadSerial::ProcessFrame()
{
    // The loop handed this step over while polling; a Disconnect or a stop
    // handled since then on this thread must not be undone by one more frame.
    {
        QMutexLocker lock(&LinkLock);
        if (LinkState != LinkPolling && LinkState != LinkKeyPending)
            return;
    }
    FrameText.clear();
    FrameValid = false;
    if (SerialPort && SerialPort->waitReadable(PortTimeout))
        FrameText = QString::fromLatin1(SerialPort->readLine(PortTimeout));
    if (SerialPort && SerialPort->isLost() && !m_lostShown) {
        m_lostShown = true;
        m_host.showLinkStatus(QStringLiteral("Status : CONNECTION LOST"));
        if (m_host.reconnectEnabled()) {
            m_reconnecting = true;
            m_lastAttempt.start();
            if (m_host.loggingEnabled())
                SaveLogFile();  // what came before the loss is on disk while the port is away
        }
    }
    if (m_reconnecting && FrameText.isEmpty()) {
        tryReconnect();
        return;
    }
    FrameValid = isFrameValid(FrameText);
    {
        // Nothing more to read right now: the loop may rest until bytes
        // arrive. Bytes the port took in so far are pending input; later
        // ones are announced again.
        QMutexLocker lock(&LinkLock);
        m_idlePass = FrameText.isEmpty() || !SerialPort || !SerialPort->hasPendingInput();
        m_arrived = false;
    }
    if (FrameText.isEmpty()) {
        if (m_saveFailed.isValid())
            autosaveIfDue();  // rows waiting after a failed save land once there is room again
        return;
    }
    m_host.showFrameCode(QStringLiteral("Code : ") + FrameText +
                         (FrameValid ? QStringLiteral(" [valid]") : QStringLiteral(" [invalid]")));
    if (!FrameValid || !DecodeFrame())
        return;
    // One time for the frame: its log row and its part in a fill record agree.
    m_frameMs = QDateTime::currentMSecsSinceEpoch();
    UpdateScreen();
    UpdateKeyButtons();
    if (m_host.loggingEnabled()) {
        AddLogEntry();
        autosaveIfDue();
    }
    if (m_host.graphEnabled())
        m_host.addGraphPoint(double(qint64(Status.Weight) - qint64(Status.Tare)));
    m_host.frameDecoded(Status, m_frameMs);
    for (const FillRecord& fill : m_fills.feed(Status, m_frameMs))
        m_host.fillCompleted(fill);
    if (const auto stopped = m_fills.takeStopped())
        m_host.fillStopped(*stopped);
    m_frameMs = 0;
}

QString TThreadSerial::portToReopen() const
{
    // The same adapter, whatever name the system gave it this time: by its
    // serial number, or by vendor and product when only one such is plugged in.
    if (!m_serialNumber.isEmpty() || (m_vendor && m_product)) {
        QString byModel;
        int models = 0;
        for (const QSerialPortInfo& p : QSerialPortInfo::availablePorts()) {
            if (!m_serialNumber.isEmpty() && p.serialNumber() == m_serialNumber)
                return p.systemLocation();
            if (m_serialNumber.isEmpty() && p.vendorIdentifier() == m_vendor && p.productIdentifier() == m_product) {
                byModel = p.systemLocation();
                ++models;
            }
        }
        if (models == 1)
            return byModel;
    }
    return m_portName;  // a /dev/serial/by-id name, or a link, is followed afresh
}

void TThreadSerial::tryReconnect()
{
    if (m_lastAttempt.isValid() && !m_lastAttempt.hasExpired(ReconnectMs))
        return;
    m_lastAttempt.start();
    auto port = std::make_unique<LinkPort>();
    if (!port->open(portToReopen()))
        return;
    SerialPort = std::move(port);
    SerialPort->setArrivalHandler([this] { bytesArrived(); });
    m_reconnecting = false;
    m_lostShown = false;
    m_host.showLinkStatus(QStringLiteral("Status : CONNECTED"));
}

void TThreadSerial::autosaveIfDue()
{
    if (!m_host.loggingEnabled() || m_log.rowCount() < m_host.autosaveThreshold())
        return;
    // After a failure, try again on a schedule rather than with every frame.
    if (m_saveFailed.isValid() && !m_saveFailed.hasExpired(SaveRetryMs))
        return;
    SaveLogFile();
}

bool TThreadSerial::DecodeFrame() { return decodeFrame(FrameText, Status, LastKey); }

void TThreadSerial::UpdateScreen()
{
    const ScreenView view = buildScreen(Status, LastKey, PendingNotice, m_host.showDetails());
    PendingNotice = view.pendingNotice;
    m_host.applyScreen(view);
    if (view.autoSetPress && m_host.mayPressKeys()) {
        RequestKey(KeySetShort);
        LastKey = QStringLiteral("SetShort");
    }
}

void TThreadSerial::UpdateKeyButtons() { m_host.applyKeyButtons(keyButtonsFor(Status, PendingNotice)); }

void TThreadSerial::AddLogEntry()
{
    m_log.append(makeLogRow(Status, m_frameMs ? m_frameMs : QDateTime::currentMSecsSinceEpoch(), HoldPending));
    HoldPending = false;
    m_host.logRowAdded();
}

bool TThreadSerial::SaveLogFile()
{
    // The one place a failed save is handled: it is shown, and the rows wait
    // in the list for the next save.
    try {
        m_logWriter.save(m_host.outputPath(), LogFileStamp, m_log);
    } catch (const IoError& e) {
        m_saveFailed.start();
        m_host.logSaveResult(e.message(), m_log.rowCount());
        return false;
    }
    m_saveFailed.invalidate();
    m_host.logSaveResult(QString(), 0);
    return true;
}

void TThreadSerial::SendPendingKey()
{
    char key;
    {
        QMutexLocker lock(&LinkLock);
        key = PendingKey;
        PendingKey = 0;
        m_keyQueued = false;
    }
    if (!SerialPort)
        return;
    // A line read that stopped waiting for the rest of a line leaves a time-out
    // behind; that is no fault of the port. Only a real failure (a lost
    // adapter, a failed write) drops the key.
    const int error = SerialPort->lastError();
    if ((error == LinkPort::NoError || error == LinkPort::TimeoutError) && SerialPort->waitWritable(PortTimeout))
        SerialPort->writeByte(key);
}

void TThreadSerial::ClosePort()
{
    if (m_host.loggingEnabled())
        SaveLogFile();  // the port is closed whether it succeeds or not
    if (SerialPort) {
        SerialPort->discard();
        SerialPort->close();
        SerialPort.reset();
    }
    Connected = false;
    m_reconnecting = false;
    for (const FillRecord& fill : m_fills.linkEnded(QDateTime::currentMSecsSinceEpoch()))
        m_host.fillCompleted(fill);
    m_host.showLinkStatus(QStringLiteral("Status : DISCONNECTED"));
}

} // namespace ambrel

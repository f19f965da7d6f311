#include "ThreadSerial.h"

#include "platform/OutputFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>
#include <QSerialPortInfo>
#include <QtDebug>

namespace ambrel {

QString linkStatusText(LinkStatus status)
{
    switch (status) {
    case LinkStatus::Connected: return QStringLiteral("Status : CONNECTED");
    case LinkStatus::ConnectionError: return QStringLiteral("Status : CONNECTION ERROR");
    case LinkStatus::ConnectionLost: return QStringLiteral("Status : CONNECTION LOST");
    case LinkStatus::Disconnected: break;
    }
    return QStringLiteral("Status : DISCONNECTED");
}

TThreadSerial::TThreadSerial(LinkView& view, FrameSink& sink, QObject* parent)
    : QThread(parent), m_view(view), m_sink(sink)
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
        m_view.showLinkStatus(LinkStatus::ConnectionError);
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
    m_view.showLinkStatus(LinkStatus::Connected);
    return true;
}

void TThreadSerial::startPolling()
{
    LogFileStamp = fileStamp();
    m_sink.linkStarted(LogFileStamp);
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

void TThreadSerial::finish()
{
    QElapsedTimer draining, quiet;
    draining.start();
    quiet.start();
    auto polling = [this] {
        const LinkStates state = linkState();
        return Connected && (state == LinkPolling || state == LinkKeyPending);
    };
    // What had reached the computer when the stop came, not what comes after:
    // a machine that keeps sending does not hold the end up.
    const qint64 until = SerialPort ? SerialPort->bytesArrived() : 0;
    auto arrivedRead = [&] {
        return !SerialPort || SerialPort->isLost() || SerialPort->bytesTaken() >= until;
    };
    // A line that never ends, or a port that stopped giving, ends it early.
    qint64 taken = -1;
    while (polling() && !arrivedRead() && !draining.hasExpired(DrainMs) && !quiet.hasExpired(DrainQuietMs)) {
        if (SerialPort->bytesTaken() != taken) {
            taken = SerialPort->bytesTaken();
            quiet.start();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    if (polling())
        requestDisconnect(); // the close saves the rows held
    while (Connected && isRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    stopAndWait();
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
    // Nothing else runs on this thread meanwhile: no key, Disconnect or stop
    // comes between the lines of one step.
    for (int lines = 1; processLine(); ++lines)
        if (lines >= m_linesPerStep || !SerialPort || !SerialPort->hasCompleteLine())
            break;
}

bool TThreadSerial::processLine()
{
    FrameText.clear();
    FrameValid = false;
    if (SerialPort && SerialPort->waitReadable(PortTimeout))
        FrameText = QString::fromLatin1(SerialPort->readLine(PortTimeout));
    if (SerialPort && SerialPort->isLost() && !m_lostShown) {
        m_lostShown = true;
        m_view.showLinkStatus(LinkStatus::ConnectionLost);
        if (m_reconnect) {
            m_reconnecting = true;
            m_lastAttempt.start();
            m_sink.linkLost(); // what came before the loss is saved while the port is away
        }
    }
    if (m_reconnecting && FrameText.isEmpty()) {
        tryReconnect();
        return false;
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
        m_sink.idle();
        return false;
    }
    m_view.showFrameCode(QStringLiteral("Code : ") + FrameText +
                         (FrameValid ? QStringLiteral(" [valid]") : QStringLiteral(" [invalid]")));
    m_view.lineRead(FrameText);
    if (!FrameValid || !DecodeFrame())
        return true;
    // One time for the frame: its log row and its part in a fill record agree.
    const qint64 frameMs = QDateTime::currentMSecsSinceEpoch();
    UpdateScreen();
    UpdateKeyButtons();
    m_sink.takeFrame(Status, frameMs);
    return true;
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
            if (m_serialNumber.isEmpty() && p.vendorIdentifier() == m_vendor &&
                p.productIdentifier() == m_product) {
                byModel = p.systemLocation();
                ++models;
            }
        }
        if (models == 1)
            return byModel;
    }
    return m_portName; // a /dev/serial/by-id name, or a link, is followed afresh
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
    m_view.showLinkStatus(LinkStatus::Connected);
    m_sink.linkBack();
}

bool TThreadSerial::DecodeFrame() { return decodeFrame(FrameText, Status, LastKey); }

void TThreadSerial::UpdateScreen()
{
    const ScreenView view = buildScreen(Status, LastKey, PendingNotice, m_showDetails);
    PendingNotice = view.pendingNotice;
    m_view.applyScreen(view);
    if (view.autoSetPress && m_mayPressKeys) {
        RequestKey(KeySetShort);
        LastKey = QStringLiteral("SetShort");
    }
}

void TThreadSerial::UpdateKeyButtons() { m_view.applyKeyButtons(keyButtonsFor(Status, PendingNotice)); }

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
    if ((error == LinkPort::NoError || error == LinkPort::TimeoutError) &&
        SerialPort->waitWritable(PortTimeout))
        SerialPort->writeByte(key);
}

void TThreadSerial::ClosePort()
{
    if (SerialPort) {
        SerialPort->discard();
        SerialPort->close();
        SerialPort.reset();
    }
    m_reconnecting = false;
    // The last save, the port closed whether it succeeds or not.
    m_sink.linkEnded(QDateTime::currentMSecsSinceEpoch());
    Connected = false;
    m_view.showLinkStatus(LinkStatus::Disconnected);
}

} // namespace ambrel

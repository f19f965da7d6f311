#include "LinkPort.h"

#include "platform/OutputFiles.h"
#include "platform/System.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QThread>
#include <algorithm>

namespace ambrel {

LinkPort::LinkPort() = default;
LinkPort::~LinkPort() { close(); }

QString LinkPort::deviceName(const QString& portName)
{
    static const QRegularExpression com(QStringLiteral("^COM([0-9]+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const auto match = com.match(portName);
    if (!match.hasMatch())
        return portName;
#ifdef Q_OS_WIN
    return QStringLiteral("COM") + match.captured(1);
#else
    const qint64 n = match.captured(1).toLongLong();
    return QStringLiteral("/dev/ttyS") + QString::number(n - 1);
#endif
}

std::vector<LinkPort::Choice> LinkPort::choices(const QString& byIdFolder)
{
    std::vector<Choice> out;
    QHash<QString, QString> described; // kernel path -> description
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        QString d = info.description();
        if (!info.manufacturer().isEmpty() && !d.contains(info.manufacturer()))
            d = info.manufacturer() + u' ' + d;
        if (!info.serialNumber().isEmpty())
            d += QStringLiteral(" (serial %1)").arg(info.serialNumber());
        described.insert(info.systemLocation(), d.trimmed());
        out.push_back({info.systemLocation(), d.trimmed()});
    }
    const QFileInfoList links =
        QDir(byIdFolder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& link : links) {
        const QString target = link.canonicalFilePath();
        if (target.isEmpty())
            continue;
        const QString d = described.value(target);
        out.push_back(
            {link.absoluteFilePath(),
             QStringLiteral("%1, now %2").arg(d.isEmpty() ? QStringLiteral("serial port") : d, target)});
    }
    return out;
}

qint64 LinkPort::bytesWaiting() const
{
    return m_buffer.size() + (isOpen() && !m_lost ? m_port->bytesAvailable() : 0);
}

qint64 LinkPort::bytesArrived() const
{
    const qint64 queued = isOpen() && !m_lost ? bytesUnread(m_port->handle()) : 0;
    return m_taken + bytesWaiting() + std::max<qint64>(queued, 0);
}

bool LinkPort::isOpen() const { return m_port && m_port->isOpen(); }

void LinkPort::setArrivalHandler(std::function<void()> handler)
{
    if (m_port)
        QObject::connect(m_port.get(), &QSerialPort::readyRead, std::move(handler));
}

// From what the lock file says ("pid\nprogram\nhost"). The lock folder is
// sticky: a lock of an ended process is removed by Qt when it is ours, and
// by nobody but its account or root when it is not.
QString LinkPort::lockProblem(const QString& device, const QStringList& lockFolders)
{
    if (!device.startsWith(QLatin1String("/dev/")))
        return {};
    const QString name = QStringLiteral("LCK..") + device.mid(5).replace(u'/', u'_');
    for (const QString& folder : lockFolders) {
        // Read as anything planted under a name is: never waiting on a FIFO
        // (a lock folder such as /tmp is anyone's), never through a link.
        const QString lockName = QDir(folder).filePath(name);
        const std::optional<QByteArray> text = readRegularFile(lockName, 0, 4096);
        if (!text)
            continue;
        const QList<QByteArray> lines = text->split('\n');
        bool ok = false;
        const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        if (processRuns(pid)) {
            const QString program = QString::fromUtf8(lines.value(1).trimmed());
            return QStringLiteral("%1 is in use by %2process %3 (lock file %4); close that program first")
                .arg(device, program.isEmpty() ? QString() : program + u' ')
                .arg(pid)
                .arg(lockName);
        }
        const QFileInfo info(lockName);
        if (info.ownerId() != accountId())
            return QStringLiteral("%1 is locked by process %2 of the account %3, which has ended; only that "
                                  "account or an administrator can remove its lock file %4")
                .arg(device)
                .arg(pid)
                .arg(info.owner().isEmpty() ? QString::number(info.ownerId()) : info.owner(), lockName);
    }
    return {};
}

bool LinkPort::fail(QSerialPort::SerialPortError error)
{
    m_errorKind = QString::fromLatin1(QMetaEnum::fromType<QSerialPort::SerialPortError>().valueToKey(error));
    m_errorText = m_port->errorString();
    // Qt says only that it could not lock the device: who has it is in the lock file.
    if (error == QSerialPort::PermissionError)
        if (const QString problem = lockProblem(m_device); !problem.isEmpty())
            m_errorText = QStringLiteral("%1 (%2)").arg(problem, m_errorText);
    m_lastError = OpenError;
    return false;
}

bool LinkPort::open(const QString& portName)
{
    close();
    m_port = std::make_unique<QSerialPort>();
    // An empty name would open the device folder ("Is a directory").
    if (portName.trimmed().isEmpty()) {
        m_errorKind = QStringLiteral("DeviceNotFoundError");
        m_errorText =
            QStringLiteral("no port is given: type the machine's port (as /dev/ttyUSB0) in the port field, "
                           "which >> shows, or give --port");
        m_lastError = OpenError;
        return false;
    }
    // The device itself, not a link to it: the port's lock file is named
    // after it, so one device is held by one program whatever name it is opened by.
    QString device = deviceName(portName);
    const QString resolved = QFileInfo(device).canonicalFilePath();
    if (!resolved.isEmpty())
        device = resolved;
    m_device = device;
    m_port->setPortName(device);
    // Bytes waiting to be read are held up to this much; beyond it they wait
    // in the system's own buffer, so memory stays bounded whatever the sender does.
    m_port->setReadBufferSize(ReadBufferBytes);
    if (!m_port->open(QIODevice::ReadWrite))
        return fail(m_port->error());
    if (!m_port->setBaudRate(115200) || !m_port->setDataBits(QSerialPort::Data8) ||
        !m_port->setParity(QSerialPort::NoParity) || !m_port->setStopBits(QSerialPort::OneStop) ||
        !m_port->setFlowControl(QSerialPort::NoFlowControl))
        return fail(m_port->error());
    // Ports without modem lines (pseudo-terminals) refuse DTR and RTS; that is not a failure.
    if (!m_port->setDataTerminalReady(true) && m_port->error() != QSerialPort::UnsupportedOperationError)
        return fail(m_port->error());
    m_port->clearError();
    if (!m_port->setRequestToSend(false) && m_port->error() != QSerialPort::UnsupportedOperationError)
        return fail(m_port->error());
    m_port->clearError();
    m_lastError = NoError;
    return true;
}

void LinkPort::checkLost()
{
    if (!m_port || m_lost)
        return;
    const auto e = m_port->error();
    if (e == QSerialPort::ResourceError || e == QSerialPort::ReadError || e == QSerialPort::PermissionError) {
        m_lost = true;
        m_lastError = LostError;
        // Keep what arrived before the loss, then release the device: a
        // hung-up descriptor would otherwise keep waking the event loop.
        m_buffer += m_port->readAll();
        m_port->close();
    }
}

bool LinkPort::pullSome()
{
    // A chunk at a time: a backlog stays in the port's own buffer, which frees
    // its memory as it is read, and our buffer never holds more than a line.
    if (m_port->bytesAvailable() <= 0)
        return false;
    m_buffer += m_port->read(ReadChunk);
    return true;
}

bool LinkPort::takeLine(QByteArray& line)
{
    const qsizetype at = m_buffer.indexOf("\r\n", std::max<qsizetype>(0, m_scanned - 1));
    if (at >= 0) {
        line = m_buffer.left(at);
        m_buffer.remove(0, at + 2);
        m_taken += at + 2;
        m_scanned = 0;
        return true;
    }
    if (m_buffer.size() >= MaxLineLength) {
        line = m_buffer.left(MaxLineLength);
        m_buffer.remove(0, MaxLineLength);
        m_taken += MaxLineLength;
        m_scanned = 0;
        return true;
    }
    m_scanned = m_buffer.size();
    return false;
}

bool LinkPort::hasCompleteLine()
{
    for (;;) {
        if (m_buffer.indexOf("\r\n", std::max<qsizetype>(0, m_scanned - 1)) >= 0 ||
            m_buffer.size() >= MaxLineLength)
            return true;
        m_scanned = m_buffer.size();
        if (!isOpen() || m_lost || !pullSome())
            return false;
    }
}

bool LinkPort::hasPendingInput() const
{
    return m_buffer.indexOf("\r\n") >= 0 || m_buffer.size() >= MaxLineLength ||
           (isOpen() && !m_lost && m_port->bytesAvailable() > 0);
}

bool LinkPort::waitReadable(int timeoutMs)
{
    // A complete line left in our buffer, or bytes the port took in already, count as readable.
    if (hasPendingInput())
        return true;
    if (!isOpen() || m_lost) {
        QThread::msleep(timeoutMs);
        return false;
    }
    if (m_port->waitForReadyRead(timeoutMs))
        return true;
    checkLost();
    return false;
}

QByteArray LinkPort::readLine(int timeoutMs)
{
    QByteArray line;
    if (!isOpen() || m_lost) {
        // Lines that arrived before the port was lost are still handed out.
        if (takeLine(line))
            return line;
        m_lastError = m_lost ? LostError : TimeoutError;
        return line;
    }
    for (;;) {
        if (takeLine(line)) {
            m_lastError = NoError;
            return line;
        }
        if (pullSome())
            continue;
        // Each chunk of bytes restarts the wait, so a line arriving steadily is read whole.
        if (!m_port->waitForReadyRead(timeoutMs)) {
            checkLost();
            if (!m_lost)
                m_lastError = TimeoutError;
            return {};
        }
    }
}

bool LinkPort::waitWritable(int timeoutMs)
{
    if (!isOpen() || m_lost)
        return false;
    if (m_port->bytesToWrite() == 0)
        return true;
    m_port->waitForBytesWritten(timeoutMs);
    return m_port->bytesToWrite() == 0;
}

bool LinkPort::writeByte(char byte)
{
    if (!isOpen() || m_lost) {
        m_lastError = WriteError;
        return false;
    }
    if (m_port->write(&byte, 1) != 1) {
        m_lastError = WriteError;
        return false;
    }
    while (m_port->bytesToWrite() > 0) {
        if (!m_port->waitForBytesWritten(WriteTimeoutMs)) {
            checkLost();
            m_lastError = m_lost ? LostError : WriteError;
            return false;
        }
    }
    m_lastError = NoError;
    return true;
}

void LinkPort::discard()
{
    m_buffer.clear();
    m_scanned = 0;
    if (isOpen())
        m_port->clear(QSerialPort::AllDirections);
}

void LinkPort::close()
{
    if (!m_port)
        return;
    discard();
    if (m_port->isOpen())
        m_port->close();
    m_port.reset();
}

} // namespace ambrel

#pragma once

#include <QByteArray>
#include <QDir>
#include <QSerialPort>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace ambrel {

// The serial port as the link uses it: blocking waits with short time-outs,
// CR LF line reads that keep an incomplete line for later, single-byte writes,
// and a last-error code in the manner of a classic blocking serial library.
class LinkPort {
public:
    enum Error { NoError = 0, TimeoutError = 1, OpenError = 2, WriteError = 3, LostError = 4 };

    // A line that grows past this without CR LF is handed out as it stands, so
    // a stream without line ends never holds the caller for long.
    static constexpr qsizetype MaxLineLength = 4096;
    static constexpr int WriteTimeoutMs = 30000;
    static constexpr qint64 ReadChunk = 1024;
    // About twelve minutes of the line at 115200 baud.
    static constexpr qint64 ReadBufferBytes = 8 * 1024 * 1024;

    LinkPort();
    ~LinkPort();

    // "COMn" in any letter case is the n-th serial port; other names are device paths.
    static QString deviceName(const QString& portName);

    // The ports to offer: the kernel's names and the stable /dev/serial/by-id
    // names beside them, each with the adapter's description.
    struct Choice {
        QString name;
        QString description;
    };
    static std::vector<Choice> choices(const QString& byIdFolder = QStringLiteral("/dev/serial/by-id"));

    // Why a lock file in one of the folders keeps the device from us: a
    // running process holds it, or one of another account ended and left a
    // lock only that account or root may remove. Empty: no lock stops us.
    static QString lockProblem(const QString& device, const QStringList& lockFolders = {
                                                          QStringLiteral("/var/lock"),
                                                          QStringLiteral("/run/lock"), QDir::tempPath()});

    // Opens exclusively for reading and writing, sets 115200 8N1 without flow
    // control, DTR on and RTS off. On failure, errorKind()/errorText() describe it.
    bool open(const QString& portName);
    QString errorKind() const { return m_errorKind; }
    QString errorText() const { return m_errorText; }

    bool waitReadable(int timeoutMs);
    // Whether a complete line, or bytes not yet looked at, wait to be read now.
    bool hasPendingInput() const;
    // Whether a whole line can be read now without waiting (the bytes the
    // port has taken in are looked at).
    bool hasCompleteLine();
    QByteArray readLine(int timeoutMs);
    int lastError() const { return m_lastError; }
    bool waitWritable(int timeoutMs);
    bool writeByte(char byte);
    void discard();
    void close();

    bool isLost() const { return m_lost; }
    // The device opened: the name with a link in it resolved.
    QString device() const { return m_device; }
    // Bytes received and not yet handed out as lines.
    qint64 bytesWaiting() const;
    // Bytes handed out as lines (with their line ends) since the port opened,
    // and those plus every byte that has reached the computer so far,
    // including what the system still holds for the port.
    qint64 bytesTaken() const { return m_taken; }
    qint64 bytesArrived() const;
    bool isOpen() const;

    // Called on the port's thread whenever new bytes have come in.
    void setArrivalHandler(std::function<void()> handler);

private:
    bool fail(QSerialPort::SerialPortError error);
    bool takeLine(QByteArray& line);
    bool pullSome();
    void checkLost();

    std::unique_ptr<QSerialPort> m_port;
    QByteArray m_buffer; // bytes taken from the port that no line has used yet
    qsizetype m_scanned = 0;
    qint64 m_taken = 0;
    int m_lastError = NoError;
    bool m_lost = false;
    QString m_device;
    QString m_errorKind;
    QString m_errorText;
};

} // namespace ambrel

/*
 * Plays the device behind a serial port by holding the master end of a pseudo-terminal, while the
 * slave end is closed at once and handed on only as a path. The master is non-blocking, so writing
 * polls for room and reading stops when nothing is waiting.
 */
#include "PtyPeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A lock file of the device that another account's ended program left, which
// we may not remove (the lock folder is sticky): the program could not open it.
bool lockedForUs(const QString& device)
{
    if (::geteuid() == 0)
        return false;
    // Dropping the five characters of "/dev/" turns "/dev/pts/3" into "LCK..pts_3".
    const QString name = QStringLiteral("LCK..") + device.mid(5).replace(u'/', u'_');
    for (const char* folder : {"/var/lock", "/run/lock", "/tmp"}) {
        const QFileInfo lock(QDir(QString::fromLatin1(folder)).filePath(name));
        if (lock.exists() && lock.ownerId() != ::geteuid())
            return true;
    }
    return false;
}

} // namespace

PtyPeer::PtyPeer()
{
    int slave = -1;
    char name[256] = {};
    termios raw{};
    // Raw mode passes bytes unchanged, with no echo and no translation of line ends.
    cfmakeraw(&raw);
    // Pseudo-terminals such a lock holds are kept open until another is had.
    std::vector<int> passedOver;
    // A closed pair could be handed out again at once. After 64 pairs passed over (128
    // descriptors) the next is taken even if locked; if openpty fails, the path stays empty.
    while (openpty(&m_master, &slave, name, &raw, nullptr) == 0) {
        if (!lockedForUs(QString::fromLocal8Bit(name)) || passedOver.size() >= 128) {
            ::close(slave);
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
            m_path = QString::fromLocal8Bit(name);
            break;
        }
        passedOver.insert(passedOver.end(), {m_master, slave});
        m_master = -1;
    }
    for (int fd : passedOver)
        ::close(fd);
}

PtyPeer::~PtyPeer() { hangUp(); }

bool PtyPeer::write(const QByteArray& bytes, int patienceMs)
{
    const QDeadlineTimer limit(patienceMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(patienceMs));
    qsizetype done = 0;
    while (done < bytes.size()) {
        // Checked between polls of up to 100 ms, so the limit can be overrun by about that much.
        // On false, part of the bytes may already be written.
        if (limit.hasExpired())
            return false;
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

QByteArray PtyPeer::readAvailable()
{
    QByteArray out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        // Also ends on the error Linux reports while no one has the slave open.
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

QByteArray PtyPeer::collect(qsizetype expected, int settleMs)
{
    QByteArray got;
    auto step = [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
        got += readAvailable();
    };
    const QDeadlineTimer limit(5000);
    while (got.size() < expected && !limit.hasExpired())
        step();
    const QDeadlineTimer settle(settleMs);
    // Runs its full time even when enough bytes came, so surplus ones show up in the result.
    while (!settle.hasExpired())
        step();
    return got;
}

void PtyPeer::hangUp()
{
    if (m_master >= 0)
        ::close(m_master);
    // Makes a second call, such as the destructor's, harmless: the number may by then belong to
    // another open file.
    m_master = -1;
}

/*
 * Plays a serial device on the master side of a pseudo-terminal. The master does not block, so
 * readAvailable() can stop at an empty line and write() can keep to its time limit, using poll()
 * to wait for room. hangUp() closes it, and the destructor may repeat that because the descriptor
 * is then -1.
 */
#include "PtyPeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPeer::PtyPeer()
{
    int slave = -1;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    // Raw mode passes the bytes through unchanged, with no echo and no line-end conversion.
    if (openpty(&m_master, &slave, name, &raw, nullptr) == 0) {
        ::close(slave);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_path = QString::fromLocal8Bit(name);
    }
}

PtyPeer::~PtyPeer() { hangUp(); }

bool PtyPeer::write(const QByteArray& bytes, int patienceMs)
{
    const QDeadlineTimer limit(patienceMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(patienceMs));
    qsizetype done = 0;
    while (done < bytes.size()) {
        if (limit.hasExpired())
            return false;
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            // The terminal may take a part only; the next round goes on from there.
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
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

QByteArray PtyPeer::collect(qsizetype expected, int settleMs)
{
    QByteArray got;
    // Handles events between reads, so that a program on this same thread can send.
    auto step = [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
        got += readAvailable();
    };
    const QDeadlineTimer limit(5000);
    while (got.size() < expected && !limit.hasExpired())
        step();
    const QDeadlineTimer settle(settleMs);
    while (!settle.hasExpired())
        step();
    return got;
}

void PtyPeer::hangUp()
{
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

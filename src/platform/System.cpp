/*
 * Answers questions about the account, processes, the terminal, a device's input queue and the
 * network through direct system calls. The functions share no state, and failures come back as
 * plain values (false, -1 or an empty list), not as exceptions.
 */
#include "System.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ambrel {

QString accountName()
{
    // The effective account counts, as in accountId(). The entry is the C library's own storage,
    // so the name is copied out at once.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::number(::geteuid());
}

uint accountId() { return uint(::geteuid()); }

// Signal 0 only checks and delivers nothing. Zero and negative numbers are refused because kill()
// takes them for process groups.
bool processRuns(qint64 pid)
{
    // EPERM: it runs, as another account's.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO); }

qint64 bytesUnread(qintptr handle)
{
    int queued = 0;
    return ::ioctl(int(handle), FIONREAD, &queued) == 0 ? qint64(queued) : -1;
}

std::vector<HostAddress> addressesOf(const QByteArray& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<HostAddress> out;
    if (::getaddrinfo(host.constData(), nullptr, &hints, &list) != 0 || !list)
        return out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        // An address of another family, or one that cannot be written as a number, is skipped; the
        // rest still count.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            ::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const QByteArray number(text);
        if (std::none_of(out.begin(), out.end(), [&](const HostAddress& h) { return h.number == number; }))
            out.push_back({number, a->ai_family == AF_INET6});
    }
    ::freeaddrinfo(list);
    return out;
}

bool tcpListens(const QByteArray& host, quint16 port, int waitMs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &list) != 0)
        return false;
    bool listens = false;
    for (const addrinfo* a = list; a && !listens; a = a->ai_next) {
        // Non-blocking, so that connect() returns at once and poll() sets the limit; each address
        // gets its own wait of up to waitMs.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            listens = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // A refused connection also makes the socket writable; only SO_ERROR of 0 means it was
            // accepted.
            listens = ::poll(&p, 1, waitMs) == 1 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return listens;
}

} // namespace ambrel

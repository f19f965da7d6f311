/*
 * Carries a termination signal out of the signal handler into the Qt event loop. onSignal() writes
 * the number to one end of a socket pair, the notifier wakes on the other, and received() calls
 * the stored function. The pair and g_received belong to the process, so only one object may exist
 * at a time.
 */
#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ambrel {

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_received = 0;
constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int sig)
{
    if (g_received)
        ::_exit(128 + sig); // asked twice: no more waiting
    // Set before the write, so a signal from here on takes the exit above.
    g_received = sig;
    const char byte = char(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> handler, QObject* parent)
    : QObject(parent), m_onSignal(std::move(handler))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0) {
        qWarning("termination signals are not handled: no socket pair");
        return;
    }
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    // The handlers are installed last, once both the pair and its reader exist.
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::received);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : Signals)
        ::sigaction(sig, &sa, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // Default handling returns first, so no handler writes to a descriptor closed below.
    for (int sig : Signals)
        ::signal(sig, SIG_DFL);
    delete m_notifier;
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    g_received = 0;
}

void TerminationSignals::received()
{
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(g_pipe[0], &byte, 1);
    // One byte is all that comes: a second signal ends the process instead of writing.
    m_notifier->setEnabled(false);
    m_onSignal(int(byte));
}

} // namespace ambrel

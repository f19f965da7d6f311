#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace ambrel {

// What else of the operating system the program uses, beside its files:
// the account, other processes, the terminal, a serial port's input queue
// and the network's names. A port to another system replaces this folder.

// The account the program runs as: its name, else its number.
QString accountName();
// The account's number, to tell whose a file is.
uint accountId();
// Whether a process of that number runs, whoever's it is.
bool processRuns(qint64 pid);
// Whether standard output is a terminal (not a file or a pipe).
bool standardOutputIsTerminal();
// The bytes a serial port's driver holds unread; -1 when the device is gone.
qint64 bytesUnread(qintptr handle);

// The numeric addresses a host name resolves to, in the resolver's order,
// each once (IPv4 and IPv6 only).
struct HostAddress {
    QByteArray number;
    bool ipv6 = false;
};
std::vector<HostAddress> addressesOf(const QByteArray& host);
// Whether something accepts a TCP connection at host:port within waitMs.
bool tcpListens(const QByteArray& host, quint16 port, int waitMs);

} // namespace ambrel

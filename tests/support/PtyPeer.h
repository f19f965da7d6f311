#pragma once

#include <QByteArray>
#include <QString>

// The device end of a kernel pseudo-terminal: the program opens slavePath()
// as its serial port, the test writes frames to and reads key bytes from the master.
class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    QString slavePath() const { return m_path; }
    // Waits while the line is full: for ever, or `patienceMs` (then false).
    bool write(const QByteArray& bytes, int patienceMs = -1);
    // Everything the program has sent so far.
    QByteArray readAvailable();
    // What the program sends, while this thread goes on handling events: waits
    // for `expected` bytes (up to 5 s), then `settleMs` longer for any that
    // should not come.
    QByteArray collect(qsizetype expected, int settleMs = 200);
    // Closes the master: to the program the adapter is gone.
    void hangUp();

private:
    int m_master = -1;
    QString m_path;
};

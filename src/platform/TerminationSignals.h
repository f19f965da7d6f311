#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace ambrel {

// SIGTERM, SIGINT and SIGHUP (a shutdown, Ctrl+C, a closed terminal) call
// `onSignal` on this object's thread, from its event loop: the handler itself
// only writes a byte to a socket pair. A second signal before the program has
// ended ends it at once (exit code 128 + the signal).
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    void received();

    std::function<void(int)> m_onSignal;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace ambrel

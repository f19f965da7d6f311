#pragma once

#include <QObject>

class QSocketNotifier;

namespace ambrel {

class TFormMain;

// SIGTERM, SIGINT and SIGHUP (a shutdown, Ctrl+C, a closed terminal) end the
// program as an orderly close would: rows saved, port closed, settings
// stored, exit code 0. The signal only writes a byte to a pipe; the work is
// done on the GUI thread. A second signal during that ends the program at once.
class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignals(TFormMain& main);
    ~ShutdownSignals() override;

private:
    void received();

    TFormMain& m_main;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace ambrel

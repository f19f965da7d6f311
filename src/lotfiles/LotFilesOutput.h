#pragma once

#include "base/WriteWitness.h"
#include "output/OutputKind.h"

#include <QElapsedTimer>
#include <deque>

namespace ambrel {

// Closed lots beside the logs: "lots.csv" (a line each) and, where fonts can
// be drawn, a PDF report each, naming the run's machine. Each is written
// whole or not at all, only as a regular file (a planted link or FIFO is
// refused), and what could not be written waits and is tried again.
class LotFilesOutput : public Output {
public:
    // Between tries while lots wait.
    static constexpr qint64 RetryMs = 1000;

    LotFilesOutput(QString folder, QString machine);

    static QString lotsFileName(const QString& folder);
    static QString reportFileName(const QString& folder, const LotVerdict& lot);

    QString name() const override { return QStringLiteral("lot files"); }
    void lot(const LotVerdict& lot) override;
    void idle() override;
    bool flush() override;
    void stop(QDeadlineTimer deadline) override;
    QString statusLine() const override;
    QStringList summary() const override;
    bool holdsLots() const override { return !m_waiting.empty(); }
    // The lots under way beside the files cannot be kept (why), or can again
    // (empty): said to the operator as a failed write is.
    void lotJournalTrouble(const QString& why) override;
    void lotJournalNote(const QString& text) override { tell(text); }
    bool tellsOfRecordFiles() const override { return true; }
    // What waits goes on to the one in its place (it writes nothing more).
    void handOver(Output& successor) override;
    void retire(QDeadlineTimer) override {}

    int waiting() const { return int(m_waiting.size()); }
    const QString& folder() const { return m_folder; }
    const QString& machine() const { return m_machine; }

    // What has not been written yet, handed to the output that takes this
    // one's place (another folder, another machine ID), so no lot is dropped.
    struct Waiting {
        LotVerdict lot;
        bool rowWritten = false;
        bool reportWritten = false;
    };
    std::deque<Waiting> takeWaiting() { return std::exchange(m_waiting, {}); }
    void adopt(std::deque<Waiting> waiting);
    // Who hears of each row and report once it is in its file (none: nobody).
    void setWitness(WriteWitness* witness) { m_witness = witness; }

private:
    // Tries what waits, oldest first; false when something is still left.
    bool writeWaiting();
    void appendRow(const LotVerdict& lot);
    void writeReport(const LotVerdict& lot);

    const QString m_folder;
    const QString m_machine;
    std::deque<Waiting> m_waiting;
    // A lot read back from before a restart that the files already hold.
    void markWritten(Waiting& w) const;

    QString m_error; // why the last try failed, while lots wait
    QString m_journalError;
    QElapsedTimer m_failed;
    qint64 m_written = 0;
    WriteWitness* m_witness = nullptr;
};

// Beside the logs while lots are counted, one for each folder and machine ID.
OutputKind<NoSettings> lotFilesKind();

} // namespace ambrel

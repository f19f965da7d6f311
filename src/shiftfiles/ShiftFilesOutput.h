#pragma once

#include "base/WriteWitness.h"
#include "line/ShiftCount.h"
#include "output/OutputKind.h"

#include <QElapsedTimer>
#include <optional>

namespace ambrel {

// The shifts beside the logs: a line of "shifts.csv" (RFC 4180, text cells
// guarded against formulas) and a PDF report for each shift the line
// counted, once its figures are final, with its time in each state, its
// stops, fills and OEE with its factors.
class ShiftFilesOutput : public Output {
public:
    explicit ShiftFilesOutput(QString folder, QString machine = {});

    static QByteArray header();
    // A shift's line; with a product, its give-away too.
    static QByteArray line(const ShiftTimes& shift, const ShiftFigures& figures, bool cycleLearned,
                           const std::optional<Product>& product = std::nullopt);
    static QString fileName(const QString& folder);

    QString name() const override { return QStringLiteral("shift files"); }
    void shift(const ShiftUpdate& update) override;
    void idle() override { write(); }
    void stop(QDeadlineTimer deadline) override;
    QString statusLine() const override;
    QStringList summary() const override;

    void placeChanged(const RunPlace& place) override { m_machine = place.machine; }
    bool tellsOfRecordFiles() const override { return true; }
    void setWitness(WriteWitness* witness) { m_witness = witness; }
    const QString& folder() const { return m_folder; }
    // Whether a PDF report of each shift is drawn (a program with fonts).
    static bool drawsReports();
    static QString reportFileName(const QString& folder, const ShiftTimes& shift);

private:
    // The lines and reports waiting, those a failed write kept with them;
    // `now` for new shifts and the end, else about once a second.
    void write(bool now = false);
    void writeReport(const ShiftUpdate& update);

    QString m_folder;
    QString m_machine;
    WriteWitness* m_witness = nullptr;
    QByteArray m_waiting;                      // lines a failed write keeps
    std::vector<ShiftUpdate> m_reportsWaiting; // shifts whose report a failed write keeps
    QString m_error;
    QElapsedTimer m_failed; // since the last failed write
    static constexpr qint64 RetryMs = 1000;
    qint64 m_written = 0;
};

// Beside the logs while shifts are counted, one for each folder.
OutputKind<ShiftSettings> shiftFilesKind();

} // namespace ambrel

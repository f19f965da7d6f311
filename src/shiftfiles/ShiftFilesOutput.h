#pragma once

#include "ShiftSettings.h"
#include "base/WriteWitness.h"
#include "lot/Lot.h"
#include "output/Output.h"
#include "shift/ShiftAccount.h"

#include <QElapsedTimer>
#include <functional>
#include <optional>

namespace ambrel {

// A fill against a product's limits, in whole numbers as the lots decide.
PackageJudgement judgePackage(const ExactQuantity& exact, const FillRecord& record);
// The give-away of a shift's packages: their quantity over Qn, in kg.
double shiftGiveAwayKg(const ShiftTimes& shift, const Product& product);

// The shifts beside the logs: a line of "shifts.csv" (RFC 4180, text cells
// guarded against formulas) at the end of each shift, with its time in each
// state, its stops, fills and OEE with its factors.
class ShiftFilesOutput : public Output {
public:
    ShiftFilesOutput(QString folder, const ShiftSettings& settings, std::optional<Product> product,
                     QString machine = {});

    // A shift's figures as JSON, for the broker: `final` once its line is written.
    static QByteArray json(const QString& machine, const ShiftTimes& shift, const ShiftFigures& figures,
                           bool cycleLearned, const std::optional<Product>& product, bool final);
    // Who hears the figures: of the shift under way each ShiftEveryMs, and of
    // each shift as it is final.
    static constexpr qint64 ShiftEveryMs = 60000;
    std::function<void(const QByteArray& json)> onFigures;

    static QByteArray header();
    // A shift's line; with a product, its give-away too.
    static QByteArray line(const ShiftTimes& shift, const ShiftFigures& figures, bool cycleLearned,
                           const std::optional<Product>& product = std::nullopt);
    // The shift's figures as its line gives them: the ideal cycle set, or
    // learned from the shift (`learned` says which).
    static ShiftFigures figuresOf(const ShiftTimes& shift, const ShiftSettings& settings, bool* learned);
    static QString fileName(const QString& folder);

    QString name() const override { return QStringLiteral("shift files"); }
    void frame(const DeviceStatus& status, qint64 timeMs) override;
    void linkLost(qint64 timeMs) override { m_account.linkDown(timeMs); }
    void linkEnded(qint64 timeMs) override { m_account.linkDown(timeMs); }
    void fill(const FillRecord& record) override;
    void lot(const LotVerdict& lot) override;
    void alarms(const std::vector<Alarm>& alarms, qint64 timeMs) override;
    void idle() override;
    void stop(QDeadlineTimer deadline) override;
    QString statusLine() const override;
    QStringList summary() const override;

    void setWitness(WriteWitness* witness) { m_witness = witness; }
    // The operator acknowledged these alarms (their IDs) at timeMs.
    void acknowledged(const QStringList& alarms, qint64 timeMs);
    // The reason the operator gave for the stop that began at beginMs.
    bool setReason(qint64 beginMs, const QString& reason) { return m_account.setReason(beginMs, reason); }
    // The live figures: the shift under way, and the stops not yet written.
    const ShiftAccount& account() const { return m_account; }
    const ShiftSettings& settings() const { return m_settings; }
    const std::optional<Product>& product() const { return m_product; }
    // Whether a PDF report of each shift is drawn (a program with fonts).
    static bool drawsReports();
    static QString reportFileName(const QString& folder, const ShiftTimes& shift);
    // The product the fills from now on are judged against (none: not judged).
    void setProduct(const std::optional<Product>& product);

private:
    // The shifts' lines and reports, with those a failed write kept; `last`
    // at the end, when no retry is to follow.
    void write(const std::vector<ShiftTimes>& shifts, bool last = false);

    void writeReport(const ShiftTimes& shift, const ShiftFigures& figures, bool learned);
    void tellFigures(qint64 nowMs);

    QString m_folder;
    QString m_machine;
    ShiftSettings m_settings;
    std::vector<std::pair<QString, qint64>> m_alarms; // standing, not yet acknowledged: ID and raised at
    std::optional<Product> m_product;
    std::optional<ExactQuantity> m_exact; // the product's limits, with one
    ShiftAccount m_account;
    WriteWitness* m_witness = nullptr;
    QByteArray m_waiting;                     // lines a failed write keeps
    std::vector<ShiftTimes> m_reportsWaiting; // shifts whose report a failed write keeps
    QString m_error;
    QElapsedTimer m_failed; // since the last failed write
    static constexpr qint64 RetryMs = 1000;
    qint64 m_written = 0;
    qint64 m_toldAt = 0; // when onFigures last heard of the shift under way
};

} // namespace ambrel

#pragma once

#include "base/WriteWitness.h"
#include "lot/Lot.h"
#include "output/Output.h"
#include "shift/ShiftAccount.h"

#include <optional>

namespace ambrel {

// How a run counts its shifts: the plan, the ideal cycle (none: learned
// from the fastest sustained rate of each shift) and after how long
// without a fill a stop opens.
struct ShiftSettings {
    bool enabled = false;
    ShiftPlan plan;
    std::optional<qint64> idealCycleMs;
    qint64 stopAfterMs = 120000;
};

// A fill against a product's limits, in whole numbers as the lots decide.
PackageJudgement judgePackage(const ExactQuantity& exact, const FillRecord& record);
// The give-away of a shift's packages: their quantity over Qn, in kg.
double shiftGiveAwayKg(const ShiftTimes& shift, const Product& product);

// The shifts beside the logs: a line of "shifts.csv" (RFC 4180, text cells
// guarded against formulas) at the end of each shift, with its time in each
// state, its stops, fills and OEE with its factors.
class ShiftFilesOutput : public Output {
public:
    ShiftFilesOutput(QString folder, const ShiftSettings& settings, std::optional<Product> product);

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
    void idle() override;
    void stop(QDeadlineTimer deadline) override;
    QString statusLine() const override;
    QStringList summary() const override;

    void setWitness(WriteWitness* witness) { m_witness = witness; }
    // The product the fills from now on are judged against (none: not judged).
    void setProduct(const std::optional<Product>& product);

private:
    void write(const std::vector<ShiftTimes>& shifts);

    QString m_folder;
    ShiftSettings m_settings;
    std::optional<Product> m_product;
    std::optional<ExactQuantity> m_exact; // the product's limits, with one
    ShiftAccount m_account;
    WriteWitness* m_witness = nullptr;
    QByteArray m_waiting; // lines a failed write keeps
    QString m_error;
    qint64 m_written = 0;
};

} // namespace ambrel

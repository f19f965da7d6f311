#pragma once

#include "ControlChart.h"
#include "Lot.h"
#include "log/LogRows.h"

#include <QStringList>
#include <optional>

namespace ambrel {

// Something the quality engineer or the operator must act on: what happened
// and what to do.
struct Alarm {
    QString id; // "below-t2", "t1-share", "mean-below-qn", "control-rule", "link-down", "no-fill"
    QString text;
    QString action;
    bool operator==(const Alarm&) const = default;
};

// The lots of one product, from the fill records as they come. A lot closes
// at the end of each clock hour or at its size (the product's rule), when the
// target changes, when the operator starts a new one, and at the end. Fills
// that reached the limit are its packages; the others are listed.
class LotBook {
public:
    explicit LotBook(const Product& product);
    // False for a nominal quantity the rules do not cover.
    bool valid() const { return m_valid; }
    const Product& product() const { return m_product; }
    const QuantityLimits& limits() const { return m_limits; }

    // A fill record; the lots it closes (before it, by hour or target, or with it, by size).
    std::vector<LotVerdict> add(const FillRecord& record);
    std::vector<LotVerdict> newLot(const QString& reason = QStringLiteral("operator"));
    std::vector<LotVerdict> finish() { return newLot(QStringLiteral("end of data")); }
    // Whether the fills of each lot are kept for takeClosedFills() and
    // fillsUnderWay() (off: a long log analysis keeps only the figures).
    void keepFills(bool on) { m_keepFills = on; }
    // The fills of the lots the last calls closed, in the same order; once.
    std::vector<std::vector<FillRecord>> takeClosedFills() { return std::exchange(m_closedFills, {}); }
    // The fills taken into the lot under way, in order.
    const std::vector<FillRecord>& fillsUnderWay() const { return m_fills; }

    const LotAccumulator* current() const { return m_lot ? &*m_lot : nullptr; }
    // The lot under way's control chart.
    const ControlChart& chart() const { return m_chart; }
    // Control limits learned by this book from the run's first packages
    // (the product's learnFrom), once: returned the first time asked.
    std::optional<ControlLimits> takeLearned() { return std::exchange(m_learned, std::nullopt); }
    // Limits learned elsewhere (the window's "Learn limits"): the lot under
    // way is checked against them from its first package.
    void setLimits(const ControlLimits& limits);
    // The alarms the lot under way raises now.
    std::vector<Alarm> packageAlarms() const;

private:
    qint64 hourOf(qint64 utcMs) const;

    Product m_product;
    QuantityLimits m_limits;
    bool m_valid = false;
    std::optional<LotAccumulator> m_lot;
    void learn(double package);
    ControlChart freshChart() const
    {
        return ControlChart(m_product.subgroup, m_product.rules, m_product.limits);
    }

    bool m_keepFills = false;
    std::vector<double> m_baseline; // packages toward the first limits
    std::optional<ControlLimits> m_learned;
    std::vector<FillRecord> m_fills;
    std::vector<std::vector<FillRecord>> m_closedFills;
    ControlChart m_chart;
    LocalClock m_clock;
};

// What the operator has acknowledged of the active alarms: an acknowledged
// alarm stays out of the banner while it lasts; one that clears and comes
// back is shown again.
class AlarmAcknowledgement {
public:
    // The active alarms; returns those to show, as "ALARM: what. What to do." lines.
    QStringList show(const std::vector<Alarm>& active);
    // Everything active now is acknowledged.
    void acknowledge() { m_acknowledged = m_active; }

private:
    QStringList m_active, m_acknowledged; // alarm ids
};

// The alarms of time: the link down for longer than linkDownLimitMs
// (linkDownSinceMs 0 while it is up), no fill for longer than noFillLimitMs
// (lastFillMs 0 before the first).
std::vector<Alarm> timeAlarms(qint64 nowMs, qint64 linkDownSinceMs, qint64 linkDownLimitMs, qint64 lastFillMs,
                              qint64 noFillLimitMs);

} // namespace ambrel

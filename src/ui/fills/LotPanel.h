#pragma once

#include "lot/LotBook.h"

#include <QDialog>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

namespace ambrel {

// The control chart of the lot under way.
class LotChartWidget : public QWidget {
    Q_OBJECT
public:
    explicit LotChartWidget(QWidget* parent = nullptr);
    void show(const QuantityLimits& limits, const ControlChart& chart);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QuantityLimits m_limits;
    ControlChart m_chart;
};

// Defines the product whose lots are judged, or none.
class ProductDialog : public QDialog {
    Q_OBJECT
public:
    ProductDialog(const std::optional<Product>& product, QWidget* parent = nullptr);
    // What was chosen: a product, or none ("No product").
    std::optional<Product> product() const;

    QLineEdit* EditName;
    QDoubleSpinBox* SpinNominal;
    QComboBox* ComboUnit;
    QDoubleSpinBox* SpinDensity;
    QDoubleSpinBox* SpinPrice;
    QDoubleSpinBox* SpinUpperLimit;
    QComboBox* ComboLotRule;
    QSpinBox* SpinLotSize;
    QComboBox* ComboChart;
    QComboBox* ComboRules;
    QComboBox* ComboLimits; // kept (when learned), learn from the next packages, none
    QSpinBox* SpinLinkDown;
    QSpinBox* SpinNoFill;

private:
    QComboBox* limitsChoice(const Product& product);

    bool m_none = false;
    ControlLimits m_limits; // as the product had them
};

} // namespace ambrel

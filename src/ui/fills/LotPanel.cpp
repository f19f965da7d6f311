/*
 * Holds a widget that paints a lot's control chart and a dialog that edits a product. The widget
 * keeps what show() was last given and draws it at the next paint. The dialog's constructor fills
 * its controls from the product, or from defaults when there is none, and product() turns them
 * back into a new one. The control limits cannot be edited, so they travel beside the controls in
 * m_limits and return if the user keeps them.
 */
#include "ui/fills/LotPanel.h"

#include "lot/LotReport.h"

#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>

namespace ambrel {

LotChartWidget::LotChartWidget(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(200, 120);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void LotChartWidget::show(const QuantityLimits& limits, const ControlChart& chart)
{
    m_limits = limits;
    m_chart = chart;
    update();
}

void LotChartWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Comes before the early return, since the widget has promised Qt to paint all of its area.
    p.fillRect(rect(), Qt::white);
    p.setRenderHint(QPainter::Antialiasing);
    // Without a positive nominal quantity there is nothing to draw against, so the widget stays
    // white.
    if (m_limits.nominal <= 0)
        return;
    drawLotChart(p, QRectF(rect()).adjusted(4, 6, -8, -4), m_limits, m_chart);
}

// Makes the choice of control limits and remembers the product's present ones. product() goes by
// the data strings "keep", "learn" and "none", not by position, because the first entry is not
// always there.
QComboBox* ProductDialog::limitsChoice(const Product& p)
{
    // Limits are learned once, from a baseline the engineer accepts, and kept.
    m_limits = p.limits;
    auto* combo = new QComboBox(this);
    // Kept limits can be offered just when they exist. The first arg() call fills %1 to %3 in one
    // go, and the second fills the %4 that remains.
    if (p.limits.known())
        combo->addItem(QStringLiteral("kept: centre %1, sigma %2, learned %3 from %4 packages")
                           .arg(QString::number(p.limits.centre, 'f', 2),
                                QString::number(p.limits.sigma, 'f', 2),
                                QDateTime::fromMSecsSinceEpoch(p.limits.learnedMs).toString(Qt::ISODate))
                           .arg(p.limits.from),
                       QStringLiteral("keep"));
    combo->addItem(QStringLiteral("learn from the next %1 packages").arg(BaselinePackages),
                   QStringLiteral("learn"));
    combo->addItem(QStringLiteral("none: the chart checks nothing"), QStringLiteral("none"));
    // With known limits, index 0 is "keep". Without them the list starts with "learn", so 0
    // resumes learning in progress and 1 is "none".
    combo->setCurrentIndex(p.limits.known() || p.learnFrom > 0 ? 0 : 1);
    return combo;
}

ProductDialog::ProductDialog(const std::optional<Product>& product, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Product"));
    // With no product given, a default one supplies the starting values, except for the empty name
    // and the nominal quantity of 1000 set below.
    const Product p = product.value_or(Product{});
    auto* form = new QFormLayout(this);
    EditName = new QLineEdit(product ? p.name : QString(), this);
    SpinNominal = new QDoubleSpinBox(this);
    // Set before the value: a QDoubleSpinBox starts with an upper bound of 99.99 and would cut
    // 1000 down to it.
    SpinNominal->setRange(SmallestNominal, 1e6);
    SpinNominal->setDecimals(1);
    SpinNominal->setValue(product ? p.nominal : 1000);
    ComboUnit = new QComboBox(this);
    ComboUnit->addItems({QStringLiteral("g"), QStringLiteral("ml")});
    ComboUnit->setCurrentIndex(p.byVolume ? 1 : 0);
    SpinDensity = new QDoubleSpinBox(this);
    SpinDensity->setRange(0.001, 100);
    // Also ahead of the value, which is rounded to the decimals in force; the usual two would lose
    // the third digit of a density such as 1.035.
    SpinDensity->setDecimals(3);
    SpinDensity->setValue(p.density);
    SpinPrice = new QDoubleSpinBox(this);
    SpinPrice->setRange(0, 1e6);
    SpinPrice->setValue(p.pricePerKg);
    SpinUpperLimit = new QDoubleSpinBox(this);
    SpinUpperLimit->setRange(0, 1e6);
    SpinUpperLimit->setValue(p.upperLimit);
    ComboLotRule = new QComboBox(this);
    ComboLotRule->addItems({QStringLiteral("a lot each clock hour"), QStringLiteral("a lot of N packages")});
    ComboLotRule->setCurrentIndex(p.rule == Product::LotRule::Count ? 1 : 0);
    SpinLotSize = new QSpinBox(this);
    SpinLotSize->setRange(1, 10000);
    SpinLotSize->setValue(p.lotSize);
    ComboChart = new QComboBox(this);
    ComboChart->addItems({QStringLiteral("individuals"), QStringLiteral("X-bar and R, subgroups of 5")});
    // A subgroup other than 5 is shown as individuals and comes back from product() as 1.
    ComboChart->setCurrentIndex(p.subgroup == 5 ? 1 : 0);
    ComboRules = new QComboBox(this);
    // The rule set's number goes along as item data, so the order of the entries need not follow
    // the enum.
    for (const RuleSet r : {RuleSet::Rule1, RuleSet::WesternElectric, RuleSet::Ewma})
        ComboRules->addItem(ruleSetText(r), int(r));
    ComboRules->setCurrentIndex(ComboRules->findData(int(p.rules)));
    ComboLimits = limitsChoice(p);
    SpinLinkDown = new QSpinBox(this);
    // Both alarm times end at one day: 86400 seconds here, 1440 minutes for the missing fill.
    SpinLinkDown->setRange(1, 86400);
    SpinLinkDown->setValue(p.linkDownAlarmS);
    SpinNoFill = new QSpinBox(this);
    SpinNoFill->setRange(1, 1440);
    SpinNoFill->setValue(p.noFillAlarmMin);
    form->addRow(QStringLiteral("Name"), EditName);
    form->addRow(QStringLiteral("Nominal quantity Qn"), SpinNominal);
    form->addRow(QStringLiteral("Declared in"), ComboUnit);
    form->addRow(QStringLiteral("Density, g/ml (for ml)"), SpinDensity);
    form->addRow(QStringLiteral("Price per kg (0: none)"), SpinPrice);
    form->addRow(QStringLiteral("Upper limit for Cp and Pp (0: none)"), SpinUpperLimit);
    // A density means nothing for a product declared in grams.
    SpinDensity->setEnabled(ComboUnit->currentIndex() == 1);
    // Follows later changes of the unit; the opening state is set by the line above, as the unit
    // was chosen before this connection existed.
    connect(ComboUnit, &QComboBox::currentIndexChanged, this,
            [this](int unit) { SpinDensity->setEnabled(unit == 1); });
    form->addRow(QStringLiteral("Lots"), ComboLotRule);
    form->addRow(QStringLiteral("N packages"), SpinLotSize);
    form->addRow(QStringLiteral("Control chart"), ComboChart);
    form->addRow(QStringLiteral("Chart rules"), ComboRules);
    form->addRow(QStringLiteral("Control limits"), ComboLimits);
    form->addRow(QStringLiteral("Alarm: link down for, s"), SpinLinkDown);
    form->addRow(QStringLiteral("Alarm: no fill for, min"), SpinNoFill);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton* none = buttons->addButton(QStringLiteral("No product"), QDialogButtonBox::DestructiveRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(none, &QPushButton::clicked, this, [this] {
        // Set before accept(), so that a slot run by the dialog's closing already gets the right
        // answer from product().
        m_none = true;
        accept();
    });
    form->addRow(buttons);
}

// Returns no value after "No product", otherwise a product built from the controls. It starts from
// a default Product, not from the one given, so a new field needs a control or a copy here to
// survive an edit.
std::optional<Product> ProductDialog::product() const
{
    if (m_none)
        return std::nullopt;
    Product p;
    // A name that is empty or all blanks becomes "product", so the result has a name in any case.
    p.name = EditName->text().trimmed().isEmpty() ? QStringLiteral("product") : EditName->text().trimmed();
    p.nominal = SpinNominal->value();
    p.byVolume = ComboUnit->currentIndex() == 1;
    p.density = SpinDensity->value();
    p.pricePerKg = SpinPrice->value();
    p.upperLimit = SpinUpperLimit->value();
    p.rule = ComboLotRule->currentIndex() == 1 ? Product::LotRule::Count : Product::LotRule::Hour;
    p.lotSize = SpinLotSize->value();
    p.subgroup = ComboChart->currentIndex() == 1 ? 5 : 1;
    p.rules = RuleSet(ComboRules->currentData().toInt());
    const QString limits = ComboLimits->currentData().toString();
    // Keeping hands back the remembered limits and learning sets the number of packages still to
    // come. For "none" neither branch runs, and both fields stay at their defaults.
    if (limits == QLatin1String("keep"))
        p.limits = m_limits;
    else if (limits == QLatin1String("learn"))
        p.learnFrom = BaselinePackages;
    p.linkDownAlarmS = SpinLinkDown->value();
    p.noFillAlarmMin = SpinNoFill->value();
    return p;
}

} // namespace ambrel

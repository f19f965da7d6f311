/*
 * Builds the form's two banners and its shift and lot panes, and fills them from the state the
 * form holds. Setters and click handlers store what they were given, emit a signal where others
 * need to know, and end in refreshShift or refreshLots, which work the text, chart and visibility
 * out afresh. The build methods have to run first, because the refreshers use the widgets and the
 * shift timer without testing them for null. Shift counts and the lot book belong to others and
 * are read again on each refresh.
 */
#include "ui/fills/UnitFills.h"

#include "ui/common/FlowLayout.h"

#include "fill/FillReport.h"
#include "fill/LogAnalysis.h"
#include "lot/LotReport.h"
#include "lot/ProductSettings.h"
#include "settings/IniFile.h"
#include "shiftfiles/ShiftView.h"
#include "ui/common/Geometry.h"
#include "ui/common/Messages.h"
#include "ui/fills/FillHistogram.h"
#include "ui/fills/LotPanel.h"
#include "ui/fills/ShiftPanel.h"
#include "ui/graph/PlainScrollBar.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <limits>

namespace ambrel {

// The fill report's banners and its lot and shift panes.

namespace {
// A banner across the report: a hidden coloured frame whose row holds its
// text, which wraps, and whatever controls follow it.
QFrame* banner(QWidget* parent, const QColor& window, const QColor& text, QLabel*& label, QHBoxLayout*& row)
{
    auto* frame = new QFrame(parent);
    // A child widget does not paint its own background by default, so without this the Window
    // colour would not show.
    frame->setAutoFillBackground(true);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    frame->setPalette(palette);
    row = new QHBoxLayout(frame);
    label = new QLabel(frame);
    // Plain text keeps a "<" in a message from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // The stretch of 1 gives the text all spare width, so controls added to the row afterwards sit
    // at the right at their natural size.
    row->addWidget(label, 1);
    frame->hide();
    return frame;
}
} // namespace

QWidget* TFormFills::buildAlarmBanner()
{
    // Above everything, in red, until acknowledged; hidden without alarms.
    QHBoxLayout* row = nullptr;
    PanelAlarm = banner(this, QColor(200, 30, 30), Qt::white, LabelAlarm, row);
    QFont bold = LabelAlarm->font();
    bold.setBold(true);
    LabelAlarm->setFont(bold);
    ButtonAcknowledge = new QPushButton(QStringLiteral("Acknowledge"), PanelAlarm);
    row->addWidget(ButtonAcknowledge);
    return PanelAlarm;
}

QWidget* TFormFills::buildStopBanner()
{
    // Below the alarms, in amber: it asks, it does not block.
    QHBoxLayout* row = nullptr;
    PanelStop = banner(this, QColor(250, 190, 60), Qt::black, LabelStop, row);
    ComboStopReason = new QComboBox(PanelStop);
    EditStopNote = new QLineEdit(PanelStop);
    EditStopNote->setPlaceholderText(QStringLiteral("note"));
    ButtonStopReason = new QPushButton(QStringLiteral("Give reason"), PanelStop);
    row->addWidget(ComboStopReason);
    row->addWidget(EditStopNote);
    row->addWidget(ButtonStopReason);
    return PanelStop;
}

QWidget* TFormFills::buildShiftPanel(QWidget* parent)
{
    // Shown while shifts are counted: the shift under way in figures, and
    // its timeline and stop reasons in pictures.
    auto* panel = new QSplitter(Qt::Horizontal, parent);
    MemoShift = new QPlainTextEdit(panel);
    MemoShift->setReadOnly(true);
    MemoShift->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    ChartShift = new ShiftChartWidget(panel);
    panel->addWidget(MemoShift);
    panel->addWidget(ChartShift);
    panel->setStretchFactor(0, 2);
    panel->setStretchFactor(1, 3);
    PanelShift = panel;
    PanelShift->hide();
    return panel;
}

// The signal goes out before the refresh, so a directly connected listener has already taken up
// the new settings when refreshShift asks the source for its count.
void TFormFills::setShiftSettings(const ShiftSettings& settings)
{
    m_shiftSettings = settings;
    m_keepShifts = true;
    emit shiftsChanged(m_shiftSettings);
    refreshShift();
}

// An accepted dialog may still yield no settings, and equal ones are dropped, so shiftsChanged is
// not emitted for a mere OK.
void TFormFills::ButtonShiftsClick()
{
    ShiftsDialog dialog(m_shiftSettings, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const std::optional<ShiftSettings> chosen = dialog.settings();
        chosen && !(*chosen == m_shiftSettings))
        setShiftSettings(*chosen);
}

// Takes a function rather than a pointer, so the count is looked up anew on each refresh and may
// come and go. An empty function counts as no source.
void TFormFills::setShiftSource(std::function<const ShiftCount*()> source)
{
    m_shiftSource = std::move(source);
    refreshShift();
}

// Three cases: not counted and not enabled hides the pane and stops the timer; enabled but not
// counted shows the pane with its explanation and keeps the timer running; counted fills
// everything and then decides on the stop banner.
void TFormFills::refreshShift()
{
    const ShiftCount* shifts = m_shiftSource ? m_shiftSource() : nullptr;
    // Defined but not counted: the pane says why rather than stay away.
    PanelShift->setVisible(shifts != nullptr || m_shiftSettings.enabled);
    if (!shifts) {
        // Still looked for while defined: logging may be turned on.
        if (!m_shiftSettings.enabled)
            m_shiftTimer->stop();
        else if (!m_shiftTimer->isActive())
            m_shiftTimer->start();
        PanelStop->hide();
        m_askedStop.reset();
        MemoShift->setPlainText(shiftPaneText(nullptr, std::nullopt));
        ChartShift->show(std::nullopt);
        return;
    }
    if (!m_shiftTimer->isActive())
        m_shiftTimer->start();
    const std::optional<ShiftUpdate> now = shifts->current();
    const QString text = shiftPaneText(shifts, now);
    // Setting the text again would throw away the reader's scroll position and selection, so it is
    // done only on a change.
    if (MemoShift->toPlainText() != text)
        MemoShift->setPlainText(text);
    ChartShift->show(now ? std::optional(now->shift) : std::nullopt);
    const std::optional<StopToAsk> asked = stopToAsk(shifts->account());
    if (!asked) {
        PanelStop->hide();
        m_askedStop.reset();
        return;
    }
    LabelStop->setText(stopBannerText(*asked, QDateTime::currentMSecsSinceEpoch()));
    // The stop's begin time identifies it. If the stop beginning at 5000 is asked about, the first
    // refresh finds m_askedStop different and fills the choice; the next finds 5000 again and
    // leaves a half-typed note and the chosen reason alone, renewing only the label.
    if (m_askedStop != asked->stop.beginMs) {
        // A new stop to ask about: the choice starts afresh.
        m_askedStop = asked->stop.beginMs;
        ComboStopReason->clear();
        ComboStopReason->addItems(m_shiftSettings.reasons);
        EditStopNote->clear();
    }
    // With no reasons defined the banner still shows, but there is nothing to give.
    ButtonStopReason->setEnabled(ComboStopReason->count() > 0);
    PanelStop->show();
}

void TFormFills::ButtonStopReasonClick()
{
    if (!m_askedStop || ComboStopReason->currentText().isEmpty())
        return;
    // Copied out first, because a listener to the signal could cause a refresh that resets
    // m_askedStop.
    const qint64 begin = *m_askedStop;
    emit stopReasonGiven(begin, ComboStopReason->currentText(), EditStopNote->text().trimmed());
    // Forgetting the stop makes the following refresh start the choice afresh for whatever stop is
    // then to be asked about, or hide the banner if there is none.
    m_askedStop.reset();
    refreshShift();
}

QWidget* TFormFills::buildLotPanel(QWidget* parent)
{
    // Shown once there is a product: the lot under way, its chart, the lots closed.
    auto* panel = new QSplitter(Qt::Horizontal, parent);
    MemoLot = new QPlainTextEdit(panel);
    MemoLot->setReadOnly(true);
    MemoLot->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    ChartLot = new LotChartWidget(panel);
    panel->addWidget(MemoLot);
    panel->addWidget(ChartLot);
    panel->setStretchFactor(0, 2);
    panel->setStretchFactor(1, 3);
    PanelLot = panel;
    PanelLot->hide();
    return panel;
}

// Sets the product without asking m_unlock; changeProduct is the way that asks. The closed lots
// listed so far are dropped even if the product is equal to the one before.
void TFormFills::setProduct(const std::optional<Product>& product)
{
    m_product = product;
    m_keepProduct = true;
    ButtonNewLot->setEnabled(bool(m_product));
    PanelLot->setVisible(bool(m_product));
    m_closedLots.clear();
    emit productChanged(m_product);
    refreshLots();
}

// Returns false, with nothing changed, when m_unlock refuses. With no m_unlock set the change goes
// straight through.
bool TFormFills::changeProduct(const std::optional<Product>& product)
{
    if (m_unlock && !m_unlock(QStringLiteral("the product")))
        return false;
    setProduct(product);
    return true;
}

// Alters the held product in place. Going through setProduct would empty the list of closed lots
// and emit productChanged.
void TFormFills::limitsLearned(const ControlLimits& limits)
{
    if (!m_product)
        return;
    m_product->limits = limits;
    m_product->learnFrom = 0;
    refreshLots();
}

void TFormFills::ButtonProductClick()
{
    ProductDialog dialog(m_product, this);
    // A cancelled dialog or an unchanged product ends here, before changeProduct can ask for an
    // unlock.
    if (dialog.exec() == QDialog::Accepted && dialog.product() != m_product)
        changeProduct(dialog.product());
}

// The book is kept by pointer and not owned: it must stay alive until another, or null, is set.
// With null the chart is given an empty ControlChart.
void TFormFills::setLotSource(const LotBook* book)
{
    m_lotBook = book;
    refreshLots();
}

void TFormFills::addLot(const LotVerdict& lot)
{
    m_closedLots.prepend(closedLotLine(lot));
    // Newest stand first, so the 201st lot pushes out the oldest.
    while (m_closedLots.size() > 200)
        m_closedLots.removeLast();
    scheduleRefresh();
}

void TFormFills::showAlarms(const std::vector<Alarm>& alarms)
{
    // The full list is kept apart from the lines m_acknowledged lets through to the banner, since
    // refreshLots lists every alarm held, acknowledged or not.
    m_alarms = alarms;
    const QStringList shown = m_acknowledged.show(alarms);
    LabelAlarm->setText(shown.join(u'\n'));
    PanelAlarm->setVisible(!shown.isEmpty());
    refreshLots();
}

void TFormFills::ButtonAcknowledgeClick()
{
    // Asked before acknowledge(), so that it tells what stood in the banner at the click; if
    // nothing did, no signal is sent. The ids sent are those of all alarms held.
    const QStringList shown = m_acknowledged.show(m_alarms);
    QStringList ids;
    for (const Alarm& a : m_alarms)
        ids << a.id;
    m_acknowledged.acknowledge();
    PanelAlarm->hide();
    if (!shown.isEmpty())
        emit alarmsAcknowledged(ids);
}

void TFormFills::refreshLots()
{
    if (!m_product) {
        PanelLot->hide();
        return;
    }
    QStringList lines = lotUnderWayLines(*m_product, m_lotBook, m_live.stats());
    QuantityLimits limits;
    quantityLimits(m_product->nominal, limits);
    const LotAccumulator* lot = m_lotBook ? m_lotBook->current() : nullptr;
    // A lot under way without packages gets an empty chart. A non-null lot implies a non-null
    // m_lotBook, so the book can be used here unchecked.
    ChartLot->show(limits, lot && lot->packages() > 0 ? m_lotBook->chart() : ControlChart{});
    for (const Alarm& a : m_alarms)
        lines << QStringLiteral("Alarm: %1. %2.").arg(a.text, a.action);
    if (!m_closedLots.isEmpty())
        lines << QString() << QStringLiteral("Closed lots, newest first:") << m_closedLots;
    const QString text = lines.join(u'\n');
    // As in refreshShift, unchanged text is left alone to keep the scroll position and selection.
    if (MemoLot->toPlainText() != text)
        MemoLot->setPlainText(text);
    PanelLot->show();
}

} // namespace ambrel

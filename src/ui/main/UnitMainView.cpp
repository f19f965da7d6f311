#include "ui/main/UnitMain.h"

#include "integrity/Crypto.h"
#include "ui/dialogs/UnitAudit.h"
#include "ui/monitor/UnitMonitor.h"

#include "fill/FillReport.h"
#include "log/CsvWriter.h"
#include "log/OutputFolder.h"
#include "shiftfiles/ShiftFilesOutput.h"
#include "ui/common/Fonts.h"
#include "ui/common/Geometry.h"
#include "ui/common/Messages.h"
#include "ui/common/Pictures.h"
#include "ui/dialogs/UnitAbout.h"
#include "ui/dialogs/UnitPublish.h"
#include "ui/fills/UnitFills.h"
#include "ui/graph/PlainScrollBar.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/LogCellDelegate.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace ambrel {

// What the main window shows of the frames: the panel, the keys, the log list, the graph.

// ---- what the frames show ------------------------------------------------

void TFormMain::setPanelRed(bool red)
{
    m_panelRed = red;
    if (red) {
        QPalette pal = m_panelPalette;
        pal.setColor(QPalette::Window, QColor(255, 0, 0));
        PanelTopLeft->setPalette(pal);
    } else {
        PanelTopLeft->setPalette(m_panelPalette);
    }
}

void TFormMain::applyScreen(const ScreenView& view)
{
    // The label shows lines; the CR of the device's CR LF joins is not a glyph here.
    QString shown = view.caption;
    shown.remove(u'\r');
    LabelScreen->setText(shown);
    if (view.colour == PanelColour::Red)
        setPanelRed(true);
    else if (view.colour == PanelColour::Default)
        setPanelRed(false);
}

void TFormMain::applyKeyButtons(const KeyButtons& k)
{
    if (k.startStopCaption && BitBtnStartStop->text() != *k.startStopCaption) {
        BitBtnStartStop->setText(*k.startStopCaption);
        // The picture says what the caption says: a stop for Stop and Abort.
        BitBtnStartStop->setIcon(style()->standardIcon(
            *k.startStopCaption == QLatin1String("Start") ? QStyle::SP_MediaPlay : QStyle::SP_MediaStop));
    }
    if (k.startStopEnabled)
        BitBtnStartStop->setEnabled(*k.startStopEnabled);
    if (k.menuEnabled)
        BitBtnMenu->setEnabled(*k.menuEnabled);
    if (k.setEnabled)
        BitBtnSet->setEnabled(*k.setEnabled);
    if (k.resetPanelColour)
        setPanelRed(false);
}

LogSettings TFormMain::logSettings() const
{
    return {CheckBoxEnableLogging->isChecked(), SpinEditSaveEveryXEntries->value(), EditOutputPath->text()};
}

QString TFormMain::outputPath() const { return EditOutputPath->text(); }

void TFormMain::logRowAdded()
{
    // Each update of the view costs a layout of it; rows can come faster than
    // the screen is redrawn, so one update and one scroll serve them all.
    if (!m_scrollTimer->isActive())
        m_scrollTimer->start();
}

void TFormMain::showNewestLogRows()
{
    LogView.publish();
    if (!m_saveError.isEmpty())
        showSaveWarning(); // the rows waiting go on growing until a save succeeds
    if (LogView.rowCount() == 0)
        return;
    // The view lays out new rows lazily; scrollToBottom() has it do so first,
    // so that the newest row really ends up in view.
    ListViewLog->scrollToBottom();
    ListViewLog->scrollTo(LogView.index(LogView.rowCount() - 1, 0), QAbstractItemView::EnsureVisible);
}

void TFormMain::logSaved(const SaveResult& result)
{
    m_saveError = result.error;
    if (result.error.isEmpty()) {
        LogView.publish(); // the saved rows leave the view at once
        LabelLogWarning->hide();
        LabelLogWarning->clear();
        return;
    }
    showSaveWarning(); // the rows waiting are counted afresh as they come in
}

void TFormMain::showSaveWarning()
{
    const QString text =
        QStringLiteral("Log file not saved, %1 rows waiting: %2").arg(LogRows.rowCount()).arg(m_saveError);
    if (LabelLogWarning->text() != text)
        LabelLogWarning->setText(text);
    LabelLogWarning->show();
}

void TFormMain::addGraphPoint(const DeviceStatus& status, qint64 timeMs)
{
    if (m_graph && CheckBoxEnableGraph->isChecked())
        m_graph->AddGraphPoint(double(qint64(status.Weight) - qint64(status.Tare)), timeMs, status.Tare,
                               status.WeightLimit);
}

} // namespace ambrel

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

TFormMain::TFormMain(QWidget* parent) : QMainWindow(parent)
{
    buildUi();
    FormCreate();
    wireLink();
    // Once the output folder is settled: the fill-record queue lives there,
    // and the audit trail.
    applyPublishing();
    if (m_audit.enabled)
        applyAudit();
}

void TFormMain::FormCreate()
{
    QLocale::setDefault(QLocale::c()); // "." as decimal separator whatever the region says
    try {
        LoadSettings(SettingsFile);
    } catch (const SettingsError& e) {
        showMessage(this, settingsErrorText(e));
    }
    if (!m_settingsProblems.isEmpty())
        showMessage(this, QStringLiteral("Settings.ini: %1").arg(m_settingsProblems.join(u'\n')));
    GroupBoxSettings->hide();
    LinkThread = std::make_unique<TThreadSerial>(*this, Records);
    // Qt paints widgets through a back buffer already, so the window is double-buffered as it stands.
    if (EditOutputPath->text().isEmpty())
        EditOutputPath->setText(QDir::currentPath() + QDir::separator());
    m_settingsAtStart = settingsNow();
}

TFormMain::~TFormMain()
{
    // The link goes first, while everything it may report to is still there.
    LinkThread.reset();
    m_monitor.reset();
}

void TFormMain::wireLink()
{
    // The controls' values reach the link and the recording as they change;
    // the log's group is locked while connected, so a connection keeps its own.
    auto syncLog = [this] { Outputs.setLog(logSettings()); };
    syncLog();
    connect(CheckBoxEnableLogging, &QCheckBox::toggled, this, syncLog);
    connect(SpinEditSaveEveryXEntries, &QSpinBox::valueChanged, this, syncLog);
    connect(EditOutputPath, &QLineEdit::textChanged, this, syncLog);
    LinkThread->setShowDetails(CheckBoxShowDetails->isChecked());
    LinkThread->setReconnect(CheckBoxReconnect->isChecked());
    connect(CheckBoxShowDetails, &QCheckBox::toggled, this,
            [this](bool on) { LinkThread->setShowDetails(on); });
    connect(CheckBoxReconnect, &QCheckBox::toggled, this, [this](bool on) { LinkThread->setReconnect(on); });
    connect(&Records, &Recording::rowAdded, this, &TFormMain::logRowAdded);
    connect(&Outputs.csvLog(), &CsvLogOutput::saved, this, &TFormMain::logSaved);
    connect(&Records, &Recording::frameTaken, this, &TFormMain::addGraphPoint);
    connect(&Records, &Recording::fillCompleted, this, [this](const FillRecord& fill) {
        if (m_fills)
            m_fills->addLiveFill(fill);
    });
    // The broker's panel says what it has to say; what else an output tells
    // goes where a program's warnings go.
    Outputs.onChanged = [this] { showBrokerState(); };
    Outputs.onEvent = [](const Output& from, const QString& text) {
        if (from.statusLine().isEmpty())
            qWarning("%s", qPrintable(text));
    };
}

void TFormMain::setWindows(TFormGraph* graph, TFormAbout* about, TFormFills* fills)
{
    m_graph = graph;
    m_about = about;
    m_fills = fills;
    if (!fills)
        return;
    // The product lives in the report's settings; its lots in the recording.
    fills->setUnlock([this](const QString& what) { return qaUnlock(what); });
    fills->setTrailSource([this] { return Outputs.audit() ? Outputs.audit()->fileName() : QString(); });
    connect(fills, &TFormFills::productChanged, this, [this](const std::optional<Product>& product) {
        Outputs.changeProduct(product);
        if (m_graph)
            m_graph->setProduct(product);
        m_fills->setLotSource(Records.lots());
    });
    connect(fills, &TFormFills::newLotAsked, this, [this] { Outputs.askNewLot(); });
    connect(fills, &TFormFills::shiftsChanged, this, [this](const ShiftSettings& settings) {
        Outputs.changeShifts(settings);
        m_fills->refreshShift();
    });
    connect(fills, &TFormFills::stopReasonGiven, this,
            [this](qint64 beginMs, const QString& reason, const QString& note) {
                Outputs.giveStopReason(beginMs, reason, note);
            });
    fills->setShiftSource([this]() -> const ShiftCount* { return Records.shifts(); });
    connect(fills, &TFormFills::alarmsAcknowledged, this, [this](const QStringList& alarms) {
        // A note is asked for only when there is a trail to keep it.
        const qint64 clicked = QDateTime::currentMSecsSinceEpoch();
        std::optional<QString> note;
        if (Outputs.audit())
            note =
                askText(this, QStringLiteral("A note on the alarms acknowledged (what was done)"), QString());
        Outputs.acknowledgeAlarms(alarms, clicked, note.value_or(QString()));
    });
    connect(&Records, &Recording::lotClosed, fills, &TFormFills::addLot);
    connect(&Records, &Recording::limitsLearned, fills, &TFormFills::limitsLearned);
    connect(&Records, &Recording::alarmsChanged, fills, &TFormFills::showAlarms);
    Outputs.setProduct(fills->product());
    Outputs.setShifts(fills->shiftSettings());
    if (m_graph)
        m_graph->setProduct(fills->product());
    fills->setLotSource(Records.lots());
    fills->refreshShift();
}

// ---- link -----------------------------------------------------------------

void TFormMain::ButtonConnectDisconnectClick()
{
    const QString caption = ButtonConnectDisconnect->text();
    if (caption == QStringLiteral("Connect")) {
        if (LinkThread->Connected)
            return; // the previous disconnect has not closed the port yet
        if (CheckBoxEnableLogging->isChecked()) {
            switch (checkOutputFolder(EditOutputPath->text())) {
            case OutputFolderState::Missing:
                showMessage(this, QStringLiteral("Select a valid output directory"));
                return;
            case OutputFolderState::NotWritable:
            case OutputFolderState::Full:
                showMessage(this, QStringLiteral("Output directory is not writable"));
                return;
            case OutputFolderState::Ok: break;
            }
        }
        if (m_audit.enabled) {
            // Each line of the trail names who is at the line.
            const std::optional<QString> name =
                askText(this, QStringLiteral("The operator at the line"), m_audit.operatorName);
            if (!name)
                return;
            m_audit.operatorName = name->trimmed();
            m_auditSetUp = true;
            m_operatorGiven = true;
            const LogSettings log = logSettings();
            if (!Outputs.audit() || Outputs.audit()->folder() != log.folder)
                applyAudit();
            Outputs.operatorAtTheLine(m_audit.operatorName, log);
        }
        QString error;
        if (!LinkThread->OpenPort(EditPort->text(), error)) {
            showMessage(this, error);
            return;
        }
        Outputs.portOpened(EditPort->text());
        ButtonConnectDisconnect->setText(QStringLiteral("Disconnect"));
        if (m_graph)
            m_graph->linkConnected(QDateTime::currentMSecsSinceEpoch());
        LinkThread->startPolling();
        EditPort->setEnabled(false);
        GroupBoxLogAndGraph->setEnabled(false);
        BitBtnStartStop->setEnabled(true);
        BitBtnMenu->setEnabled(true);
        BitBtnSet->setEnabled(true);
        BitBtnHold->setEnabled(CheckBoxEnableLogging->isChecked());
        ButtonShowGraph->setEnabled(CheckBoxEnableGraph->isChecked());
    } else if (caption == QStringLiteral("Disconnect")) {
        LinkThread->requestDisconnect();
        ButtonConnectDisconnect->setText(QStringLiteral("Connect"));
        BitBtnStartStop->setText(QStringLiteral("Start"));
        EditPort->setEnabled(true);
        GroupBoxLogAndGraph->setEnabled(true);
        BitBtnStartStop->setEnabled(false);
        BitBtnMenu->setEnabled(false);
        BitBtnSet->setEnabled(false);
        BitBtnHold->setEnabled(false);
        ButtonShowGraph->setEnabled(false);
        LabelScreen->clear();
    }
}

bool TFormMain::FormCloseQuery()
{
    if (LinkThread->Connected) {
        StatusPanel0->setText(QStringLiteral("Status : DISCONNECT the device!"));
        return false;
    }
    return keepWaitingRows();
}

bool TFormMain::keepWaitingRows()
{
    // Rows left in the list after the disconnect's save failed are in no file
    // yet: they are dropped only when the operator says so.
    while (LogRows.rowCount() > 0) {
        const int rows = LogRows.rowCount();
        const QString text = QStringLiteral("%1 log rows are not saved: %2").arg(rows).arg(m_saveError);
        const int answer = askUser(this, text,
                                   {QStringLiteral("Try again"), QStringLiteral("Choose another folder..."),
                                    QStringLiteral("Close and lose %1 rows").arg(rows)});
        if (answer == 1) {
            const QString dir =
                chooseFolder(this, QStringLiteral("Select Ouput Directory"), EditOutputPath->text());
            if (dir.isEmpty())
                continue;
            EditOutputPath->setText(QDir::toNativeSeparators(dir));
        } else if (answer == 2) {
            return true;
        } else if (answer != 0) {
            return false; // no answer: the window stays
        }
        Records.SaveLogFile(); // a failure is named in the next question
        LogView.publish();
    }
    return true;
}

void TFormMain::shutDown()
{
    // A logout, a shutdown or Ctrl+C: what a Disconnect and a close would do,
    // without asking anyone.
    // Frames already read are logged, then the port closes with its save.
    LinkThread->finish();
    if (ButtonConnectDisconnect->text() == QStringLiteral("Disconnect"))
        ButtonConnectDisconnectClick();
    if (LogRows.rowCount() > 0)
        qWarning("%d log rows could not be saved: %s", LogRows.rowCount(), qPrintable(m_saveError));
    FormClose();
    closeOtherWindows();
    hide();
    QCoreApplication::exit(0);
}

void TFormMain::closeOtherWindows()
{
    // Closing the main window ends the program, whatever other window is open.
    // quit() closes every visible window first: the graph and About windows
    // are hidden, so that the graph window does not store its settings as if
    // closed itself; the fill report is closed, to keep its place and tolerance.
    if (m_graph)
        m_graph->hide();
    if (m_about)
        m_about->hide();
    if (m_fills && m_fills->isVisible())
        m_fills->close();
}

void TFormMain::FormClose()
{
    try {
        SaveSettings(SettingsFile);
    } catch (const IoError& e) {
        showMessage(this, e.message());
    }
    LinkThread->stopAndWait();
    // The last fill records get a moment to reach the broker; "offline" follows.
    Outputs.end();
}

void TFormMain::closeEvent(QCloseEvent* event)
{
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    closeOtherWindows();
    QCoreApplication::quit();
}

// ---- handlers of the window -----------------------------------------------

void TFormMain::ButtonOutputPathClick()
{
    const QString dir = chooseFolder(this, QStringLiteral("Select Ouput Directory"), EditOutputPath->text());
    if (!dir.isEmpty())
        EditOutputPath->setText(QDir::toNativeSeparators(dir));
}

void TFormMain::CheckBoxEnableLoggingClick()
{
    const bool logging = CheckBoxEnableLogging->isChecked();
    const bool graph = CheckBoxEnableGraph->isChecked();
    LabelOutputPath->setEnabled(logging);
    LabelAutoSaveEveryX->setEnabled(logging);
    SpinEditSaveEveryXEntries->setEnabled(logging);
    LabelEntries->setEnabled(logging);
    EditOutputPath->setEnabled(logging || graph);
    ButtonOutputPath->setEnabled(logging || graph);
}

void TFormMain::SpinEditFontSizeChange()
{
    QFont f = LabelScreen->font();
    f.setPointSize(SpinEditFontSize->value());
    LabelScreen->setFont(f);
}

void TFormMain::ButtonShowGraphClick()
{
    if (m_graph)
        m_graph->showAndRaise();
}

void TFormMain::BitBtnFillsClick()
{
    if (m_fills)
        m_fills->showAndRaise();
}

void TFormMain::BitBtnInfoClick()
{
    if (m_about)
        m_about->showAndRaise();
}

void TFormMain::BitBtnToggleSettingsClick()
{
    if (BitBtnToggleSettings->text() == QStringLiteral(">>")) {
        PanelTopRight->setFixedWidth(34);
        BitBtnToggleSettings->setText(QStringLiteral("<<"));
        BitBtnToggleSettings->setToolTip(QStringLiteral("Show settings"));
        GroupBoxSettings->hide();
    } else {
        PanelTopRight->setFixedWidth(750);
        BitBtnToggleSettings->setText(QStringLiteral(">>"));
        BitBtnToggleSettings->setToolTip(QStringLiteral("Hide settings"));
        GroupBoxSettings->show();
    }
}

// ---- device keys ----------------------------------------------------------

void TFormMain::BitBtnStartStopClick()
{
    if (LinkThread->Connected)
        RequestKey(KeyStartStop);
}

void TFormMain::BitBtnMenuClick()
{
    if (LinkThread->Connected)
        RequestKey(KeyMenu);
}

void TFormMain::BitBtnSetMouseDown()
{
    SetPressTicks = 0;
    TimerButtonDuration->start();
}

void TFormMain::BitBtnSetMouseUp()
{
    TimerButtonDuration->stop();
    RequestKey(setKeyForTicks(SetPressTicks));
}

void TFormMain::TimerButtonDurationTimer() { ++SetPressTicks; }

void TFormMain::BitBtnHoldClick() { Records.HoldPending = true; }

bool TFormMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == BitBtnSet) {
        // The filter sees the mouse also while the button is greyed out, and a
        // quick second press arrives as a double click: a press is a press,
        // but only on an enabled button, and only its own release sends.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            m_setHeld = BitBtnSet->isEnabled();
            if (m_setHeld)
                BitBtnSetMouseDown();
            else
                TimerButtonDuration->stop();
            break;
        case QEvent::MouseButtonRelease:
            if (m_setHeld && BitBtnSet->isEnabled())
                BitBtnSetMouseUp();
            else
                TimerButtonDuration->stop();
            m_setHeld = false;
            break;
        default: break;
        }
    } else if (watched == EditPort && event->type() == QEvent::FocusIn) {
        refreshPortCompletions();
    }
    return QMainWindow::eventFilter(watched, event);
}

void TFormMain::refreshPortCompletions()
{
    // The list shows each port with its adapter; choosing one puts in its name.
    m_portNames->clear();
    for (const LinkPort::Choice& c : LinkPort::choices()) {
        auto* item = new QStandardItem(
            c.description.isEmpty() ? c.name : c.name + QStringLiteral("   ") + c.description);
        item->setData(c.name, PortNameRole);
        m_portNames->appendRow(item);
    }
}

// ---- what the link steps show ---------------------------------------------

void TFormMain::showLinkStatus(LinkStatus status) { StatusPanel0->setText(linkStatusText(status)); }
void TFormMain::showFrameCode(const QString& text)
{
    StatusPanel1->setText(text);
    // The room left changes with the code's length, not with each frame.
    if (!m_outputsLine.isEmpty() && text.size() != m_codeLengthFitted)
        fitStatusPanels();
}

void TFormMain::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    fitStatusPanels();
}

void TFormMain::lineRead(const QString& line)
{
    Lines.add(QDateTime::currentMSecsSinceEpoch(), line);
    if (m_monitor)
        m_monitor->linesAdded();
}

void TFormMain::BitBtnMonitorClick()
{
    if (!m_monitor) {
        m_monitor = std::make_unique<TFormMonitor>(Lines);
        // Never over the bar of buttons and the status bar it is opened from.
        m_monitor->setGeometry(
            besideWindow(frameGeometry(), m_monitor->size(), PanelGO->mapToGlobal(QPoint(0, 0)).y()));
    }
    m_monitor->showAndRaise();
}

} // namespace ambrel

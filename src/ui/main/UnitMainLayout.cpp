#include "ui/main/UnitMain.h"

#include "ui/common/Fonts.h"
#include "ui/common/Pictures.h"
#include "ui/graph/PlainScrollBar.h"
#include "ui/main/LogCellDelegate.h"

#include <QCheckBox>
#include <QCompleter>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

// The main window's regions, built one by one: the screen panel with the
// keys and the settings strip side by side in the top area, the log group
// under a splitter, the bottom bar and the status bar.

namespace ambrel {

namespace {

QFrame* raisedPanel(QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setFrameShape(QFrame::Panel);
    f->setFrameShadow(QFrame::Raised);
    return f;
}

} // namespace

void TFormMain::buildUi()
{
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Ambrel Data logger - Made By Quorvel Brannik"));
    resize(1264, 580);
    setMinimumSize(770, 430);

    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    setCentralWidget(central);

    // Top area: the device screen and keys on the left, the settings strip on the right.
    PanelTop = raisedPanel(central);
    PanelTop->setMinimumHeight(200);
    auto* topLayout = new QHBoxLayout(PanelTop);
    topLayout->setContentsMargins(1, 1, 1, 1);
    topLayout->setSpacing(0);

    topLayout->addWidget(buildScreenPanel(), 1);
    topLayout->addWidget(buildSettingsStrip());

    // The log group under a splitter that sets the top area's height.
    buildLogGroup(central);
    SplitterBottom = new QSplitter(Qt::Vertical, central);
    SplitterBottom->setHandleWidth(8);
    SplitterBottom->setChildrenCollapsible(false);
    SplitterBottom->addWidget(PanelTop);
    SplitterBottom->addWidget(GroupBoxLog);
    SplitterBottom->setStretchFactor(0, 0);
    SplitterBottom->setStretchFactor(1, 1);
    SplitterBottom->setSizes({210, 294});

    root->addWidget(SplitterBottom, 1);
    root->addWidget(buildBottomBar(central));
    buildStatusBar();
    wireHandlers();
}

QWidget* TFormMain::buildScreenPanel()
{
    PanelTopLeft = raisedPanel(PanelTop);
    PanelTopLeft->setAutoFillBackground(true);
    m_panelPalette = PanelTopLeft->palette();
    auto* leftLayout = new QVBoxLayout(PanelTopLeft);
    leftLayout->setContentsMargins(0, 0, 0, 6);
    leftLayout->setSpacing(2);
    LabelScreen = new QLabel(PanelTopLeft);
    LabelScreen->setTextFormat(Qt::PlainText);
    LabelScreen->setAutoFillBackground(true);
    LabelScreen->setMinimumHeight(40);
    LabelScreen->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    LabelScreen->setIndent(12);
    {
        QPalette pal = LabelScreen->palette();
        pal.setColor(QPalette::Window, Qt::white);
        pal.setColor(QPalette::WindowText, Qt::black);
        LabelScreen->setPalette(pal);
    }
    LabelScreen->setFont(pixelFont(font(), 27, true));
    LabelScreen->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    leftLayout->addWidget(LabelScreen, 1);

    // The keys keep their place at the bottom left; when the settings strip
    // takes the room they are cut off at the strip's edge rather than squeezed.
    auto* keys = new QWidget(PanelTopLeft);
    keys->setFixedHeight(72);
    keys->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    keys->setMinimumWidth(0);
    auto keyButton = [&](const QString& caption, QStyle::StandardPixmap icon, int x) {
        auto* b = new QPushButton(style()->standardIcon(icon), caption, keys);
        b->setFont(pixelFont(font(), 21, true));
        b->setGeometry(x, 0, 180, 72);
        b->setIconSize(QSize(24, 24));
        b->setEnabled(false);
        return b;
    };
    BitBtnStartStop = keyButton(QStringLiteral("Start"), QStyle::SP_MediaPlay, 7);
    BitBtnMenu = keyButton(QStringLiteral("Menu"), QStyle::SP_FileDialogListView, 215);
    BitBtnSet = keyButton(QStringLiteral("Set"), QStyle::SP_DialogApplyButton, 423);
    // The additions stand right of Set, one above the other, where the key row
    // has room at every window width from the minimum on while the settings
    // strip is folded; they go out of sight with the keys when it opens.
    auto smallButton = [&](const QString& caption, QStyle::StandardPixmap icon, int y) {
        auto* b = new QPushButton(style()->standardIcon(icon), caption, keys);
        b->setFont(pixelFont(font(), 16, true));
        b->setGeometry(AdditionsX, y, AdditionsWidth, 34);
        b->setIconSize(QSize(16, 16));
        return b;
    };
    BitBtnFills = smallButton(QStringLiteral("Fills"), QStyle::SP_FileDialogContentsView, 0);
    BitBtnFills->setToolTip(QStringLiteral("Fill report: every fill, its statistics and a histogram"));
    // One door for what the operator does not need at the line.
    BitBtnEngineering = smallButton(QStringLiteral("Engineering"), QStyle::SP_CustomBase, 38);
    BitBtnEngineering->setIcon(QIcon());
    BitBtnEngineering->setFont(pixelFont(font(), 14, true)); // its caption and the menu's arrow in its width
    BitBtnEngineering->setToolTip(
        QStringLiteral("The line monitor, publishing to a broker, the audit trail and QA lock"));
    auto* door = new QMenu(BitBtnEngineering);
    ActionMonitor = door->addAction(QStringLiteral("Line monitor..."));
    ActionMonitor->setToolTip(QStringLiteral("Every line read, its time and verdict"));
    ActionMonitor->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    ActionPublish = door->addAction(QStringLiteral("Publish..."));
    ActionPublish->setToolTip(QStringLiteral("Publish status, frames and fill records to an MQTT broker"));
    ActionAudit = door->addAction(QStringLiteral("Audit..."));
    ActionAudit->setToolTip(QStringLiteral("Audit trail, the chain over the records and the QA lock"));
    BitBtnEngineering->setMenu(door);
    leftLayout->addWidget(keys);

    return PanelTopLeft;
}

QWidget* TFormMain::buildSettingsStrip()
{
    PanelTopRight = raisedPanel(PanelTop);
    PanelTopRight->setFixedWidth(34);
    auto* stripLayout = new QHBoxLayout(PanelTopRight);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    stripLayout->setSpacing(0);

    GroupBoxSettings = new QGroupBox(QStringLiteral("Settings"), PanelTopRight);
    GroupBoxSettings->setFont(pixelFont(font(), 16));
    auto* settingsLayout = new QHBoxLayout(GroupBoxSettings);
    settingsLayout->setContentsMargins(4, 4, 4, 4);

    buildInputGroup();
    settingsLayout->addWidget(GroupBoxInput);
    buildLogAndGraphGroup();
    settingsLayout->addWidget(GroupBoxLogAndGraph, 1);

    stripLayout->addWidget(GroupBoxSettings, 1);
    BitBtnToggleSettings = new QPushButton(QStringLiteral(">>"), PanelTopRight);
    BitBtnToggleSettings->setFont(pixelFont(font(), 16, true));
    BitBtnToggleSettings->setFixedWidth(33);
    BitBtnToggleSettings->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    BitBtnToggleSettings->setToolTip(QStringLiteral("Show settings"));
    // Kept at the strip's right edge, also while the settings group is hidden.
    stripLayout->addWidget(BitBtnToggleSettings, 0, Qt::AlignRight);

    return PanelTopRight;
}

void TFormMain::buildInputGroup()
{
    GroupBoxInput = new QGroupBox(QStringLiteral("Input/Output"), GroupBoxSettings);
    // Its width is fixed: the log group takes what it leaves.
    GroupBoxInput->setFixedWidth(234);
    auto* inputGrid = new QGridLayout(GroupBoxInput);
    // Three columns, so that the port field starts left of the spin edit as
    // designed: the captions, a 16 px step, the spin edit's 76 px.
    inputGrid->setContentsMargins(6, 4, 6, 4);
    inputGrid->setHorizontalSpacing(0);
    inputGrid->setColumnMinimumWidth(1, 16);
    inputGrid->setColumnStretch(0, 1);
    LabelInterface = new QLabel(QStringLiteral("Interface port"), GroupBoxInput);
    EditPort = new QLineEdit(QStringLiteral("COM1"), GroupBoxInput);
    EditPort->setFixedSize(92, 29);
    m_portNames = new QStandardItemModel(this);
    auto* completer = new QCompleter(m_portNames, this);
    // Only the ports whose name holds what is typed: a path of one's own
    // (a pseudo-terminal, a link) brings up no list over the fields below.
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCompletionRole(PortNameRole);
    EditPort->setCompleter(completer);
    EditPort->installEventFilter(this);
    LabelDisplayFontSize = new QLabel(QStringLiteral("Display font size"), GroupBoxInput);
    SpinEditFontSize = new QSpinBox(GroupBoxInput);
    SpinEditFontSize->setRange(8, 99);
    SpinEditFontSize->setValue(20);
    SpinEditFontSize->setFixedSize(76, 29);
    CheckBoxShowDetails = new QCheckBox(QStringLiteral("Show details"), GroupBoxInput);
    inputGrid->addWidget(LabelInterface, 0, 0);
    inputGrid->addWidget(EditPort, 0, 1, 1, 2, Qt::AlignRight);
    inputGrid->addWidget(LabelDisplayFontSize, 1, 0, 1, 2);
    inputGrid->addWidget(SpinEditFontSize, 1, 2, Qt::AlignRight);
    inputGrid->setRowStretch(2, 1);
    // In the free row above "Show details", so that no control moves.
    CheckBoxReconnect = new QCheckBox(QStringLiteral("Reconnect"), GroupBoxInput);
    CheckBoxReconnect->setToolTip(
        QStringLiteral("When the port fails while connected, open it again about once a "
                       "second, following the adapter to a new name"));
    inputGrid->addWidget(CheckBoxReconnect, 2, 0, 1, 3, Qt::AlignLeft | Qt::AlignBottom);
    inputGrid->addWidget(CheckBoxShowDetails, 3, 0, 1, 2);
    ImageSettings = new QLabel(GroupBoxInput);
    ImageSettings->setPixmap(settingsPicture(devicePixelRatioF()));
    ImageSettings->setFixedSize(26, 26);
    inputGrid->addWidget(ImageSettings, 3, 2, Qt::AlignRight | Qt::AlignBottom);
}

void TFormMain::buildLogAndGraphGroup()
{
    GroupBoxLogAndGraph = new QGroupBox(QStringLiteral("Log and graph"), GroupBoxSettings);
    auto* logGrid = new QGridLayout(GroupBoxLogAndGraph);
    logGrid->setContentsMargins(8, 8, 8, 8);
    CheckBoxEnableLogging = new QCheckBox(QStringLiteral("Enable logging"), GroupBoxLogAndGraph);
    CheckBoxEnableLogging->setChecked(true);
    LabelOutputPath = new QLabel(QStringLiteral("Output path :"), GroupBoxLogAndGraph);
    EditOutputPath = new QLineEdit(GroupBoxLogAndGraph);
    EditOutputPath->setReadOnly(true);
    ButtonOutputPath = new QPushButton(QStringLiteral("..."), GroupBoxLogAndGraph);
    ButtonOutputPath->setFont(pixelFont(font(), 16, true));
    ButtonOutputPath->setFixedSize(40, 25);
    LabelAutoSaveEveryX = new QLabel(QStringLiteral("Autosave log every"), GroupBoxLogAndGraph);
    SpinEditSaveEveryXEntries = new QSpinBox(GroupBoxLogAndGraph);
    SpinEditSaveEveryXEntries->setRange(1, 9999);
    SpinEditSaveEveryXEntries->setValue(100);
    SpinEditSaveEveryXEntries->setFixedWidth(80);
    LabelEntries = new QLabel(QStringLiteral("entries"), GroupBoxLogAndGraph);
    CheckBoxEnableGraph = new QCheckBox(QStringLiteral("Enable graph"), GroupBoxLogAndGraph);
    logGrid->addWidget(CheckBoxEnableLogging, 0, 0, 1, 4);
    logGrid->addWidget(LabelOutputPath, 1, 0);
    logGrid->addWidget(EditOutputPath, 1, 1, 1, 2);
    logGrid->addWidget(ButtonOutputPath, 1, 3);
    logGrid->addWidget(LabelAutoSaveEveryX, 2, 0);
    logGrid->addWidget(SpinEditSaveEveryXEntries, 2, 1);
    logGrid->addWidget(LabelEntries, 2, 2, 1, 2);
    logGrid->setRowStretch(3, 1);
    logGrid->addWidget(CheckBoxEnableGraph, 4, 0, 1, 4);
    ImageLog = new QLabel(GroupBoxLogAndGraph);
    ImageLog->setPixmap(logPicture(devicePixelRatioF()));
    ImageLog->setFixedSize(23, 26);
    logGrid->addWidget(ImageLog, 4, 3, Qt::AlignRight | Qt::AlignBottom);
    logGrid->setColumnStretch(2, 1);
}

void TFormMain::buildLogGroup(QWidget* parent)
{
    GroupBoxLog = new QGroupBox(QStringLiteral("Log"), parent);
    GroupBoxLog->setFont(pixelFont(font(), 16));
    GroupBoxLog->setMinimumHeight(100);
    auto* logLayout = new QVBoxLayout(GroupBoxLog);
    logLayout->setContentsMargins(4, 8, 4, 4);
    LabelLogWarning = new QLabel(GroupBoxLog);
    LabelLogWarning->setTextFormat(Qt::PlainText);
    LabelLogWarning->setWordWrap(true);
    LabelLogWarning->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
    LabelLogWarning->hide();
    logLayout->addWidget(LabelLogWarning);
    ListViewLog = new QTableView(GroupBoxLog);
    ListViewLog->setModel(&LogView);
    ListViewLog->setItemDelegate(new LogCellDelegate(ListViewLog));
    ListViewLog->setFont(pixelFont(font(), 16));
    ListViewLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewLog->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewLog->setSortingEnabled(false);
    ListViewLog->setWordWrap(false);
    ListViewLog->setShowGrid(false);
    ListViewLog->verticalHeader()->hide();
    ListViewLog->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    ListViewLog->verticalHeader()->setDefaultSectionSize(QFontMetrics(ListViewLog->font()).height() + 6);
    ListViewLog->horizontalHeader()->setHighlightSections(false);
    ListViewLog->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const int widths[LogColumnCount] = {220, 80, 100, 120, 100, 120, 80, 80, 80, 280};
    for (int c = 0; c < LogColumnCount; ++c)
        ListViewLog->setColumnWidth(c, widths[c]);
    ListViewLog->setVerticalScrollBar(new PlainScrollBar(Qt::Vertical));
    ListViewLog->setHorizontalScrollBar(new PlainScrollBar(Qt::Horizontal));
    // Saves empty the list and rows refill it a few times a second: a scroll
    // bar coming and going would shift the columns and lay out the window
    // each time.
    ListViewLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logLayout->addWidget(ListViewLog, 1);
}

QWidget* TFormMain::buildBottomBar(QWidget* parent)
{
    PanelGO = new QFrame(parent);
    PanelGO->setFixedHeight(40);
    auto barButton = [&](const QString& caption, QStyle::StandardPixmap icon, int x, int w) {
        auto* b = new QPushButton(style()->standardIcon(icon), caption, PanelGO);
        b->setFont(pixelFont(font(), 21, true));
        b->setGeometry(x, 0, w, 33);
        return b;
    };
    ButtonConnectDisconnect = barButton(QStringLiteral("Connect"), QStyle::SP_DriveNetIcon, 8, 200);
    ButtonConnectDisconnect->setToolTip(QStringLiteral("Information"));
    ButtonShowGraph = barButton(QStringLiteral("Show Graph"), QStyle::SP_FileDialogInfoView, 224, 200);
    ButtonShowGraph->setToolTip(QStringLiteral("Information"));
    ButtonShowGraph->setEnabled(false);
    BitBtnHold = barButton(QStringLiteral("Hold"), QStyle::SP_MediaPause, 440, 200);
    BitBtnHold->setEnabled(false);
    BitBtnInfo = barButton(QStringLiteral("Info"), QStyle::SP_MessageBoxInformation, 656, 100);
    BitBtnInfo->setToolTip(QStringLiteral("Information"));

    return PanelGO;
}

void TFormMain::buildStatusBar()
{
    statusBar()->setFixedHeight(23);
    statusBar()->setSizeGripEnabled(true);
    StatusPanel0 = new QLabel(QStringLiteral("Status"));
    StatusPanel0->setTextFormat(Qt::PlainText);
    StatusPanel0->setFixedWidth(220);
    StatusPanel1 = new QLabel(QStringLiteral("Code"));
    StatusPanel1->setTextFormat(Qt::PlainText);
    StatusPanel1->setMinimumWidth(50);
    StatusPanel1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1, 1);
    // At the right end, and only while publishing, so that no panel moves otherwise.
    StatusPanelBroker = new QLabel;
    StatusPanelBroker->setTextFormat(Qt::PlainText);
    StatusPanelBroker->hide();
    statusBar()->addPermanentWidget(StatusPanelBroker);
}

void TFormMain::wireHandlers()
{
    TimerButtonDuration = new QTimer(this);
    TimerButtonDuration->setInterval(1000);
    m_scrollTimer = new QTimer(this);
    m_scrollTimer->setSingleShot(true);
    m_scrollTimer->setInterval(LogScrollIntervalMs);
    connect(m_scrollTimer, &QTimer::timeout, this, &TFormMain::showNewestLogRows);
    // Dropped frames are counted without a signal: the broker panel is also
    // refreshed twice a second while publishing.
    m_brokerTimer = new QTimer(this);
    m_brokerTimer->setInterval(500);
    connect(m_brokerTimer, &QTimer::timeout, this, &TFormMain::showBrokerState);

    connect(ButtonConnectDisconnect, &QPushButton::clicked, this, &TFormMain::ButtonConnectDisconnectClick);
    connect(BitBtnStartStop, &QPushButton::clicked, this, &TFormMain::BitBtnStartStopClick);
    connect(BitBtnMenu, &QPushButton::clicked, this, &TFormMain::BitBtnMenuClick);
    // Set reacts to the mouse only, any button; the keyboard must not send it.
    BitBtnSet->installEventFilter(this);
    connect(TimerButtonDuration, &QTimer::timeout, this, &TFormMain::TimerButtonDurationTimer);
    connect(BitBtnHold, &QPushButton::clicked, this, &TFormMain::BitBtnHoldClick);
    connect(ButtonOutputPath, &QPushButton::clicked, this, &TFormMain::ButtonOutputPathClick);
    connect(CheckBoxEnableLogging, &QCheckBox::toggled, this, &TFormMain::CheckBoxEnableLoggingClick);
    connect(CheckBoxEnableGraph, &QCheckBox::toggled, this, &TFormMain::CheckBoxEnableLoggingClick);
    connect(SpinEditFontSize, &QSpinBox::valueChanged, this, &TFormMain::SpinEditFontSizeChange);
    connect(ButtonShowGraph, &QPushButton::clicked, this, &TFormMain::ButtonShowGraphClick);
    connect(BitBtnInfo, &QPushButton::clicked, this, &TFormMain::BitBtnInfoClick);
    connect(BitBtnFills, &QPushButton::clicked, this, &TFormMain::BitBtnFillsClick);
    connect(ActionPublish, &QAction::triggered, this, &TFormMain::BitBtnPublishClick);
    connect(ActionMonitor, &QAction::triggered, this, &TFormMain::BitBtnMonitorClick);
    connect(ActionAudit, &QAction::triggered, this, &TFormMain::BitBtnAuditClick);
    connect(BitBtnToggleSettings, &QPushButton::clicked, this, &TFormMain::BitBtnToggleSettingsClick);
    addShortcuts();
}

void TFormMain::addShortcuts()
{
    // The windows and the link have keys; the machine's own keys stay on the
    // mouse, so that no stray key press reaches the machine. A shortcut does
    // what a click on its button would, and nothing while the button is off.
    auto key = [this](const QKeySequence& keys, QPushButton* button) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
        return shortcut;
    };
    key(QKeySequence(Qt::CTRL | Qt::Key_K), ButtonConnectDisconnect);
    key(QKeySequence(Qt::CTRL | Qt::Key_G), ButtonShowGraph);
    key(QKeySequence(Qt::CTRL | Qt::Key_F), BitBtnFills);
    // The door's own keys work with its menu closed.
    addActions({ActionMonitor, ActionPublish, ActionAudit});
    BitBtnFills->setToolTip(BitBtnFills->toolTip() + QStringLiteral(" (Ctrl+F)"));
}

} // namespace ambrel

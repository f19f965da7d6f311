/*
 * Runs the graph window around one chart: points come in through AddGraphPoint, and buttons, menus
 * and boxes change how the chart shows them or write it out. The checkable menu actions hold the
 * choice of extra lines, and applyLines carries them to the chart together with the last weight
 * limit and product. Saving goes through the output folder function given at construction, with
 * the result told in the status bar. Size, position and choices are read from the settings file at
 * the end of construction and written back on closing.
 */
#include "ui/graph/UnitGraph.h"

#include "base/Errors.h"
#include "graph/PointsCsv.h"
#include "graph/Snapshot.h"
#include "log/CsvWriter.h"
#include "platform/OutputFiles.h"
#include "settings/IniFile.h"
#include "ui/common/Fonts.h"
#include "ui/common/Geometry.h"
#include "ui/common/Messages.h"
#include "ui/graph/ChartWidget.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QSvgGenerator>
#include <QToolButton>
#include <QVBoxLayout>

namespace ambrel {

// Builds the window from top to bottom. The chart has to exist before buildViewControls, which
// ends in buildMenus and connects to it, and all controls before wireHandlers and LoadSettings,
// which use them without checking. Qt::Window keeps this a window of its own even when a parent
// owns it.
TFormGraph::TFormGraph(std::function<QString()> outputFolder, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), m_outputFolder(std::move(outputFolder))
{
    setObjectName(QStringLiteral("FormGraph"));
    setWindowTitle(QStringLiteral("Graph"));
    move(568, 116);
    resize(546, 369);
    setMinimumSize(546, 278);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    buildMenuPanel();
    layout->addWidget(PanelMenu);

    PanelSettings = new QFrame(this);
    PanelSettings->setFixedHeight(62);
    auto* settingsLayout = new QVBoxLayout(PanelSettings);
    settingsLayout->setContentsMargins(0, 0, 0, 0);
    GroupBoxSettings = new QGroupBox(QStringLiteral("Settings"), PanelSettings);
    GroupBoxSettings->setFont(pixelFont(font(), 16, false));
    settingsLayout->addWidget(GroupBoxSettings);
    // Placed by hand (placeSettingsControls), not by a layout: a layout would
    // squeeze the spin edit into the 50 pixels the folded-open strip has.
    LabelNumberOfMaxXValues = new QLabel(QStringLiteral("Max number of X records"), GroupBoxSettings);
    SpinEditMaxXValues = new QSpinBox(GroupBoxSettings);
    SpinEditMaxXValues->setRange(1, 999999999);
    SpinEditMaxXValues->setValue(100);
    SpinEditMaxXValues->setFixedSize(88, 29);
    ComboBoxXAxis = new QComboBox(GroupBoxSettings);
    ComboBoxXAxis->addItems(
        {QStringLiteral("X: records"), QStringLiteral("X: seconds"), QStringLiteral("X: clock time")});
    ComboBoxXAxis->setToolTip(QStringLiteral("What the horizontal axis counts: record numbers, seconds since "
                                             "Connect, or the time of day"));
    ComboBoxXAxis->setFixedHeight(29);
    // Installed after the label, spin edit and combo box are made, because the filter calls
    // placeSettingsControls, which uses all three.
    GroupBoxSettings->installEventFilter(this);
    layout->addWidget(PanelSettings);

    Chart = new ChartWidget(this);
    layout->addWidget(Chart, 1);

    StatusBar = new QStatusBar(this);
    StatusBar->setFixedHeight(23);
    StatusBar->setSizeGripEnabled(false);
    StatusPanel = new QLabel(QStringLiteral("Graph status"), StatusBar);
    StatusPanel->setTextFormat(Qt::PlainText);
    StatusPanel->setMinimumWidth(50);
    StatusBar->addWidget(StatusPanel, 1);
    buildViewControls();
    layout->addWidget(ViewBar);
    layout->addWidget(StatusBar);

    wireHandlers();
    // The keyboard starts on the chart: the space bar pauses at once, and
    // Tab goes on to the buttons.
    Chart->setFocus();
    // Its own settings, as the main window's are loaded at its creation.
    try {
        // A SettingsError is shown and construction goes on; whatever had not been loaded by then
        // keeps the values set above.
        LoadSettings(QStringLiteral("Settings.ini"));
    } catch (const SettingsError& e) {
        showMessage(this, settingsErrorText(e));
    }
}

void TFormGraph::buildMenuPanel()
{
    PanelMenu = new QFrame(this);
    PanelMenu->setFixedHeight(34);
    const QFont buttonFont = pixelFont(font(), 19, true);
    auto makeButton = [&](const QString& caption, QStyle::StandardPixmap icon, int x, int w) {
        auto* b = new QPushButton(style()->standardIcon(icon), caption, PanelMenu);
        b->setFont(buttonFont);
        b->setGeometry(x, 2, w, 30);
        return b;
    };
    // The three buttons are placed by hand with gaps of 4 pixels: 4 + 168 + 4 = 176, 176 + 168 + 4
    // = 348, and the last ends at 348 + 196 = 544, just inside the minimum width of 546.
    ButtonSaveBMP = makeButton(QStringLiteral("Save BMP"), QStyle::SP_DialogSaveButton, 4, 168);
    ButtonClearGraph = makeButton(QStringLiteral("Clear"), QStyle::SP_DialogResetButton, 176, 168);
    BitBtnToggleSettings =
        makeButton(QStringLiteral("Hide settings"), QStyle::SP_FileDialogDetailedView, 348, 196);
}

void TFormGraph::buildViewControls()
{
    // On a row of their own above the status bar, at its right: in reach at
    // every width down to the window's minimum, the three buttons above in
    // their places and the status text whole.
    ViewBar = new QFrame(this);
    ViewBar->setFixedHeight(23);
    m_viewLayout = new QHBoxLayout(ViewBar);
    m_viewLayout->setContentsMargins(4, 2, 4, 2);
    m_viewLayout->setSpacing(6);
    // The stretch comes first and takes up the spare width, which pushes everything added later to
    // the right, including the menu buttons from buildMenus.
    m_viewLayout->addStretch(1);
    const QFont small = pixelFont(font(), 13, false);
    ButtonPause =
        new QPushButton(style()->standardIcon(QStyle::SP_MediaPause), QStringLiteral("Pause"), ViewBar);
    ButtonPause->setToolTip(QStringLiteral("Hold the view still while points keep coming (space bar)"));
    CheckBoxMouse = new QCheckBox(QStringLiteral("Mouse zoom"), ViewBar);
    CheckBoxMouse->setToolTip(QStringLiteral("Wheel: zoom (Ctrl+wheel: weight axis); drag: move; "
                                             "double click: all points, live; hover: read a point"));
    for (QWidget* w : {static_cast<QWidget*>(ButtonPause), static_cast<QWidget*>(CheckBoxMouse)}) {
        w->setFont(small);
        w->setFixedHeight(19);
        m_viewLayout->addWidget(w);
    }
    ButtonPause->setIconSize(QSize(12, 12));
    buildMenus();
}

// Needs ViewBar, m_viewLayout and ButtonPause from buildViewControls, since the menu buttons join
// that row and copy the pause button's font.
void TFormGraph::buildMenus()
{
    // Lines beside the net weight, and the ways out of the window besides
    // the BMP; each also in the chart's context menu.
    auto menuButton = [this](const QString& caption, const QString& tip) {
        auto* b = new QToolButton(ViewBar);
        b->setText(caption);
        b->setToolTip(tip);
        b->setPopupMode(QToolButton::InstantPopup);
        b->setFont(ButtonPause->font());
        b->setFixedHeight(19);
        b->setMenu(new QMenu(b));
        m_viewLayout->addWidget(b);
        return b;
    };
    ButtonLines = menuButton(QStringLiteral("Lines"),
                             QStringLiteral("Reference lines, channels beside the net weight, axis titles"));
    QMenu* lines = ButtonLines->menu();
    auto check = [&](const QString& text) {
        QAction* a = lines->addAction(text);
        a->setCheckable(true);
        // Each toggle applies all five choices again, so no action needs a handler of its own. It
        // also sets the flag that makes SaveSettings write the choices.
        connect(a, &QAction::toggled, this, [this] {
            m_keepViewChoices = true;
            applyLines();
        });
        return a;
    };
    ActionLimitLine = check(QStringLiteral("Weight limit line"));
    ActionProductLines = check(QStringLiteral("Qn, T1 and T2 of the product"));
    // Stays disabled until setProduct brings a product to take the three weights from.
    ActionProductLines->setEnabled(false);
    lines->addSeparator();
    ActionTareChannel = check(QStringLiteral("Tare over time"));
    ActionLimitChannel = check(QStringLiteral("Weight limit over time"));
    lines->addSeparator();
    ActionAxisTitles = check(QStringLiteral("Axis titles"));
    ButtonExport =
        menuButton(QStringLiteral("Export"),
                   QStringLiteral("The graph as PNG or SVG into the output folder, on the clipboard, "
                                  "or its points in view as CSV"));
    QMenu* out = ButtonExport->menu();
    connect(out->addAction(QStringLiteral("Save PNG")), &QAction::triggered, this,
            [this] { savePicture("PNG"); });
    connect(out->addAction(QStringLiteral("Save SVG")), &QAction::triggered, this,
            [this] { savePicture("SVG"); });
    connect(out->addAction(QStringLiteral("Copy picture")), &QAction::triggered, this,
            &TFormGraph::copyPicture);
    connect(out->addAction(QStringLiteral("Save points in view as CSV")), &QAction::triggered, this,
            &TFormGraph::savePointsCsv);
    Chart->setContextMenuPolicy(Qt::CustomContextMenu);
    // The context menu borrows the two buttons' menus: addMenu does not take ownership of an
    // existing menu, so they outlive the local one. An action checked here is therefore also
    // checked under the button.
    connect(Chart, &QWidget::customContextMenuRequested, this, [this, lines, out](const QPoint& at) {
        QMenu menu;
        menu.addMenu(lines)->setText(QStringLiteral("Lines"));
        menu.addMenu(out)->setText(QStringLiteral("Export"));
        menu.exec(Chart->mapToGlobal(at));
    });
}

// Builds the whole list of reference lines anew and replaces the chart's, so a line whose action
// was unchecked or whose value is gone simply isn't in it. With everything checked and known there
// are four: the limit, Qn, T1 and T2.
void TFormGraph::applyLines()
{
    std::vector<ChartWidget::ReferenceLine> refs;
    // A negative weight limit counts as none, and no line is drawn for it; zero is drawn.
    if (ActionLimitLine->isChecked() && m_weightLimit >= 0)
        refs.push_back({QStringLiteral("limit"), double(m_weightLimit), QColor(0, 140, 0)});
    if (ActionProductLines->isChecked() && m_product) {
        const QuantityLimits q = m_product->limitsInGrams(); // the graph is in grams
        refs.push_back({QStringLiteral("Qn"), q.nominal, QColor(60, 60, 60)});
        refs.push_back({QStringLiteral("T1"), q.t1, QColor(220, 120, 0)});
        refs.push_back({QStringLiteral("T2"), q.t2, QColor(200, 0, 0)});
    }
    Chart->setReferenceLines(std::move(refs));
    Chart->setChannelShown(ChartWidget::Channel::Tare, ActionTareChannel->isChecked());
    Chart->setChannelShown(ChartWidget::Channel::WeightLimit, ActionLimitChannel->isChecked());
    Chart->setAxisTitles(ActionAxisTitles->isChecked());
}

// Without a product the action is disabled but keeps its check mark. Its lines vanish because
// applyLines also tests m_product, and they return with the next product if the mark is still set.
void TFormGraph::setProduct(const std::optional<Product>& product)
{
    m_product = product;
    ActionProductLines->setEnabled(bool(product));
    applyLines();
}

// Runs the given writer with a file name made from the current moment. Returns the stamp on
// success and an empty string after an IoError, which has then already been shown; callers only
// test for empty before they touch the status text. The folder is asked for at each call, so a
// change of folder counts from the next save.
QString TFormGraph::saveInOutputFolder(const QString& extension,
                                       const std::function<void(const QString&)>& write)
{
    // Named as the snapshots are, by the moment, in the output folder.
    const QString stamp = fileStamp();
    try {
        write(outputFileName(m_outputFolder(), stamp, extension));
    } catch (const IoError& e) {
        showMessage(this, e.message());
        return {};
    }
    return stamp;
}

// PNG is a pixel copy of the widget, while SVG has the chart draw itself again as strokes and text
// through paintVector. Any format other than "SVG" takes the pixel way and is handed to saveImage
// by its name.
void TFormGraph::savePicture(const char* format)
{
    const bool svg = qstrcmp(format, "SVG") == 0;
    const QString stamp =
        saveInOutputFolder(svg ? QStringLiteral(".svg") : QStringLiteral(".png"), [&](const QString& name) {
            if (!svg) {
                saveImage(Chart->grab().toImage(), name, format);
                return;
            }
            writeOutputFile(name, [&](QIODevice& file) {
                QSvgGenerator generator;
                generator.setOutputDevice(&file);
                generator.setSize(Chart->size());
                generator.setViewBox(QRect(QPoint(), Chart->size()));
                generator.setTitle(QStringLiteral("Net weight"));
                QPainter p(&generator);
                Chart->paintVector(p);
                // end() finishes the SVG while the file is still open, so its result can decide
                // the answer: empty for success, a text for failure.
                return p.end() ? QString() : QStringLiteral("the picture could not be drawn");
            });
        });
    if (!stamp.isEmpty())
        StatusPanel->setText(QStringLiteral("Graph status : %1 %2 saved.").arg(stamp, QLatin1String(format)));
}

void TFormGraph::savePointsCsv()
{
    // The range is half open, so to - from is the number of points: 40 to 100 covers points 40 to
    // 99, reported as 60.
    const auto [from, to] = Chart->pointsInView();
    const QString stamp = saveInOutputFolder(QStringLiteral("-points.csv"), [&](const QString& name) {
        writeOutputFile(name, [&](QIODevice& file) {
            const bool ok =
                writePointsCsv(Chart->series(), from, to, Chart->channel(ChartWidget::Channel::Tare),
                               Chart->channel(ChartWidget::Channel::WeightLimit),
                               [&](const QByteArray& piece) { return file.write(piece) == piece.size(); });
            return ok ? QString() : file.errorString();
        });
    });
    if (!stamp.isEmpty())
        StatusPanel->setText(QStringLiteral("Graph status : %1 %2 points saved.").arg(stamp).arg(to - from));
}

void TFormGraph::copyPicture()
{
    QGuiApplication::clipboard()->setImage(Chart->grab().toImage());
    StatusPanel->setText(QStringLiteral("Graph status : picture copied."));
}

void TFormGraph::keyPressEvent(QKeyEvent* event)
{
    // Space pauses where the control that has the focus does not use it: a
    // button or a box takes its Space itself, and only the rest come here.
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        ButtonPauseClick();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TFormGraph::wireHandlers()
{
    connect(ButtonSaveBMP, &QPushButton::clicked, this, &TFormGraph::ButtonSaveBMPClick);
    connect(ButtonClearGraph, &QPushButton::clicked, this, &TFormGraph::ButtonClearGraphClick);
    connect(BitBtnToggleSettings, &QPushButton::clicked, this, &TFormGraph::BitBtnToggleSettingsClick);
    connect(ButtonPause, &QPushButton::clicked, this, &TFormGraph::ButtonPauseClick);
    // The mouse can pause or reset the view without the button, so caption and status follow the
    // chart's signal, not the click.
    connect(Chart, &ChartWidget::viewChanged, this, &TFormGraph::showViewState);
    connect(CheckBoxMouse, &QCheckBox::toggled, this, [this](bool on) {
        Chart->setMouseTools(on);
        m_keepViewChoices = true;
    });
    connect(ComboBoxXAxis, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The entry's position is cast straight to the mode, so the order of the entries in the
        // constructor must match XAxisMode. The clamp turns -1, the index of an empty selection,
        // into 0.
        Chart->setXAxisMode(XAxisMode(std::clamp(index, 0, 2)));
        m_keepViewChoices = true;
    });
}

void TFormGraph::placeSettingsControls()
{
    // Inside the group below its title: the spin edit at 232,-2, its caption
    // at 8 and centred on it. The style's title may be taller than the strip
    // allows for; the spin edit then moves up to stay whole (it clears the
    // title, which is at the left).
    const QPoint origin = GroupBoxSettings->contentsRect().topLeft();
    // In a group 50 high, lowest is 50 - 29 - 2 = 19. With contents starting at 24 the edit would
    // want 22 and gets 19. Folded to height 0, lowest is -31 and the outer max keeps the edit at
    // 0.
    const int lowest = GroupBoxSettings->height() - SpinEditMaxXValues->height() - 2;
    SpinEditMaxXValues->move(origin.x() + 232, std::max(0, std::min(origin.y() - 2, lowest)));
    LabelNumberOfMaxXValues->adjustSize();
    // Centres the caption on the edit: one 21 high beside the edit's 29 starts 4 pixels lower.
    // adjustSize has to come first, or the height would be that of an earlier font.
    const int labelTop =
        SpinEditMaxXValues->y() + (SpinEditMaxXValues->height() - LabelNumberOfMaxXValues->height()) / 2;
    LabelNumberOfMaxXValues->move(origin.x() + 8, labelTop);
    ComboBoxXAxis->adjustSize();
    // The edit ends at 232 + 88 = 320, so 332 leaves a gap of 12 pixels.
    ComboBoxXAxis->move(origin.x() + 332, SpinEditMaxXValues->y());
}

// Does the work of a layout for the settings group: size, font and style changes can all move its
// contents rectangle, so each places the controls again. The event is only observed and still
// reaches the group box.
bool TFormGraph::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == GroupBoxSettings &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Polish ||
         event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
        placeSettingsControls();
    return QWidget::eventFilter(watched, event);
}

void TFormGraph::showAndRaise()
{
    show();
    raise();
    activateWindow();
}

// The maximum is read from the spin edit with every point, so a changed value takes effect when
// the next point arrives.
void TFormGraph::AddGraphPoint(double y) { Chart->addPoint(y, SpinEditMaxXValues->value()); }

void TFormGraph::AddGraphPoint(double y, qint64 timeMs)
{
    Chart->addPoint(y, SpinEditMaxXValues->value(), timeMs);
}

void TFormGraph::AddGraphPoint(double y, qint64 timeMs, qint64 tare, qint64 weightLimit)
{
    Chart->addPoint(y, SpinEditMaxXValues->value(), timeMs, double(tare), double(weightLimit));
    // The limit comes with every frame but seldom needs new lines, so they are rebuilt only when
    // it differs. It is remembered even while its line is off, so that checking the action later
    // shows the latest value.
    if (weightLimit != m_weightLimit) {
        m_weightLimit = weightLimit;
        if (ActionLimitLine->isChecked())
            applyLines();
    }
}

void TFormGraph::linkConnected(qint64 timeMs) { Chart->setTimeOrigin(timeMs); }

// Toggles from the chart's own state, not from the caption, so it stays right after the mouse has
// paused or resumed the view.
void TFormGraph::ButtonPauseClick() { Chart->setPaused(!Chart->paused()); }

void TFormGraph::showViewState()
{
    // Said once per change, so that a snapshot's or Clear's text stays meanwhile.
    const QString caption = Chart->paused() ? QStringLiteral("Live") : QStringLiteral("Pause");
    if (ButtonPause->text() == caption)
        return;
    ButtonPause->setText(caption);
    ButtonPause->setIcon(
        style()->standardIcon(Chart->paused() ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
    StatusPanel->setText(Chart->paused() ? QStringLiteral("Graph status : paused")
                                         : QStringLiteral("Graph status : live"));
}

void TFormGraph::ButtonSaveBMPClick()
{
    const QString stamp = fileStamp();
    const QString name = outputFileName(m_outputFolder(), stamp, QStringLiteral(".bmp"));
    try {
        // grab() renders the widget itself, so windows lying over the chart don't get into the
        // picture.
        saveBitmap(Chart->grab().toImage(), name);
    } catch (const IoError& e) {
        showMessage(this, e.message());
        // Leaves before the status text, which then doesn't claim a saved file.
        return;
    }
    StatusPanel->setText(QStringLiteral("Graph status : ") + stamp + QStringLiteral(" photo saved."));
}

void TFormGraph::ButtonClearGraphClick()
{
    Chart->clearPoints();
    StatusPanel->setText(QStringLiteral("Graph status : Cleared."));
}

// The caption is the state: "Show settings" means folded, anything else counts as open. The
// minimum height moves along with the strip, 210 open and 160 folded, which is just the strip's 50
// pixels. Changing a caption here means changing it in LoadSettings too, which restores the state
// from it.
void TFormGraph::BitBtnToggleSettingsClick()
{
    if (BitBtnToggleSettings->text() == QStringLiteral("Show settings")) {
        setMinimumHeight(210);
        if (height() < 210)
            resize(width(), 210);
        PanelSettings->setFixedHeight(50);
        BitBtnToggleSettings->setText(QStringLiteral("Hide settings"));
    } else {
        setMinimumHeight(160);
        PanelSettings->setFixedHeight(0);
        BitBtnToggleSettings->setText(QStringLiteral("Show settings"));
    }
}

// Pairs each checkable action with its key in the settings file. Loading and saving both walk this
// list, so a new action added here is covered by both. It must not be called before buildMenus has
// made the actions.
std::vector<std::pair<QAction*, const char*>> TFormGraph::lineKeys() const
{
    return {{ActionLimitLine, "LimitLine"},
            {ActionProductLines, "ProductLines"},
            {ActionTareChannel, "TareChannel"},
            {ActionLimitChannel, "LimitChannel"},
            {ActionAxisTitles, "AxisTitles"}};
}

void TFormGraph::LoadSettings(const QString& fileName)
{
    // A file that cannot be read was reported by the main window, which reads it first.
    const IniFile ini(fileName);
    const QString section = QStringLiteral("FormGraph");
    auto text = [&](const char* key, const char* def) { return ini.readText(section, key, def); };
    auto integer = [&](const char* key, const char* def) { return ini.readInt(section, key, def); };
    const QSize room = screenRoom();

    // Size comes before position, because storedPosition below works with the final size. Each
    // extent is passed with the room on the screen and the current minimum; an absent key falls
    // back to 800 or 600.
    resize(storedExtent(integer("Width", "800"), room.width(), minimumWidth()), height());
    resize(width(), storedExtent(integer("Height", "600"), room.height(), minimumHeight()));
    move(x(), integer("Top", "0"));
    move(integer("Left", "0"), y());
    move(storedPosition(pos(), size()));
    // Set directly, without a click, because the strip's height and the minimum height are
    // restored from keys of their own.
    BitBtnToggleSettings->setText(text("SettingsCaption", "Hide settings"));
    setMinimumHeight(std::clamp(integer("Constraints.MinHeight", "0"), 0, room.height()));
    PanelSettings->setFixedHeight(std::clamp(integer("PanelSettings.Height", "0"), 0, room.height()));
    // The spin edit keeps the value within its own range, so a stored 0 becomes 1.
    SpinEditMaxXValues->setValue(integer("SpinEditMaxXValues", "100"));
    // Written only by a user who changed them: absent, the defaults stand.
    const QString axis = text("XAxis", "");
    const QString mouse = text("MouseZoom", "");
    // One of the two keys is enough to load the whole group, as SaveSettings writes them together
    // with the line choices.
    if (!axis.isEmpty() || !mouse.isEmpty()) {
        // With signals blocked the handlers don't run for each control, so the chart is set
        // explicitly below and applyLines runs once, after all five actions have their marks.
        const QSignalBlocker a(ComboBoxXAxis), m(CheckBoxMouse);
        ComboBoxXAxis->setCurrentIndex(std::clamp(integer("XAxis", "0"), 0, 2));
        CheckBoxMouse->setChecked(integer("MouseZoom", "0") != 0);
        Chart->setXAxisMode(XAxisMode(ComboBoxXAxis->currentIndex()));
        Chart->setMouseTools(CheckBoxMouse->isChecked());
        for (auto [action, key] : lineKeys()) {
            const QSignalBlocker b(action);
            action->setChecked(integer(key, "0") != 0);
        }
        applyLines();
        // Choices that were in the file are written again at the next save, even if nobody touches
        // them in this session.
        m_keepViewChoices = true;
    }
}

void TFormGraph::SaveSettings(const QString& fileName)
{
    IniFile ini(fileName);
    const QString section = QStringLiteral("FormGraph");
    auto put = [&](const char* key, const QString& value) {
        ini.writeString(section, QString::fromLatin1(key), value);
    };
    put("Width", QString::number(width()));
    put("Height", QString::number(height()));
    put("Top", QString::number(y()));
    put("Left", QString::number(x()));
    put("SettingsCaption", quotedSetting(BitBtnToggleSettings->text()));
    put("Constraints.MinHeight", QString::number(minimumHeight()));
    // setFixedHeight sets the maximum as well, so this reads the height asked for, 0 when folded,
    // whether or not the layout has applied it yet.
    put("PanelSettings.Height", QString::number(PanelSettings->maximumHeight()));
    put("SpinEditMaxXValues", QString::number(SpinEditMaxXValues->value()));
    // Until the user makes a choice these keys stay unwritten, and LoadSettings then leaves the
    // chart at its defaults.
    if (m_keepViewChoices) {
        put("XAxis", QString::number(ComboBoxXAxis->currentIndex()));
        put("MouseZoom", CheckBoxMouse->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
        for (auto [action, key] : lineKeys())
            put(key, action->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    }
    ini.save();
}

// A failed save is shown but not passed on, so closeEvent still accepts and the window closes.
void TFormGraph::FormClose()
{
    try {
        SaveSettings(QStringLiteral("Settings.ini"));
    } catch (const IoError& e) {
        showMessage(this, e.message());
    }
}

void TFormGraph::closeEvent(QCloseEvent* event)
{
    FormClose();
    // Closing only hides the window; its points stay.
    event->accept();
}

} // namespace ambrel

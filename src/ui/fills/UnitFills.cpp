/*
 * Shows fills as a table, statistics and a histogram, from one of two books: the live fills or
 * those read from saved logs. Live fills are added to their book whatever is shown, and a short
 * timer gathers them into one refresh. Logs are read on a thread of their own that shares a job
 * object with the window and hands its records back through a queued call, so the books and
 * widgets are touched in the window's thread only. Settings are loaded once the widgets are built
 * and wired, and saved at each close, which merely hides the window.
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

// ---- the window -------------------------------------------------------------

namespace {
const QString SettingsFile = QStringLiteral("Settings.ini");
const QString Section = QStringLiteral("FormFills");
} // namespace

TFormFills::TFormFills(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("FormFills"));
    setWindowTitle(QStringLiteral("Fill report"));
    // Every column of the table readable at the first opening.
    resize(DefaultWidth, DefaultHeight);
    setMinimumSize(560, 360);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buildButtonBar());
    layout->addWidget(buildAlarmBanner());
    layout->addWidget(buildStopBanner());
    LabelSource = new QLabel(QStringLiteral("Live: the fills since the program started"), this);
    LabelSource->setTextFormat(Qt::PlainText);
    layout->addWidget(LabelSource);
    layout->addWidget(buildReport(), 1);
    // Wired before the settings are loaded, so that a stored tolerance or scoring choice set on
    // the controls reaches both books through their change signals.
    wireHandlers();

    try {
        LoadSettings(SettingsFile);
    } catch (const SettingsError& e) {
        showMessage(this, settingsErrorText(e));
    }
    // Called directly: scheduleRefresh does nothing while the window is not yet visible.
    refresh();
}

QLayout* TFormFills::buildButtonBar()
{
    // Groups of controls that wrap to a second row in a narrow window rather
    // than be cut: the table's sources, the scoring, the product.
    auto* bar = new FlowLayout(nullptr, 6);
    auto group = [&](int gapAfter) {
        auto* g = new QWidget(this);
        auto* row = new QHBoxLayout(g);
        row->setContentsMargins(0, 0, gapAfter, 0);
        bar->addWidget(g);
        return row;
    };
    QHBoxLayout* row = group(10);
    // Holds row by reference, so a button goes into whichever group row was last set to; assigning
    // row anew starts the next group.
    auto button = [&](const QString& caption, QStyle::StandardPixmap icon) {
        auto* b = new QPushButton(style()->standardIcon(icon), caption, this);
        row->addWidget(b);
        return b;
    };
    ButtonExport = button(QStringLiteral("Export..."), QStyle::SP_DialogSaveButton);
    ButtonClear = button(QStringLiteral("Clear"), QStyle::SP_DialogResetButton);
    ButtonOpenLog = button(QStringLiteral("Open log..."), QStyle::SP_DialogOpenButton);
    ButtonLive = button(QStringLiteral("Live"), QStyle::SP_MediaPlay);
    ButtonLive->setEnabled(false);
    row = group(10);
    LabelTolerance = new QLabel(QStringLiteral("Tolerance ± g"), this);
    SpinEditTolerance = new QSpinBox(this);
    SpinEditTolerance->setRange(0, 999999);
    SpinEditTolerance->setValue(int(FillBook::DefaultTolerance));
    row->addWidget(LabelTolerance);
    row->addWidget(SpinEditTolerance);
    CheckBoxScoreAll = new QCheckBox(QStringLiteral("Score all fills"), this);
    CheckBoxScoreAll->setToolTip(QStringLiteral(
        "Off: the figures cover the auto fills that reached the limit.\n"
        "On: also aborted, stopped, manual and cut-short fills (never records that cannot be a fill)."));
    row->addWidget(CheckBoxScoreAll);
    row = group(10);
    ButtonProduct = button(QStringLiteral("Product..."), QStyle::SP_FileDialogDetailedView);
    ButtonProduct->setToolTip(
        QStringLiteral("The product on the label: its lots are judged under the average "
                       "quantity rules"));
    ButtonNewLot = button(QStringLiteral("New lot"), QStyle::SP_FileDialogNewFolder);
    // A lot needs a product; LoadSettings enables this when one is stored.
    ButtonNewLot->setEnabled(false);
    ButtonShifts = button(QStringLiteral("Shifts..."), QStyle::SP_FileDialogContentsView);
    ButtonShifts->setToolTip(
        QStringLiteral("The line's shifts: time in each state, stops and their reasons, OEE"));
    // Shown only while logs are being read.
    ProgressRead = new QProgressBar(this);
    // Thousandths of the logs' size; showReadProgress switches to a busy bar while the size is
    // unknown.
    ProgressRead->setRange(0, 1000);
    ProgressRead->setFixedWidth(200);
    ProgressRead->hide();
    ButtonCancelRead =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    ButtonCancelRead->hide();
    bar->addWidget(ProgressRead);
    bar->addWidget(ButtonCancelRead);
    return bar;
}

QWidget* TFormFills::buildReport()
{
    // The table across the whole width, so that every column can be read;
    // the statistics and the histogram below it.
    auto* split = new QSplitter(Qt::Vertical, this);
    // Made before anything that reads it: the table, and fitColumns at the end of this method. It
    // points at the member book, which lives as long as the window.
    m_model = new FillTableModel(&m_live, this);
    TableFills = new QTableView(split);
    TableFills->setModel(m_model);
    TableFills->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableFills->setSelectionBehavior(QAbstractItemView::SelectRows);
    TableFills->setWordWrap(false);
    TableFills->verticalHeader()->hide();
    TableFills->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    TableFills->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() + 6);
    TableFills->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    TableFills->horizontalHeader()->setStretchLastSection(true);
    TableFills->setVerticalScrollBar(new PlainScrollBar(Qt::Vertical));
    TableFills->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* lower = new QSplitter(Qt::Horizontal, split);
    MemoStatistics = new QPlainTextEdit(lower);
    MemoStatistics->setReadOnly(true);
    // Wrapped at the pane's width: read without scrolling sideways.
    MemoStatistics->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    MemoStatistics->setMinimumWidth(200);
    Histogram = new FillHistogram(&m_live, lower);
    lower->addWidget(MemoStatistics);
    lower->addWidget(Histogram);
    lower->setStretchFactor(0, 2);
    lower->setStretchFactor(1, 3);
    // A splitter takes in child widgets as they are created, so these calls settle the final
    // order, and the stretch factors below go by it: table 0, statistics and histogram 1, lot 2,
    // shift 3.
    split->addWidget(TableFills);
    split->addWidget(lower);
    split->addWidget(buildLotPanel(split));
    split->addWidget(buildShiftPanel(split));
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    split->setStretchFactor(2, 3);
    split->setStretchFactor(3, 3);
    fitColumns();
    return split;
}

void TFormFills::fitColumns()
{
    // Wide enough for the widest caption or value so far; NOTES takes the rest.
    const QFontMetrics data(TableFills->font()), head(TableFills->horizontalHeader()->font());
    for (int c = 0; c + 1 < m_model->columnCount(); ++c) {
        const QString caption = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        // A caption 80 pixels wide over values up to 64 wide gives 80 + 12 = 92. Widths are
        // compared with the last one set here, not with the column's present width, which is how a
        // dragged width survives.
        const int width =
            std::max(head.horizontalAdvance(caption), data.horizontalAdvance(m_model->widestText(c))) + 12;
        // Set when what it must hold changes; a width the user dragged stays till then.
        if (m_fitted.size() <= size_t(c))
            m_fitted.resize(size_t(c) + 1, 0);
        if (m_fitted[size_t(c)] != width) {
            m_fitted[size_t(c)] = width;
            TableFills->setColumnWidth(c, width);
        }
    }
}

void TFormFills::wireHandlers()
{
    // Fills can come faster than a report is read: it is brought up to date a
    // few times a second.
    m_refresh = new QTimer(this);
    m_refresh->setSingleShot(true);
    m_refresh->setInterval(RefreshMs);
    connect(m_refresh, &QTimer::timeout, this, &TFormFills::refresh);
    m_readTimer = new QTimer(this);
    // Polls the job's counters ten times a second, so the reading thread need not signal its
    // progress. Runs from openLogs to readingEnded.
    m_readTimer->setInterval(100);
    connect(m_readTimer, &QTimer::timeout, this, &TFormFills::showReadProgress);
    connect(ButtonCancelRead, &QPushButton::clicked, this, &TFormFills::ButtonCancelReadClick);

    connect(ButtonExport, &QPushButton::clicked, this, &TFormFills::ButtonExportClick);
    connect(ButtonClear, &QPushButton::clicked, this, &TFormFills::ButtonClearClick);
    connect(ButtonOpenLog, &QPushButton::clicked, this, &TFormFills::ButtonOpenLogClick);
    connect(ButtonLive, &QPushButton::clicked, this, &TFormFills::ButtonLiveClick);
    // Both books take the tolerance, so that switching between live and logs keeps one scoring.
    // m_changed tells the next refresh that rows already shown are affected, not merely that new
    // ones came.
    connect(SpinEditTolerance, &QSpinBox::valueChanged, this, [this](int grams) {
        m_live.setTolerance(grams);
        m_logs.setTolerance(grams);
        m_changed = true;
        scheduleRefresh();
    });
    connect(ButtonProduct, &QPushButton::clicked, this, &TFormFills::ButtonProductClick);
    connect(ButtonNewLot, &QPushButton::clicked, this, &TFormFills::newLotAsked);
    connect(ButtonAcknowledge, &QPushButton::clicked, this, &TFormFills::ButtonAcknowledgeClick);
    connect(ButtonShifts, &QPushButton::clicked, this, &TFormFills::ButtonShiftsClick);
    connect(ButtonStopReason, &QPushButton::clicked, this, &TFormFills::ButtonStopReasonClick);
    // The shift's figures move with the clock, fills or not.
    m_shiftTimer = new QTimer(this);
    m_shiftTimer->setInterval(1000);
    connect(m_shiftTimer, &QTimer::timeout, this, &TFormFills::refreshShift);
    connect(CheckBoxScoreAll, &QCheckBox::toggled, this, [this](bool all) {
        m_live.setScoreAll(all);
        m_logs.setScoreAll(all);
        m_changed = true;
        scheduleRefresh();
    });
}

TFormFills::~TFormFills()
{
    // The flag goes first, or the wait would last until the logs are read to their end. The wait
    // is needed because the thread's function uses this window, and a QThread must not be
    // destroyed while it runs. After Cancel m_job is empty, but that job's flag is already set.
    if (m_job)
        m_job->cancel = true;
    if (m_reader)
        m_reader->wait();
}

void TFormFills::LoadSettings(const QString& fileName)
{
    // A file that cannot be read was reported by the main window.
    const IniFile ini(fileName);
    const QSize room = screenRoom();
    // A bad value costs its key only, named with the product's below.
    QStringList problems;
    constexpr qint32 most = std::numeric_limits<qint32>::max(), least = std::numeric_limits<qint32>::min();
    // Sized before it is moved, because the stored position is worked out with the window's size.
    resize(storedExtent(readIntOr(ini, Section, "Width", DefaultWidth, 0, most, &problems), room.width(),
                        minimumWidth()),
           storedExtent(readIntOr(ini, Section, "Height", DefaultHeight, 0, most, &problems), room.height(),
                        minimumHeight()));
    // With no stored Left the window system places the window, and Top is not looked at. Negative
    // values are allowed: a screen to the left of or above the main one has them.
    if (!ini.readString(Section, QStringLiteral("Left"), QString()).isEmpty())
        move(storedPosition({readIntOr(ini, Section, "Left", 0, least, most, &problems),
                             readIntOr(ini, Section, "Top", 0, least, most, &problems)},
                            size()));
    SpinEditTolerance->setValue(readIntOr(ini, Section, "Tolerance", 10, 0, 999999, &problems));
    CheckBoxScoreAll->setChecked(readBoolOr(ini, Section, "ScoreAll", false, &problems));
    // Remembers whether the file had a product at all, so that saving does not write one the user
    // never defined. The shifts are handled alike below.
    m_keepProduct = !ini.readString(QStringLiteral("Lots"), QStringLiteral("Nominal"), QString()).isEmpty();
    m_product = readProduct(ini, &problems);
    m_keepShifts = ini.hasSection(QStringLiteral("Shifts"));
    m_shiftSettings = readShiftSettings(ini, &problems);
    // One message for all bad values, after the last reader has added its own.
    if (!problems.isEmpty())
        showMessage(this, QStringLiteral("Settings.ini: %1").arg(problems.join(u'\n')));
    ButtonNewLot->setEnabled(bool(m_product));
}

void TFormFills::SaveSettings(const QString& fileName)
{
    // Starts from the file as it stands, since only some of its keys are set here.
    IniFile ini(fileName);
    auto put = [&](const char* key, qint64 v) {
        ini.writeString(Section, QString::fromLatin1(key), QString::number(v));
    };
    put("Width", width());
    put("Height", height());
    // y() and x() count the window's frame and width() and height() do not, which matches what
    // move() and resize() take when loading.
    put("Top", y());
    put("Left", x());
    put("Tolerance", SpinEditTolerance->value());
    put("ScoreAll", CheckBoxScoreAll->isChecked() ? 1 : 0);
    // Written also when the product is now none, so that a user's choice of no product is kept
    // too.
    if (m_keepProduct)
        writeProduct(ini, m_product);
    if (m_keepShifts)
        writeShiftSettings(ini, m_shiftSettings);
    ini.save();
}

void TFormFills::closeEvent(QCloseEvent* event)
{
    try {
        SaveSettings(SettingsFile);
    } catch (const IoError& e) {
        // A failed save is reported but does not keep the window open.
        showMessage(this, e.message());
    }
    event->accept(); // hidden, its fills kept
}

void TFormFills::showAndRaise()
{
    // Fills that came while the window was hidden were added to the book without a refresh; this
    // catches up before it is seen.
    refresh();
    show();
    raise();
    activateWindow();
}

void TFormFills::addLiveFill(const FillRecord& record)
{
    m_live.add(record);
    if (m_showingLive)
        scheduleRefresh();
}

void TFormFills::scheduleRefresh()
{
    // A running timer is left alone: restarting it at each fill would put the refresh off for as
    // long as fills keep coming. Fills at 0, 100 and 200 ms give one refresh at about 250 ms.
    if (isVisible() && !m_refresh->isActive())
        m_refresh->start();
}

void TFormFills::refresh()
{
    const FillBook& book = shownBook();
    // Comes before the scrolling and the column widths, which go by the rows published.
    m_model->publish(m_changed);
    m_changed = false;
    if (m_model->rowCount() > 0)
        TableFills->scrollToBottom();
    const QString text = fillStatisticsSummary(book.stats(), book.scoring()).join(u'\n');
    // Setting the text anew would lose the reader's scroll position and selection, so it is left
    // when nothing changed.
    if (MemoStatistics->toPlainText() != text)
        MemoStatistics->setPlainText(text);
    fitColumns();
    Histogram->update();
    refreshLots();
}

void TFormFills::showBook(bool live)
{
    // Set before refresh(), which picks its book through shownBook(). The table and the histogram
    // hold their own pointers and must be switched together with it.
    m_showingLive = live;
    ButtonLive->setEnabled(!live);
    m_model->setBook(live ? &m_live : &m_logs);
    Histogram->setBook(live ? &m_live : &m_logs);
    refresh();
}

void TFormFills::ButtonClearClick()
{
    // Asked first: the fills shown cannot be brought back, and the lot under
    // way keeps counting its packages whatever this table shows.
    const qint64 shown = shownBook().stats().count();
    // An empty book is cleared without asking. Only answer 0, the first button, goes on; any other
    // answer keeps the fills.
    if (shown > 0 &&
        askUser(this,
                QStringLiteral("Clear the %1 shown from this window?%2")
                    .arg(counted(shown, QStringLiteral("fill"), QStringLiteral("fills")),
                         m_showingLive && m_product ? QStringLiteral(" The lot under way keeps its packages.")
                                                    : QString()),
                {QStringLiteral("Clear"), QStringLiteral("Keep")}) != 0)
        return;
    // Only the book on show is emptied; the other keeps its records.
    if (m_showingLive)
        m_live.clear();
    else
        m_logs.clear();
    m_changed = true;
    refresh();
}

void TFormFills::ButtonLiveClick()
{
    LabelSource->setText(QStringLiteral("Live: the fills since the program started"));
    LabelSource->setToolTip(QString());
    showBook(true);
}

void TFormFills::openLogs(const QStringList& files)
{
    // A reading cancelled while its thread waits on a slow file (a pipe)
    // still holds the thread; a new one starts once that has ended.
    if (m_job || m_reader)
        return;
    // Shared by the window, the thread and the queued call: after Cancel the window lets go of the
    // job while the thread may still be writing to it.
    auto job = std::make_shared<ReadJob>();
    job->files = files;
    m_job = job;
    // Put back on the label when the reading fails or is cancelled.
    m_sourceBefore = LabelSource->text();
    LabelSource->setText(files.size() == 1 ? QStringLiteral("Reading the log %1 ...").arg(files.front())
                                           : QStringLiteral("Reading %1 logs ...").arg(files.size()));
    ButtonOpenLog->setEnabled(false);
    ProgressRead->setValue(0);
    ProgressRead->show();
    ButtonCancelRead->show();
    m_readTimer->start();
    // Reading and analysing a large log takes seconds: off this thread, so
    // that the link's frames are stepped, and timed, as they arrive.
    m_reader.reset(QThread::create([this, job] {
        // Errors are turned into text here, since an exception that left the thread's function
        // would end the program.
        std::vector<FillRecord> records;
        QString error;
        try {
            records = fillsInLogs(
                job->files,
                [&job](qint64 done, qint64 total) {
                    job->done = done;
                    job->total = total;
                    // Cancelling takes effect at the next progress call, not at once.
                    return !job->cancel.load();
                },
                &job->warnings);
        } catch (const AnalysisCancelled&) {
            // Nothing is handed over: whoever set the flag has already put the window back or is
            // destroying it.
            return;
        } catch (const AppError& e) {
            error = e.message();
        } catch (const std::bad_alloc&) {
            error = QStringLiteral("not enough memory to hold the fills of these logs");
        }
        // Runs logsRead in the window's thread. The lambda is mutable so that the records can be
        // moved on rather than copied, which matters for large logs.
        QMetaObject::invokeMethod(
            this,
            [this, job, records = std::move(records), error]() mutable {
                logsRead(job, std::move(records), error);
            },
            Qt::QueuedConnection);
    }));
    // Connected before the start, so that even a very short reading is noticed. It too runs in the
    // window's thread, after logsRead, whose call was queued earlier; by then m_job is normally
    // empty and another log can be opened.
    connect(m_reader.get(), &QThread::finished, this, [this] {
        m_reader->wait(); // past its last step, so that it may go
        m_reader.reset();
        ButtonOpenLog->setEnabled(!m_job);
    });
    m_reader->start();
}

void TFormFills::logsRead(const std::shared_ptr<ReadJob>& job, std::vector<FillRecord> records,
                          const QString& error)
{
    // The thread may have queued its result just before Cancel was clicked. The job then no longer
    // equals m_job, which is empty, and the late result is dropped.
    if (job != m_job || job->cancel)
        return; // cancelled meanwhile: what is shown stays
    readingEnded();
    if (!error.isEmpty()) {
        LabelSource->setText(m_sourceBefore);
        showMessage(this, error);
        return;
    }
    // Reached only on success, so after an error the fills of an earlier log remain.
    m_logs.setRecords(std::move(records));
    QString source = job->files.size() == 1 ? QStringLiteral("From the log %1").arg(job->files.front())
                                            : QStringLiteral("From %1 logs").arg(job->files.size());
    // What a power cut left, or a file named twice: said, not hidden.
    if (!job->warnings.isEmpty())
        source +=
            QStringLiteral("; %1: %2")
                .arg(job->warnings.size() == 1 ? QStringLiteral("1 warning")
                                               : QStringLiteral("%1 warnings").arg(job->warnings.size()),
                     job->warnings.join(QStringLiteral("; ")));
    LabelSource->setText(source);
    LabelSource->setToolTip(job->warnings.join(u'\n'));
    showBook(false);
}

void TFormFills::ButtonCancelReadClick()
{
    if (!m_job)
        return;
    // Must come before readingEnded, which drops m_job and with it the window's way to the flag.
    // The thread is not waited for, so the window stays responsive.
    m_job->cancel = true;
    readingEnded();
    LabelSource->setText(m_sourceBefore);
}

void TFormFills::readingEnded()
{
    m_job.reset();
    m_readTimer->stop();
    ProgressRead->hide();
    ButtonCancelRead->hide();
    // After Cancel the thread may still be running; the button then stays off until the finished
    // handler turns it on.
    ButtonOpenLog->setEnabled(!m_reader || m_reader->isFinished());
}

void TFormFills::showReadProgress()
{
    if (!m_job)
        return;
    const qint64 total = m_job->total;
    if (total <= 0) {
        ProgressRead->setRange(0, 0); // a size not known beforehand: busy
        return;
    }
    ProgressRead->setRange(0, 1000);
    // 300 of 1200 gives 250 thousandths. The cap keeps the bar in range should done run ahead of
    // total, as the two are stored one after the other by the reading thread.
    ProgressRead->setValue(int(std::min<qint64>(1000, m_job->done * 1000 / total)));
}

void TFormFills::ButtonOpenLogClick()
{
    const QStringList files = chooseFiles(this, QStringLiteral("Open logs"),
                                          QStringLiteral("CSV logs (*.csv);;All files (*)"), true);
    if (!files.isEmpty())
        openLogs(files);
}

void TFormFills::ButtonExportClick()
{
    const QStringList file =
        chooseFiles(this, QStringLiteral("Export fills"), QStringLiteral("CSV files (*.csv)"), false);
    if (file.isEmpty())
        return;
    const FillBook& book = shownBook();
    // Writes to a temporary file that replaces the chosen one only at commit(), so a failed export
    // leaves an existing file as it was.
    QSaveFile out(file.front());
    // Covers the book on show, live or logs, under its present scoring.
    QByteArray csv = fillReportCsv(book.records(), book.scoring());
    // With an audit trail, what was done while the fills were made comes with them.
    if (const QString trail = m_trailFile ? m_trailFile() : QString(); !trail.isEmpty()) {
        QFile f(trail);
        if (f.open(QIODevice::ReadOnly))
            csv += "\r\nAUDIT TRAIL\r\n" + f.readAll();
    }
    // The steps run in this order and the first failure stops the rest; a write of fewer bytes
    // than asked counts as one. errorString() then tells the cause.
    if (!out.open(QIODevice::WriteOnly) || out.write(csv) != csv.size() || !out.commit())
        showMessage(this, QStringLiteral("Cannot write \"%1\": %2").arg(file.front(), out.errorString()));
}

} // namespace ambrel

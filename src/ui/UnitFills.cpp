/*
 * Keeps two books of fills, one growing live and one filled from log files, and shows one at a
 * time as a table, a statistics text and a histogram. Live fills go straight into their book and
 * reach the view through a single-shot timer, while a clear, a change of book or a finished
 * reading refreshes at once. Logs are read on a worker thread that shares a job object with the
 * window: progress comes out through it, the cancel flag goes in. The worker touches neither books
 * nor widgets; its result returns as a queued call.
 */
#include "UnitFills.h"

#include "FillHistogram.h"
#include "Geometry.h"
#include "Messages.h"
#include "PlainScrollBar.h"
#include "fill/FillReport.h"
#include "fill/LogAnalysis.h"
#include "settings/IniFile.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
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

namespace ambrel {

// ---- the table --------------------------------------------------------------

FillTableModel::FillTableModel(const FillBook* book, QObject* parent) : AppendOnlyTable(parent), m_book(book) {}

void FillTableModel::setBook(const FillBook* book)
{
    // The pointer is swapped inside resetWith because the rows of the new book do not continue
    // those of the old one.
    resetWith([&] { m_book = book; });
}

int FillTableModel::columns() const { return int(fillColumnCaptions().size()); }

// The row is not checked against the book. Code that empties or replaces a book therefore
// refreshes the model before control returns to the event loop, so that the view cannot ask for a
// row that is gone.
QVariant FillTableModel::cell(int row, int column) const
{
    return fillCell(m_book->records()[size_t(row)], column);
}

QString FillTableModel::caption(int column) const { return fillColumnCaptions().value(column); }

// ---- the window -------------------------------------------------------------

namespace {
const QString SettingsFile = QStringLiteral("Settings.ini");
const QString Section = QStringLiteral("FormFills");
} // namespace

TFormFills::TFormFills(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("FormFills"));
    setWindowTitle(QStringLiteral("Fill report"));
    resize(900, 560);
    setMinimumSize(560, 360);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buildButtonBar());
    LabelSource = new QLabel(QStringLiteral("Live: the fills since the program started"), this);
    LabelSource->setTextFormat(Qt::PlainText);
    layout->addWidget(LabelSource);
    layout->addWidget(buildReport(), 1);
    wireHandlers();

    // The handlers are wired by now, so a stored tolerance that differs from the spin box's value
    // reaches both books through valueChanged. The refresh that handler schedules does nothing
    // while the window is hidden, hence the direct one below.
    try {
        LoadSettings(SettingsFile);
    } catch (const SettingsError& e) {
        showMessage(this, e.message());
    }
    refresh();
}

QLayout* TFormFills::buildButtonBar()
{
    // Has no parent yet: the window's layout takes it over in addLayout. The controls get the
    // window as parent at once.
    auto* bar = new QHBoxLayout;
    auto button = [&](const QString& caption, QStyle::StandardPixmap icon) {
        auto* b = new QPushButton(style()->standardIcon(icon), caption, this);
        bar->addWidget(b);
        return b;
    };
    ButtonExport = button(QStringLiteral("Export..."), QStyle::SP_DialogSaveButton);
    ButtonClear = button(QStringLiteral("Clear"), QStyle::SP_DialogResetButton);
    ButtonOpenLog = button(QStringLiteral("Open log..."), QStyle::SP_DialogOpenButton);
    ButtonLive = button(QStringLiteral("Live"), QStyle::SP_MediaPlay);
    // The live book is the one shown at first; showBook enables the button when logs take its
    // place.
    ButtonLive->setEnabled(false);
    bar->addSpacing(16);
    LabelTolerance = new QLabel(QStringLiteral("Tolerance ± g"), this);
    SpinEditTolerance = new QSpinBox(this);
    SpinEditTolerance->setRange(0, 999999);
    SpinEditTolerance->setValue(int(FillBook::DefaultTolerance));
    bar->addWidget(LabelTolerance);
    bar->addWidget(SpinEditTolerance);
    bar->addStretch(1);
    // Shown only while logs are being read.
    ProgressRead = new QProgressBar(this);
    ProgressRead->setRange(0, 1000);
    ProgressRead->setMaximumWidth(200);
    ProgressRead->hide();
    ButtonCancelRead = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    ButtonCancelRead->hide();
    bar->addWidget(ProgressRead);
    bar->addWidget(ButtonCancelRead);
    return bar;
}

QWidget* TFormFills::buildReport()
{
    auto* split = new QSplitter(Qt::Vertical, this);
    auto* upper = new QSplitter(Qt::Horizontal, split);
    m_model = new FillTableModel(&m_live, this);
    TableFills = new QTableView(upper);
    TableFills->setModel(m_model);
    TableFills->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableFills->setSelectionBehavior(QAbstractItemView::SelectRows);
    TableFills->setWordWrap(false);
    TableFills->verticalHeader()->hide();
    // One fixed height for all rows, without word wrap, spares the view from measuring the
    // contents of each row as the book grows.
    TableFills->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    TableFills->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() + 6);
    TableFills->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    TableFills->setVerticalScrollBar(new PlainScrollBar(Qt::Vertical));
    TableFills->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Pixels, in the order of fillColumnCaptions(): a column added or moved there needs its width
    // added or moved here.
    const int widths[] = {80, 170, 170, 70, 60, 140, 60, 80, 80, 80, 80};
    for (int c = 0; c < int(std::size(widths)); ++c)
        TableFills->setColumnWidth(c, widths[c]);
    LabelStatistics = new QLabel(upper);
    LabelStatistics->setTextFormat(Qt::PlainText);
    LabelStatistics->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    LabelStatistics->setMinimumWidth(240);
    LabelStatistics->setTextInteractionFlags(Qt::TextSelectableByMouse);
    upper->addWidget(TableFills);
    upper->addWidget(LabelStatistics);
    // The statistics keep the default stretch of 0, so extra width goes to the table.
    upper->setStretchFactor(0, 1);
    Histogram = new FillHistogram(&m_live, split);
    split->addWidget(upper);
    split->addWidget(Histogram);
    // Stretch factors go by index, so both widgets have to be in the splitter, in this order,
    // before they are set.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    return split;
}

void TFormFills::wireHandlers()
{
    // Fills can come faster than a report is read: it is brought up to date a
    // few times a second.
    m_refresh = new QTimer(this);
    // scheduleRefresh leaves a running timer alone. Restarting it with each fill would put the
    // refresh off for as long as fills keep coming.
    m_refresh->setSingleShot(true);
    m_refresh->setInterval(RefreshMs);
    connect(m_refresh, &QTimer::timeout, this, &TFormFills::refresh);
    m_readTimer = new QTimer(this);
    m_readTimer->setInterval(100);
    connect(m_readTimer, &QTimer::timeout, this, &TFormFills::showReadProgress);
    connect(ButtonCancelRead, &QPushButton::clicked, this, &TFormFills::ButtonCancelReadClick);

    connect(ButtonExport, &QPushButton::clicked, this, &TFormFills::ButtonExportClick);
    connect(ButtonClear, &QPushButton::clicked, this, &TFormFills::ButtonClearClick);
    connect(ButtonOpenLog, &QPushButton::clicked, this, &TFormFills::ButtonOpenLogClick);
    connect(ButtonLive, &QPushButton::clicked, this, &TFormFills::ButtonLiveClick);
    connect(SpinEditTolerance, &QSpinBox::valueChanged, this, [this](int grams) {
        m_live.setTolerance(grams);
        m_logs.setTolerance(grams);
        // A new tolerance can alter rows already shown, not just add some; the flag tells the next
        // publish so.
        m_changed = true;
        scheduleRefresh();
    });
}

TFormFills::~TFormFills()
{
    // A reading cancelled earlier has no m_job any more, but its thread may still run with a
    // pointer to this window. The wait therefore depends on m_reader alone.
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
    // With a minimum width of 560 and a screen 1920 wide, a stored 40000 becomes 1920 and a stored
    // 100 becomes 560.
    resize(storedExtent(ini.readInt(Section, "Width", "900"), room.width(), minimumWidth()),
           storedExtent(ini.readInt(Section, "Height", "560"), room.height(), minimumHeight()));
    if (!ini.readString(Section, QStringLiteral("Left"), QString()).isEmpty())
        move(ini.readInt(Section, "Left", "0"), ini.readInt(Section, "Top", "0"));
    SpinEditTolerance->setValue(ini.readInt(Section, "Tolerance", "10"));
}

void TFormFills::SaveSettings(const QString& fileName)
{
    IniFile ini(fileName);
    auto put = [&](const char* key, qint64 v) { ini.writeString(Section, QString::fromLatin1(key), QString::number(v)); };
    // width() and height() leave out the window frame, as resize() does; x() and y() include it,
    // as move() does. Loading thus restores the measures stored here.
    put("Width", width());
    put("Height", height());
    put("Top", y());
    put("Left", x());
    put("Tolerance", SpinEditTolerance->value());
    ini.save();
}

void TFormFills::closeEvent(QCloseEvent* event)
{
    try {
        SaveSettings(SettingsFile);
    } catch (const IoError& e) {
        showMessage(this, e.message());
    }
    event->accept();  // hidden, its fills kept
}

void TFormFills::showAndRaise()
{
    // Fills that arrived while the window was hidden scheduled no refresh, so the report catches
    // up here.
    refresh();
    show();
    raise();
    activateWindow();
}

void TFormFills::addLiveFill(const FillRecord& record)
{
    // Recorded even while logs are on show, so that nothing is missing when the user goes back to
    // Live.
    m_live.add(record);
    if (m_showingLive)
        scheduleRefresh();
}

void TFormFills::scheduleRefresh()
{
    // While hidden, m_changed keeps its value until the refresh in showAndRaise uses it up.
    if (isVisible() && !m_refresh->isActive())
        m_refresh->start();
}

void TFormFills::refresh()
{
    const FillBook& book = shownBook();
    m_model->publish(m_changed);
    m_changed = false;
    if (m_model->rowCount() > 0)
        TableFills->scrollToBottom();
    QString text;
    for (const auto& [name, value] : fillStatisticsTable(book.stats(), book.tolerance()))
        text += name + QStringLiteral(": ") + value + u'\n';
    LabelStatistics->setText(text.trimmed());
    Histogram->update();
}

void TFormFills::showBook(bool live)
{
    // Table and histogram must point at the same book before refresh, which also takes the
    // statistics from the shown book.
    m_showingLive = live;
    ButtonLive->setEnabled(!live);
    m_model->setBook(live ? &m_live : &m_logs);
    Histogram->setBook(live ? &m_live : &m_logs);
    refresh();
}

void TFormFills::ButtonClearClick()
{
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
    // Shared by window and worker: cancelling drops the window's reference at once, while the
    // thread goes on using its own until it ends.
    auto job = std::make_shared<ReadJob>();
    job->files = files;
    m_job = job;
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
        // Failures leave the thread as text, since an exception escaping its function would end
        // the program. An empty text means success.
        std::vector<FillRecord> records;
        QString error;
        try {
            records = fillsInLogs(
                job->files,
                [&job](qint64 done, qint64 total) {
                    // Runs on the worker thread between steps of the reading. Returning false asks
                    // fillsInLogs to stop, which ends in AnalysisCancelled and no call to
                    // logsRead.
                    job->done = done;
                    job->total = total;
                    return !job->cancel.load();
                },
                &job->warnings);
        } catch (const AnalysisCancelled&) {
            return;
        } catch (const AppError& e) {
            error = e.message();
        } catch (const std::bad_alloc&) {
            error = QStringLiteral("not enough memory to hold the fills of these logs");
        }
        // Queued, so logsRead runs on the GUI thread. The records are moved all the way, as a
        // large log would be costly to copy.
        QMetaObject::invokeMethod(
            this, [this, job, records = std::move(records), error]() mutable { logsRead(job, std::move(records), error); },
            Qt::QueuedConnection);
    }));
    // Connected before start, so the end cannot be missed. After a cancelled reading this is what
    // enables the button again, as logsRead is either not called or returns early.
    connect(m_reader.get(), &QThread::finished, this, [this] {
        m_reader->wait(); // past its last step, so that it may go
        m_reader.reset();
        ButtonOpenLog->setEnabled(!m_job);
    });
    m_reader->start();
}

void TFormFills::logsRead(const std::shared_ptr<ReadJob>& job, std::vector<FillRecord> records, const QString& error)
{
    // A result may already be in the queue when Cancel is clicked. By the time it arrives m_job is
    // empty, so it no longer matches.
    if (job != m_job || job->cancel)
        return; // cancelled meanwhile: what is shown stays
    readingEnded();
    if (!error.isEmpty()) {
        LabelSource->setText(m_sourceBefore);
        showMessage(this, error);
        return;
    }
    // The table may already be showing m_logs. No event is handled between this and showBook, so
    // the view never meets the new records with its old row count.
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
    // The worker notices the flag at its next progress report; the window does not wait for that
    // and leaves the reading state now.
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
    // After a cancel the thread may still be running, and openLogs would refuse a new reading. The
    // button then stays disabled until the finished handler enables it.
    ButtonOpenLog->setEnabled(!m_reader || m_reader->isFinished());
}

void TFormFills::showReadProgress()
{
    if (!m_job)
        return;
    // Read once, so that the value tested against zero is the one divided by.
    const qint64 total = m_job->total;
    if (total <= 0) {
        ProgressRead->setRange(0, 0); // a size not known beforehand: busy
        return;
    }
    ProgressRead->setRange(0, 1000);
    // 250 of 2000 gives 125 on the scale of 1000. The worker stores done and total one after the
    // other, so a new done may meet an old total; the limit keeps the bar in range.
    ProgressRead->setValue(int(std::min<qint64>(1000, m_job->done * 1000 / total)));
}

void TFormFills::ButtonOpenLogClick()
{
    const QStringList files =
        chooseFiles(this, QStringLiteral("Open logs"), QStringLiteral("CSV logs (*.csv);;All files (*)"), true);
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
    QSaveFile out(file.front());
    const QByteArray csv = fillReportCsv(book.records(), book.tolerance());
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed
    // export leaves an existing file as it was. A short write counts as a failure too.
    if (!out.open(QIODevice::WriteOnly) || out.write(csv) != csv.size() || !out.commit())
        showMessage(this, QStringLiteral("Cannot write \"%1\": %2").arg(file.front(), out.errorString()));
}

} // namespace ambrel

/*
 * Shows a log of received lines in a separate window as a table of time, verdict and text, live or
 * held still. The log is shared by reference: the table model copies no lines, only the first and
 * last running number it shows, and fetches each line on demand. New lines reach the screen
 * through linesAdded(), which starts a short one-shot timer, and refresh(), which moves the model
 * to the log's present range unless paused. Searching runs on the log itself, so it can hit lines
 * a paused table does not show yet.
 */
#include "ui/monitor/UnitMonitor.h"

#include "ui/common/Geometry.h"

#include "frame/StatusFrame.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace ambrel {

// The log's lines from a running number on: the newest when live, those of
// the moment of the pause while paused (a line dropped at the cap meanwhile
// says so).
class LineLogModel : public QAbstractTableModel {
public:
    // Keeps a reference to the log, so the log must outlive the model.
    explicit LineLogModel(const LineLog& log, QObject* parent) : QAbstractTableModel(parent), m_log(log) {}

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // Both ends are counted: numbers 101 to 600 give 500 rows. The starting range of 1 to 0
        // gives none.
        return parent.isValid() ? 0 : int(m_last - m_first + 1);
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 3; }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
            return QAbstractTableModel::headerData(section, orientation, role);
        return QStringList{QStringLiteral("TIME"), QStringLiteral("VERDICT"), QStringLiteral("LINE")}.value(
            section);
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() ||
            (role != Qt::DisplayRole && role != Qt::ForegroundRole && role != Qt::ToolTipRole))
            return {};
        const LineLog::Entry* e = m_log.byNumber(m_first + index.row());
        if (!e)
            return role == Qt::DisplayRole && index.column() == 2 ? QStringLiteral("(no longer kept)")
                                                                  : QVariant();
        // Latin-1 turns each byte into exactly one character, so damaged bytes still reach the
        // verdict.
        const QString text = QString::fromLatin1(e->text);
        // An empty QVariant leaves a valid line in the view's own colour.
        if (role == Qt::ForegroundRole)
            return isFrameValid(text) ? QVariant() : QVariant(QColor(180, 0, 0));
        if (role == Qt::ToolTipRole) // the whole of a line the column cuts
            return frameVerdict(text) + u'\n' + (m_hex ? hexText(e->text) : text);
        switch (index.column()) {
        case 0: return QDateTime::fromMSecsSinceEpoch(e->timeMs).toString(QStringLiteral("HH:mm:ss.zzz"));
        case 1: return frameVerdict(text);
        default: return m_hex ? hexText(e->text) : text;
        }
    }

    // Shows the lines kept now.
    void follow()
    {
        // An unchanged range returns before the reset, because a reset clears the view's selection
        // and current row.
        const qint64 first = m_log.firstNumber(), last = m_log.lastNumber();
        if (first == m_first && last == m_last)
            return;
        beginResetModel();
        m_first = first;
        m_last = last;
        endResetModel();
    }
    void setHex(bool hex)
    {
        // Only how the bytes are written changes, so a dataChanged for the line column is enough,
        // and the selection stays.
        m_hex = hex;
        emit dataChanged(index(0, 2), index(std::max(0, rowCount() - 1), 2));
    }
    qint64 firstShown() const { return m_first; }
    qint64 lastShown() const { return m_last; }

private:
    const LineLog& m_log;
    // An empty range until the first follow().
    qint64 m_first = 1, m_last = 0;
    bool m_hex = false;
};

TFormMonitor::TFormMonitor(const LineLog& log, QWidget* parent) : QWidget(parent, Qt::Window), m_log(log)
{
    setObjectName(QStringLiteral("FormMonitor"));
    setWindowTitle(QStringLiteral("Line monitor"));
    const QSize room = screenRoom();
    resize(std::min(900, room.width()), std::min(420, room.height()));
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    ButtonPause =
        new QPushButton(style()->standardIcon(QStyle::SP_MediaPause), QStringLiteral("Pause"), this);
    ButtonPause->setToolTip(QStringLiteral("Hold the list still; lines are still recorded"));
    ComboBoxShow = new QComboBox(this);
    ComboBoxShow->addItems({QStringLiteral("Text"), QStringLiteral("Hex")});
    ComboBoxShow->setToolTip(QStringLiteral("The lines as text, or each byte in hexadecimal"));
    EditFind = new QLineEdit(this);
    EditFind->setPlaceholderText(QStringLiteral("Find in the lines and verdicts"));
    EditFind->setClearButtonEnabled(true);
    ButtonFindPrevious = new QPushButton(QStringLiteral("Previous"), this);
    ButtonFindNext = new QPushButton(QStringLiteral("Next"), this);
    LabelCount = new QLabel(this);
    // findNext() puts the user's search text into this label; plain text keeps it from being read
    // as markup.
    LabelCount->setTextFormat(Qt::PlainText);
    bar->addWidget(ButtonPause);
    bar->addWidget(ComboBoxShow);
    bar->addWidget(EditFind, 1);
    bar->addWidget(ButtonFindPrevious);
    bar->addWidget(ButtonFindNext);
    layout->addLayout(bar);
    TableLines = new QTableView(this);
    Model = new LineLogModel(m_log, this);
    TableLines->setModel(Model);
    TableLines->setSelectionBehavior(QAbstractItemView::SelectRows);
    TableLines->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableLines->setWordWrap(false);
    // One fixed height for all rows spares the view measuring each of them.
    TableLines->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    TableLines->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    TableLines->verticalHeader()->hide();
    TableLines->horizontalHeader()->setStretchLastSection(true);
    // The sample has one digit more than the times shown, as spare width.
    TableLines->setColumnWidth(0, fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.0000")) + 12);
    // The verdict as most lines have it; a longer one is cut short (whole in
    // the row's tip, and the column can be widened): the line gets the room.
    TableLines->setColumnWidth(1,
                               fontMetrics().horizontalAdvance(QStringLiteral("valid, 20 fields: not")) + 12);
    layout->addWidget(TableLines, 1);
    layout->addWidget(LabelCount);

    m_refresh = new QTimer(this);
    m_refresh->setSingleShot(true);
    m_refresh->setInterval(250); // four pictures a second follow any line rate
    connect(m_refresh, &QTimer::timeout, this, &TFormMonitor::refresh);
    connect(ButtonPause, &QPushButton::clicked, this, &TFormMonitor::ButtonPauseClick);
    // Index 1 is "Hex", by the order in which the items were added.
    connect(ComboBoxShow, &QComboBox::currentIndexChanged, this, [this](int i) { Model->setHex(i == 1); });
    connect(ButtonFindNext, &QPushButton::clicked, this, [this] { findNext(true); });
    connect(ButtonFindPrevious, &QPushButton::clicked, this, [this] { findNext(false); });
    connect(EditFind, &QLineEdit::returnPressed, this, [this] { findNext(true); });
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        EditFind->setFocus();
        EditFind->selectAll();
    });
    refresh();
}

TFormMonitor::~TFormMonitor() = default;

// A running timer is not restarted, so a steady stream of lines cannot keep putting the refresh
// off. A hidden window starts none.
void TFormMonitor::linesAdded()
{
    // Paused, the count still follows.
    if (isVisible() && !m_refresh->isActive())
        m_refresh->start();
}

void TFormMonitor::showAndRaise()
{
    // Catches up on lines that came while the window was hidden.
    refresh();
    show();
    raise();
    activateWindow();
}

void TFormMonitor::refresh()
{
    if (!m_paused) {
        Model->follow();
        TableLines->scrollToBottom();
    }
    LabelCount->setText(
        QStringLiteral("%1 lines read, the newest %2 kept (at most %3)%4%5")
            .arg(m_log.total())
            .arg(m_log.size())
            .arg(m_log.capacity())
            .arg(m_log.dropped() > 0 ? QStringLiteral("; %1 older ones dropped").arg(m_log.dropped())
                                     : QString())
            .arg(m_paused ? QStringLiteral("; paused: new lines are recorded, not shown") : QString()));
}

// Pausing holds the range of the last refresh, which can be slightly behind the log. Going live
// again jumps to the newest line.
void TFormMonitor::ButtonPauseClick()
{
    m_paused = !m_paused;
    ButtonPause->setText(m_paused ? QStringLiteral("Live") : QStringLiteral("Pause"));
    ButtonPause->setIcon(style()->standardIcon(m_paused ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
    refresh();
}

bool TFormMonitor::findNext(bool forward)
{
    const QModelIndex current = TableLines->currentIndex();
    // Taken before follow() may reset the model, which would lose the current row. Without a
    // current row the search gets 0 as its start.
    const qint64 from = current.isValid() ? Model->firstShown() + current.row() : 0;
    qint64 found = m_log.find(EditFind->text(), from, forward);
    if (found != 0 && (found < Model->firstShown() || found > Model->lastShown())) {
        // Beyond what a paused list shows: the list moves on to it.
        Model->follow();
    }
    // 0 means no match, as line numbers start at 1. The message stands until the next refresh()
    // writes the counts again.
    if (found == 0) {
        LabelCount->setText(QStringLiteral("\"%1\" is not in the lines kept").arg(EditFind->text()));
        return false;
    }
    const QModelIndex at = Model->index(int(found - Model->firstShown()), 2);
    TableLines->setCurrentIndex(at);
    TableLines->scrollTo(at, QAbstractItemView::PositionAtCenter);
    return true;
}

void TFormMonitor::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace ambrel

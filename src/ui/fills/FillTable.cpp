/*
 * Supplies the fill table's cells, colours, tool tips and column widths straight from a fill book,
 * without a copy of the records. View columns are a selection of the record columns, and
 * ViewColumns translates from one to the other throughout. widestText() keeps a running
 * measurement in m_widest, m_measured and m_outcomes, so records already looked at are not read
 * again as the book grows; setBook() has to drop it together with the old book.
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

// The fill report's table of records (declared with the window).

// ---- the table --------------------------------------------------------------

FillTableModel::FillTableModel(const FillBook* book, QObject* parent) : AppendOnlyTable(parent), m_book(book)
{
}

void FillTableModel::setBook(const FillBook* book)
{
    // Pointer and measurements change together inside the reset: widths found in the old book say
    // nothing about the new one.
    resetWith([&] {
        m_book = book;
        m_widest.clear();
        m_measured = 0;
        m_outcomes = 0;
    });
}

namespace {

// What the window shows of a record: END, the device's DURATION and SCORED
// are in the export; the row's colour says whether it is scored.
constexpr int ViewColumns[] = {ColContainer, ColStart,     ColFilling,    ColKind,      ColOutcome,
                               ColTarget,    ColNetAtStop, ColSettledNet, ColDeviation, ColDeviationPercent,
                               ColNotes};
// Runs parallel to ViewColumns, as do the tips below: entry i of all three describes the same
// column. A column added, moved or removed must be changed in all of them.
const char* const ViewCaptions[] = {"CONTAINER", "START",     "FILL s", "KIND",   "OUTCOME", "TARGET g",
                                    "AT STOP g", "SETTLED g", "DEV. g", "DEV. %", "NOTES"};
const char* const ViewCaptionTips[] = {
    "The container's number while it filled",
    "Start of the fill, local time (the tool tip adds the end, with offsets)",
    "Seconds from the start to the stop, gaps in the frames left out",
    "Auto or manual",
    "How the fill ended",
    "The weight limit at the start, grams",
    "Net weight at the stop, grams",
    "Net weight once the product in flight had landed, grams",
    "Deviation: settled net minus target, grams",
    "Deviation in percent of the target",
    "What else the frames showed"};

} // namespace

// For example, view column 5 gives ColTarget. The index is not checked and must be from 0 to
// columns() - 1.
int FillTableModel::recordColumn(int viewColumn) { return ViewColumns[viewColumn]; }

int FillTableModel::columns() const { return int(std::size(ViewColumns)); }

QString FillTableModel::caption(int column) const { return QString::fromLatin1(ViewCaptions[column]); }

QVariant FillTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The bounds are tested before the section is used as an array index; other requests go to the
    // base class.
    if (role == Qt::ToolTipRole && orientation == Qt::Horizontal && section >= 0 && section < columns())
        return QString::fromLatin1(ViewCaptionTips[section]);
    return AppendOnlyTable::headerData(section, orientation, role);
}

QVariant FillTableModel::cell(int row, int column) const
{
    const FillRecord& r = m_book->records()[size_t(row)];
    // Local time without an offset, to keep the column narrow. widestText() has a sample of the
    // same 19 characters, so the two must change together.
    if (ViewColumns[column] == ColStart)
        return QDateTime::fromMSecsSinceEpoch(r.startMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return fillCell(r, ViewColumns[column], m_book->scoring());
}

QVariant FillTableModel::data(const QModelIndex& index, int role) const
{
    // Display text is left to the base class, and so are rows from rowsNow() on, which keeps them
    // from being looked up in the records below.
    if (role == Qt::DisplayRole || !index.isValid() || index.row() >= rowsNow())
        return AppendOnlyTable::data(index, role);
    const FillRecord& r = m_book->records()[size_t(index.row())];
    const int column = ViewColumns[index.column()];
    // Decides the text colour, the background and the tool tip below, by the book's own scoring
    // choice.
    const bool scored = FillStats::counts(r, m_book->scoring().scoreAll);
    switch (role) {
    case Qt::TextAlignmentRole:
        // Texts go to the left, numbers to the right so that their digits line up.
        return column == ColKind || column == ColOutcome || column == ColNotes || column == ColStart
                   ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                   : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ForegroundRole: return scored ? QVariant() : QVariant(QColor(120, 120, 120));
    case Qt::BackgroundRole: {
        const qint64 tol = m_book->tolerance();
        // An unscored fill gets no warning colour, however far off its target it is.
        if (!scored)
            return {};
        // The limits themselves are within tolerance: at 10 g, -10 and 10 stay plain, -11 is
        // coloured as underfill and 11 as overfill.
        if (r.deviation() < -tol)
            return QColor(250, 205, 200); // underfill
        if (r.deviation() > tol)
            return QColor(255, 232, 180); // overfill
        return {};
    }
    case Qt::ToolTipRole:
        if (column == ColStart)
            return QStringLiteral("%1 to %2").arg(isoLocalTime(r.startMs), isoLocalTime(r.endMs));
        if (column == ColNotes || column == ColOutcome) {
            const QString notes = fillNotes(r);
            return scored ? notes
                          : QStringLiteral("not scored") + (notes.isEmpty() ? QString() : ": " + notes);
        }
        return {};
    default: return {};
    }
}

namespace {

// Characters of v in decimal, its sign included.
int decimalChars(qint64 v)
{
    // Starts with the first digit, plus the sign if there is one. For -120 it starts at 2, and the
    // two divisions, 120 to 12 to 1, make it 4.
    int n = v < 0 ? 2 : 1;
    // Negated as an unsigned number, because the smallest qint64 has no positive counterpart and
    // would overflow.
    for (quint64 u = v < 0 ? 0 - quint64(v) : quint64(v); u >= 10; u /= 10)
        ++n;
    return n;
}

// The characters of a record's cell in a view column, counted without
// formatting it: a log's million records are measured in milliseconds. Text
// columns give 0: they are measured by their few texts.
int cellChars(const FillRecord& r, int column)
{
    switch (column) {
    case ColContainer: return decimalChars(r.container);
    // Two characters beyond the whole seconds: 12345 ms gives 12, so 2 + 2 = 4.
    case ColFilling: return decimalChars(r.fillingMs / 1000) + 2;
    case ColTarget: return decimalChars(r.target);
    case ColNetAtStop: return decimalChars(r.netAtStop);
    case ColSettledNet: return decimalChars(r.settledNet);
    case ColDeviation: return decimalChars(r.deviation());
    // The cast drops the fraction and with it the sign of values between -1 and 0; the last term
    // makes up for that. So -0.4 counts 1 + 3 + 1 = 5, while -12.3 counts 3 + 3 + 1 = 7, one of
    // them to spare.
    case ColDeviationPercent: return decimalChars(qint64(r.deviationPercent())) + 3 + (r.deviation() < 0);
    default: return 0;
    }
}

} // namespace

// Returns a text as long as the longest in the column, for measuring its width. A call for one
// column brings the measurements of all columns up to date.
QString FillTableModel::widestText(int viewColumn)
{
    if (m_widest.empty())
        m_widest.assign(size_t(columns()), 0);
    // Only the records added since the last look.
    const std::vector<FillRecord>& records = m_book->records();
    // Fewer records than were measured means that the counts describe records no longer there, so
    // measuring starts over.
    if (m_measured > records.size()) { // emptied meanwhile
        m_measured = 0;
        m_outcomes = 0;
        m_widest.assign(size_t(columns()), 0);
    }
    for (; m_measured < records.size(); ++m_measured) {
        for (int c = 0; c < columns(); ++c)
            m_widest[size_t(c)] =
                std::max(m_widest[size_t(c)], cellChars(records[m_measured], ViewColumns[c]));
        // One bit for each outcome seen: outcomes 0 and 3 together leave 1 + 8 = 9. The search
        // below then compares just the texts that occur.
        m_outcomes |= 1u << unsigned(records[m_measured].outcome);
    }
    switch (ViewColumns[viewColumn]) {
    case ColStart: return QStringLiteral("0000-00-00 00:00:00");
    case ColKind: return fillKindText(FillKind::Manual);
    case ColOutcome: {
        QString widest;
        for (int o = 0; o < FillStats::OutcomeCount; ++o)
            if (m_outcomes & (1u << o) && fillOutcomeText(FillOutcome(o)).size() > widest.size())
                widest = fillOutcomeText(FillOutcome(o));
        return widest;
    }
    case ColNotes: return {};
    // A row of zeros stands for the number: a widest count of 4 gives "0000". Before any record is
    // measured the text is empty.
    default: return QString(m_widest[size_t(viewColumn)], u'0');
    }
}

} // namespace ambrel

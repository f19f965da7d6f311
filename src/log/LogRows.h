#pragma once

#include "base/AppendOnlyTable.h"
#include "frame/StatusFrame.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <limits>
#include <vector>

namespace ambrel {

// One fill-log row, kept as numbers and formatted when a cell is asked for,
// so that a long list stays small.
struct LogRow {
    qint64 timeMs = 0; // local clock at arrival, ms since the epoch
    qint64 containerNumber = 0;
    qint64 duration = 0;
    qint32 weight = 0;
    qint32 tare = 0;
    qint32 weightLimit = 0;
    qint32 fillStatus = 0;
    quint8 action = 0; // index into the action texts
    bool hold = false;
};

inline constexpr int LogColumnCount = 10;

QString actionText(const DeviceStatus& status);
QString fillStatusText(qint32 fillStatus);

// Date and time separators of the user's regional settings.
struct RegionalSeparators {
    QChar date = u'/';
    QChar time = u':';
};
RegionalSeparators regionalSeparators();

// "yyyy/mm/dd hh:nn:ss.zzz" with the given separators.
QString formatLogTime(const QDateTime& time, RegionalSeparators separators);

LogRow makeLogRow(const DeviceStatus& status, qint64 timeMs, bool hold);

// Local wall-clock time of instants, and back. The zone's offset from UTC is
// asked of the system once per quarter hour, as each lookup costs system calls
// and zone changes fall on quarter hours.
class LocalClock {
public:
    // The local date and time of utcMs, held in a UTC QDateTime.
    QDateTime wallTime(qint64 utcMs) const;
    // The instant (ms since the epoch) of a local wall-clock time counted like
    // UTC, as a log's TIME column is read.
    qint64 utcOf(qint64 wallMs) const;
    // The local clock's offset from UTC at utcMs.
    qint64 offsetMs(qint64 utcMs) const;

private:
    struct Quarter {
        qint64 index = std::numeric_limits<qint64>::min();
        qint64 offsetMs = 0;
    };
    mutable Quarter m_toWall, m_toUtc;
};

// The fill log's rows: ten text columns, oldest first.
class LogModel {
public:
    LogModel();

    int rowCount() const { return int(m_rows.size()); }
    void append(const LogRow& row) { m_rows.push_back(row); }
    void clear() { m_rows.clear(); }
    const LogRow& row(int index) const { return m_rows[size_t(index)]; }
    QString cell(int row, int column) const;
    static QStringList captions();

    void setSeparators(RegionalSeparators s) { m_separators = s; }

private:
    std::vector<LogRow> m_rows;
    RegionalSeparators m_separators;
    LocalClock m_clock;
};

// What the log view shows of a LogModel. Rows are handed to the view in
// batches by publish(), so a fast stream of rows costs one view update per
// batch instead of one per row.
class LogTableModel : public AppendOnlyTable {
    Q_OBJECT
public:
    explicit LogTableModel(const LogModel& rows, QObject* parent = nullptr);

protected:
    int rowsNow() const override { return m_rows.rowCount(); }
    int columns() const override { return LogColumnCount; }
    QVariant cell(int row, int column) const override { return m_rows.cell(row, column); }
    QString caption(int column) const override;

private:
    const LogModel& m_rows;
};

} // namespace ambrel

#pragma once

#include <QAbstractTableModel>
#include <QString>

namespace ambrel {

// A view's model of a list that only grows, or is emptied or replaced as a
// whole. Rows reach the view in batches through publish(), so a fast stream
// of rows costs one view update per batch instead of one per row.
class AppendOnlyTable : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : m_shown; }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : columns();
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Between an emptying and the next publish the view may ask for rows that are gone.
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowsNow())
            return {};
        return cell(index.row(), index.column());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= columns())
            return QAbstractTableModel::headerData(section, orientation, role);
        return caption(section);
    }

    // Shows the list as it is now: new rows are added; all anew when reset is
    // asked for or the list has shrunk.
    void publish(bool reset = false)
    {
        const int now = rowsNow();
        if (reset || now < m_shown) {
            beginResetModel();
            m_shown = now;
            endResetModel();
        } else if (now > m_shown) {
            beginInsertRows({}, m_shown, now - 1);
            m_shown = now;
            endInsertRows();
        }
    }

protected:
    // Replaces the list behind the view (change() does it) and shows it from its first row.
    template <class Change>
    void resetWith(Change change)
    {
        beginResetModel();
        change();
        m_shown = rowsNow();
        endResetModel();
    }

    virtual int rowsNow() const = 0;
    virtual int columns() const = 0;
    virtual QVariant cell(int row, int column) const = 0;
    virtual QString caption(int column) const = 0;

private:
    int m_shown = 0;
};

} // namespace ambrel

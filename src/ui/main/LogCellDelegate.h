#pragma once

#include <QHash>
#include <QStaticText>
#include <QStyledItemDelegate>

namespace ambrel {

// Draws the log's cells as plain text laid out once and kept: the same few
// texts come back on every repaint, and shaping them anew each time is most of
// what a busy log view costs.
class LogCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    const QStaticText& laidOut(const QString& text, const QFont& font) const;

    mutable QHash<QString, QStaticText> m_texts;
    mutable QFont m_font;
};

} // namespace ambrel

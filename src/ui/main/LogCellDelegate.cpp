/*
 * Each cell is painted in layers: the selection background, then the text clipped to the cell,
 * then the focus frame. paint() gets its text from laidOut(), whose cache serves one font at a
 * time.
 */
#include "ui/main/LogCellDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QWidget>

namespace ambrel {

const QStaticText& LogCellDelegate::laidOut(const QString& text, const QFont& font) const
{
    // Text is the only key, so another font must empty the cache. The size is tested before the
    // insert: it can reach 4097 texts, and the next call clears them all.
    if (font != m_font || m_texts.size() > 4096) {
        m_texts.clear();
        m_font = font;
    }
    auto it = m_texts.find(text);
    if (it == m_texts.end()) {
        QStaticText st(text);
        st.setTextFormat(Qt::PlainText);
        st.setPerformanceHint(QStaticText::AggressiveCaching);
        st.prepare(QTransform(), font);
        it = m_texts.insert(text, st);
    }
    // This reference points into the hash, so use it before the next call, which may clear or grow
    // it.
    return *it;
}

void LogCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    const bool selected = option.state & QStyle::State_Selected;
    if (selected)
        painter->fillRect(option.rect, option.palette.brush(QPalette::Highlight));
    const QStaticText& text = laidOut(index.data(Qt::DisplayRole).toString(), option.font);
    painter->save();
    painter->setClipRect(option.rect.adjusted(0, 0, -2, 0));
    painter->setFont(option.font);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // Centres the text vertically: a 20 high row with 15 high text starts 2.5 below the top.
    const qreal y = option.rect.top() + (option.rect.height() - text.size().height()) / 2;
    painter->drawStaticText(QPointF(option.rect.left() + 4, y), text);
    painter->restore();
    // The current cell of a list that has the keyboard shows it.
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // This also copies the rect, so the narrowed one must be set afterwards.
        focus.QStyleOption::operator=(option);
        focus.rect = option.rect.adjusted(0, 0, -1, -1);
        focus.backgroundColor = option.palette.color(selected ? QPalette::Highlight : QPalette::Base);
        const QWidget* view = option.widget;
        (view ? view->style() : QApplication::style())
            ->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, view);
    }
}

} // namespace ambrel

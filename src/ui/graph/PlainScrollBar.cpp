/*
 * Paints a scroll bar from flat palette fills and takes only the geometry of its parts from the
 * style. The order of drawing is what layers it: background, groove, handle, then the two arrows.
 * Scrolling and mouse handling stay with QScrollBar, so the style's rectangles must also be the
 * ones painted.
 */
#include "ui/graph/PlainScrollBar.h"

#include <QPainter>
#include <QStyleOptionSlider>

namespace ambrel {

PlainScrollBar::PlainScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent)
{
    // Every pixel is filled below; saying so spares the widgets underneath a
    // repaint each time the bar changes.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(true);
}

void PlainScrollBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QPalette& pal = palette();
    // The opaque attribute makes this fill necessary: Qt no longer clears the bar first, and gaps
    // between the parts would keep old pixels.
    p.fillRect(rect(), pal.color(QPalette::Window));

    const auto part = [&](QStyle::SubControl sc) {
        return style()->subControlRect(QStyle::CC_ScrollBar, &opt, sc, this);
    };
    const QRect groove = part(QStyle::SC_ScrollBarGroove);
    p.fillRect(groove, pal.color(QPalette::Base).darker(104));

    // With equal limits there is nothing to scroll, so the groove stays empty.
    if (maximum() > minimum()) {
        const bool active = opt.activeSubControls & QStyle::SC_ScrollBarSlider;
        const QColor handle = isSliderDown()           ? pal.color(QPalette::Dark)
                              : active && underMouse() ? pal.color(QPalette::Mid).darker(110)
                                                       : pal.color(QPalette::Mid);
        const QRect slider = part(QStyle::SC_ScrollBarSlider);
        const int inset = 3;
        // The inset is 3 pixels across the bar and 1 along it: a slider rectangle 16 wide gets a
        // handle 10 wide.
        p.fillRect(orientation() == Qt::Vertical ? slider.adjusted(inset, 1, -inset, -1)
                                                 : slider.adjusted(1, inset, -1, -inset),
                   isEnabled() ? handle : pal.color(QPalette::Midlight));
    }

    // Small arrows on the step buttons, where the style has them.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(pal.color(isEnabled() ? QPalette::ButtonText : QPalette::Mid));
    const auto arrow = [&](const QRect& r, bool towardsStart) {
        if (r.isEmpty())
            return;
        const QPointF c = QRectF(r).center();
        // On a 16 by 16 button s is 4, which gives a triangle 8 wide and 4 deep around the centre.
        const double s = std::min(r.width(), r.height()) / 4.0;
        QPolygonF tri;
        if (orientation() == Qt::Vertical)
            tri = towardsStart
                      ? QPolygonF(
                            {{c.x() - s, c.y() + s / 2}, {c.x() + s, c.y() + s / 2}, {c.x(), c.y() - s / 2}})
                      : QPolygonF(
                            {{c.x() - s, c.y() - s / 2}, {c.x() + s, c.y() - s / 2}, {c.x(), c.y() + s / 2}});
        else
            tri = towardsStart
                      ? QPolygonF(
                            {{c.x() + s / 2, c.y() - s}, {c.x() + s / 2, c.y() + s}, {c.x() - s / 2, c.y()}})
                      : QPolygonF(
                            {{c.x() - s / 2, c.y() - s}, {c.x() - s / 2, c.y() + s}, {c.x() + s / 2, c.y()}});
        p.drawPolygon(tri);
    };
    arrow(part(QStyle::SC_ScrollBarSubLine), true);
    arrow(part(QStyle::SC_ScrollBarAddLine), false);
}

} // namespace ambrel

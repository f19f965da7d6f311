/*
 * Paints two small icons in code, at whatever pixel density the caller asks for. Both start from
 * the same transparent canvas, whose device pixel ratio lets the drawing use fixed logical
 * coordinates.
 */
#include "ui/common/Pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace ambrel {

namespace {

// Allocates device pixels but is drawn on in logical ones: 26 x 26 at 1.5 gives 39 x 39 pixels.
// The fill is needed because a new pixmap's contents are undefined.
QPixmap canvas(int w, int h, qreal dpr)
{
    QPixmap pm(QSize(qRound(w * dpr), qRound(h * dpr)));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    return pm;
}

} // namespace

QPixmap settingsPicture(qreal dpr)
{
    QPixmap pm = canvas(26, 26, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(13, 13);
    QPainterPath cog;
    constexpr int Teeth = 8;
    for (int i = 0; i < Teeth * 2; ++i) {
        // Alternating outer and inner radius, two corners per step, make the teeth.
        const double r = i % 2 == 0 ? 12.0 : 9.0;
        for (double edge : {-0.5, 0.5}) {
            // Step i spans the angles i to i + 1 in units of 22.5 degrees: step 0 runs from 0 to
            // 22.5 at radius 12, step 1 from 22.5 to 45 at radius 9. The shared angle makes the
            // tooth's side point at the centre.
            const double a = (i + 0.5 + edge) * M_PI / Teeth;
            const QPointF pt = c + QPointF(r * std::cos(a), r * std::sin(a));
            if (cog.elementCount() == 0)
                cog.moveTo(pt);
            else
                cog.lineTo(pt);
        }
    }
    cog.closeSubpath();
    cog.addEllipse(c, 4, 4);
    // The circle lies inside the outline and is crossed twice, so it stays open as the axle hole.
    cog.setFillRule(Qt::OddEvenFill);
    p.setPen(QPen(QColor(60, 60, 70), 1));
    p.setBrush(QColor(140, 145, 160));
    p.drawPath(cog);
    return pm;
}

QPixmap logPicture(qreal dpr)
{
    QPixmap pm = canvas(23, 26, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // A sheet with a folded corner and ruled lines.
    QPainterPath sheet;
    sheet.moveTo(2.5, 1.5);
    sheet.lineTo(15.5, 1.5);
    sheet.lineTo(20.5, 6.5);
    sheet.lineTo(20.5, 24.5);
    sheet.lineTo(2.5, 24.5);
    sheet.closeSubpath();
    p.setPen(QPen(QColor(60, 60, 70), 1));
    p.setBrush(Qt::white);
    p.drawPath(sheet);
    p.drawLine(QPointF(15.5, 1.5), QPointF(15.5, 6.5));
    p.drawLine(QPointF(15.5, 6.5), QPointF(20.5, 6.5));
    p.setPen(QPen(QColor(40, 90, 200), 1.5));
    // Gives four lines, at 10.5, 14, 17.5 and 21; the next, 24.5, would fall on the sheet's lower
    // edge.
    for (double y = 10.5; y < 23; y += 3.5)
        p.drawLine(QPointF(5.5, y), QPointF(17.5, y));
    return pm;
}

} // namespace ambrel

#pragma once

#include <QBuffer>
#include <QFontMetrics>
#include <QPainter>
#include <QPdfWriter>
#include <QString>

namespace ambrel {

// The pages of a report as a controlled record has them: each page ends with
// a line naming the document and "page x of y", so that a page that comes
// apart from the others still says what it belongs to.
class PdfPages {
public:
    // `total`: the report's pages (0: not known yet, a first drawing that counts them).
    PdfPages(QPdfWriter& pdf, QPainter& painter, const QRect& area, QString documentId, int total)
        : m_pdf(pdf), m_painter(painter), m_area(area), m_id(std::move(documentId)), m_total(total)
    {
    }

    // The page ends: its footer, then a new page.
    void newPage()
    {
        footer();
        m_pdf.newPage();
        ++m_page;
    }
    // The report ends: the last page's footer. Returns the pages it has.
    int end()
    {
        footer();
        return m_page;
    }

private:
    void footer()
    {
        const QFont was = m_painter.font();
        const QPen pen = m_painter.pen();
        QFont small = was;
        small.setPointSizeF(7);
        m_painter.setFont(small);
        m_painter.setPen(Qt::black);
        const QFontMetrics fm(small, &m_pdf);
        const QRect line(m_area.left(), m_area.bottom() + fm.height() * 2 - fm.ascent(), m_area.width(),
                         fm.height());
        m_painter.drawText(line, Qt::AlignLeft, m_id);
        m_painter.drawText(line, Qt::AlignRight,
                           m_total > 0 ? QStringLiteral("page %1 of %2").arg(m_page).arg(m_total)
                                       : QStringLiteral("page %1").arg(m_page));
        m_painter.setFont(was);
        m_painter.setPen(pen);
    }

    QPdfWriter& m_pdf;
    QPainter& m_painter;
    QRect m_area;
    QString m_id;
    int m_total;
    int m_page = 1;
};

// A report drawn twice: once to count its pages, then into `device` with the
// count on every page. `draw(device, total)` returns the pages it drew.
template <class Draw>
void writePagedPdf(QIODevice& device, Draw draw)
{
    QBuffer scratch;
    scratch.open(QIODevice::WriteOnly);
    const int total = draw(static_cast<QIODevice&>(scratch), 0);
    draw(device, total);
}

} // namespace ambrel

#pragma once

#include "fill/FillBook.h"

#include <QWidget>

namespace ambrel {

// Bars of the fills' deviations from their targets, with the tolerance band
// shaded, in the chart's manner: white ground, thin grid, whole-number labels.
class FillHistogram : public QWidget {
    Q_OBJECT
public:
    explicit FillHistogram(const FillBook* book, QWidget* parent = nullptr);
    void setBook(const FillBook* book)
    {
        m_book = book;
        update();
    }

    // The bars as last drawn, for tests.
    const Histogram& shown() const { return m_shown; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const FillBook* m_book;
    Histogram m_shown;
};

} // namespace ambrel

#pragma once

#include <QScrollBar>

namespace ambrel {

// A scroll bar drawn with solid fills only. The log's scroll bar changes with
// every batch of rows; the platform style draws its tall groove and handle
// with gradients and outlines, each split into pieces for helper threads to
// fill, which costs more in thread wake-ups than the drawing itself.
class PlainScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit PlainScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace ambrel

#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace ambrel {

// Caps how often a window repaints. Frames can arrive faster than anyone can
// read a display, and every repaint of a busy window costs milliseconds: the
// limiter lets at most one repaint through per interval and holds the rest
// back until the interval is over, when one repaint shows everything at once.
class RepaintLimiter : public QObject {
    Q_OBJECT
public:
    RepaintLimiter(QWidget* window, int intervalMs);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    int m_intervalMs;
    QElapsedTimer m_lastRepaint;
    QTimer m_deferred;
};

} // namespace ambrel

/*
 * Lets a window's update request through and starts the clock, then swallows those that follow
 * within the interval and posts one low-priority request when it ends.
 */
#include "ui/graph/RepaintLimiter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace ambrel {

RepaintLimiter::RepaintLimiter(QWidget* window, int intervalMs)
    : QObject(window), m_window(window), m_intervalMs(intervalMs)
{
    m_deferred.setSingleShot(true);
    connect(&m_deferred, &QTimer::timeout, this, [this] {
        QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    window->installEventFilter(this);
}

bool RepaintLimiter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window || event->type() != QEvent::UpdateRequest)
        return false;
    if (m_lastRepaint.isValid() && m_lastRepaint.elapsed() < m_intervalMs) {
        // With an interval of 100 and 30 elapsed, the timer runs 70; further requests don't
        // restart it.
        if (!m_deferred.isActive())
            m_deferred.start(int(m_intervalMs - m_lastRepaint.elapsed()));
        return true; // shown with the deferred repaint
    }
    m_lastRepaint.start();
    return false;
}

} // namespace ambrel

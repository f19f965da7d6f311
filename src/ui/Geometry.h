#pragma once

#include <QGuiApplication>
#include <QScreen>
#include <QSize>
#include <QWidget>
#include <algorithm>

namespace ambrel {

// The largest window size the screens can show. Sizes read from the settings
// file are held to it: a hand-edited 40000 x 40000 would otherwise ask for
// gigabytes of back buffer.
inline QSize screenRoom()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return screen->availableVirtualGeometry().size();
}

// A stored extent held to the screen, then to the window's own minimum.
inline int storedExtent(int stored, int screen, int minimum)
{
    return std::max(std::min(stored, screen), minimum);
}

// A stored position held to the screens, so that a window of this size opens
// where it can be seen: a hand-edited Left=3000 on a narrower screen, or a
// screen that is gone, would otherwise open it out of reach.
inline QPoint storedPosition(QPoint stored, QSize size)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return stored;
    const QRect room = screen->availableVirtualGeometry();
    return {std::max(room.left(), std::min(stored.x(), room.right() + 1 - size.width())),
            std::max(room.top(), std::min(stored.y(), room.bottom() + 1 - size.height()))};
}

} // namespace ambrel

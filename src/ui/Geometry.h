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
inline int storedExtent(int stored, int screen, int minimum) { return std::max(std::min(stored, screen), minimum); }

} // namespace ambrel

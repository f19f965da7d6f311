#pragma once

#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QSize>
#include <QWidget>
#include <algorithm>

namespace ambrel {

// What a window manager's frame adds around a window's client area: a title
// bar above, a border on the other sides. Sizes here are client sizes, and a
// window as tall as the work area would have its status bar pushed off the
// screen by its own title bar. The frame is not known before a window is
// first shown, so a common title bar's height stands in for it.
inline QMargins frameAllowance() { return {4, 30, 4, 4}; }

// The largest client size the screens' work area (without panels and task
// bars) can show, frame included. Sizes read from the settings file, and
// the first-start sizes, are held to it: a hand-edited 40000 x 40000 would
// otherwise ask for gigabytes of back buffer, and an 800 x 600 window on a
// 1366 x 768 screen at 150 % would run past its bottom.
inline QSize screenRoom()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QMargins f = frameAllowance();
    return screen->availableVirtualGeometry().size().shrunkBy(f);
}

// A stored extent held to the screen, then to the window's own minimum.
inline int storedExtent(int stored, int screen, int minimum)
{
    return std::max(std::min(stored, screen), minimum);
}

// A stored position (of the frame's top left, as Qt places windows) held to
// the screens, so that a window of this client size opens whole where it can
// be seen: a hand-edited Left=3000 on a narrower screen, or a screen that is
// gone, would otherwise open it out of reach.
inline QPoint storedPosition(QPoint stored, QSize size)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return stored;
    const QRect room = screen->availableVirtualGeometry();
    const QSize framed = size.grownBy(frameAllowance());
    return {std::max(room.left(), std::min(stored.x(), room.right() + 1 - framed.width())),
            std::max(room.top(), std::min(stored.y(), room.bottom() + 1 - framed.height()))};
}

// Where a window of this client size opens by another one (its frame's
// geometry `by`): beside it, right or left, where the screen has room;
// otherwise over its upper part, no lower than `keepFrom` (a global y: what
// of the other window stays in sight below it, its buttons and status bar).
// Returns the client geometry.
inline QRect besideWindow(const QRect& by, QSize size, int keepFrom)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect room =
        screen ? screen->availableVirtualGeometry() : QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QMargins f = frameAllowance();
    const QSize framed = size.grownBy(f);
    const int top = std::max(room.top(), std::min(by.top(), room.bottom() + 1 - framed.height()));
    if (by.right() + framed.width() <= room.right())
        return {QPoint(by.right() + 1 + f.left(), top + f.top()), size};
    if (by.left() - framed.width() >= room.left())
        return {QPoint(by.left() - framed.width() + f.left(), top + f.top()), size};
    const int height = std::max(120, std::min(size.height(), keepFrom - by.top() - f.top() - f.bottom()));
    return {QPoint(by.left() + f.left(), by.top() + f.top()), QSize(size.width(), height)};
}

} // namespace ambrel

// What the benchmarks of real viewer processes need of the X display in
// DISPLAY beyond a plain connection: finding a viewer's window by its size
// or its process, reading its pixels as they are on the X screen, and
// parking the pointer off every window.
#pragma once

#include "xconnection.h"

#include <QImage>
#include <QRect>
#include <QSize>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

class XScreen : public XConnection
{
public:
    XScreen()
    {
        // A close is then timed from its request on, not from the atoms' look-up.
        atom("WM_PROTOCOLS");
        atom("WM_DELETE_WINDOW");
    }

    // A mapped top-level window of exactly this size, or 0.
    xcb_window_t windowOfSize(QSize size) const
    {
        for (const xcb_window_t window : viewableTopLevels()) {
            if (geometry(window).size() == size)
                return window;
        }
        return 0;
    }

    // Waits up to timeoutMs for windowOfSize(size).
    xcb_window_t waitForWindow(QSize size, int timeoutMs) const
    {
        return waitFor([&] { return windowOfSize(size); }, timeoutMs);
    }

    // The largest mapped top-level window that names process `pid` as its
    // owner (_NET_WM_PID), or 0.
    xcb_window_t windowOfProcess(uint32_t pid) const
    {
        xcb_window_t found = 0;
        int foundArea = 0;
        for (const xcb_window_t window : viewableTopLevels()) {
            const QSize size = geometry(window).size();
            if (processOf(window) == pid && size.width() * size.height() > foundArea) {
                found = window;
                foundArea = size.width() * size.height();
            }
        }
        return found;
    }

    // Waits up to timeoutMs for windowOfProcess(pid).
    xcb_window_t waitForWindowOfProcess(uint32_t pid, int timeoutMs) const
    {
        return waitFor([&] { return windowOfProcess(pid); }, timeoutMs);
    }

    // Moves the window to the screen's top left corner: only what is on the
    // screen can be read back.
    void moveToOrigin(xcb_window_t window) const { moveWindow(window, QPoint(0, 0)); }

    // The pixel at `point` of the window as it is on the screen (0xRRGGBB),
    // or nothing when it cannot be read (the window is gone).
    std::optional<QRgb> pixel(xcb_window_t window, QPoint point) const
    {
        const QImage picture = image(window, QRect(point, QSize(1, 1)));
        if (picture.isNull())
            return std::nullopt;
        return picture.pixel(0, 0) & 0xffffff;
    }

    // Moves the pointer to the screen's bottom right corner, off any viewer
    // window, so that the next move onto a window enters it.
    void parkPointer() const
    {
        const QSize size = screenSize();
        warpPointer(root(), QPoint(size.width() - 1, size.height() - 1));
    }

private:
    // What find() returns once it is a window, within timeoutMs, or 0.
    template <typename Find>
    static xcb_window_t waitFor(Find find, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        xcb_window_t window = 0;
        while (!(window = find()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return window;
    }

    uint32_t processOf(xcb_window_t window) const
    {
        const std::optional<QByteArray> pid = property(window, "_NET_WM_PID");
        uint32_t value = 0;
        if (pid && pid->size() == sizeof value)
            std::memcpy(&value, pid->constData(), sizeof value);
        return value;
    }
};

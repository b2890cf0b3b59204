// Waiting for a real viewer's window on the X screen of XScreen: until a
// pixel shows a colour, until a started viewer's window shows its server's
// picture, until a closed viewer has exited.
#pragma once

#include "viewerprocess.h"
#include "xscreen.h"

#include <chrono>

#include <unistd.h>

namespace onscreen {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline bool waitForPixel(XScreen &screen, xcb_window_t window, QPoint point, QRgb colour,
                         int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    while (msSince(start) < timeoutMs) {
        if (screen.pixel(window, point) == (colour & 0xffffff))
            return true;
        usleep(100);
    }
    return false;
}

// A started viewer's window once it shows `colour` at `probe`, or 0.
inline xcb_window_t showingWindow(XScreen &screen, QSize size, QPoint probe, QRgb colour,
                                  int timeoutMs)
{
    const xcb_window_t window = screen.waitForWindow(size, timeoutMs);
    if (!window)
        return 0;
    screen.moveToOrigin(window);
    return waitForPixel(screen, window, probe, colour, timeoutMs) ? window : 0;
}

// Milliseconds until the closed viewer has exited, or a negative value.
inline double closeToExitMs(XScreen &screen, xcb_window_t window, ViewerProcess &process,
                            int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    screen.askToClose(window);
    if (!process.waitForExit(timeoutMs))
        return -1;
    return msSince(start);
}

} // namespace onscreen

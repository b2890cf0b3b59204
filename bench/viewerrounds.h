// What the rounds of bench_viewers share: starting a viewer until its window
// shows the server's picture, a click into it, and closing it.
#pragma once

#include "onscreen.h"
#include "pointerlag.h"
#include "stats.h"
#include "testserver.h"
#include "viewers.h"
#include "xscreen.h"

#include <QProcess>

#include <chrono>
#include <optional>
#include <vector>

#include <unistd.h>

namespace viewerrounds {

using Clock = std::chrono::steady_clock;

const int StartTimeoutMs = 30000;
const QPoint MoveOrigin(300, 300);

using onscreen::msSince;
using onscreen::waitForPixel;

inline xcb_window_t showingWindow(XScreen &screen, QSize size, QPoint probe, QRgb colour)
{
    return onscreen::showingWindow(screen, size, probe, colour, StartTimeoutMs);
}

inline double closeToExitMs(XScreen &screen, xcb_window_t window, ViewerProcess &process)
{
    return onscreen::closeToExitMs(screen, window, process, StartTimeoutMs);
}

// Without a window manager TigerVNC's viewer sends no pointer moves until it
// has seen a button press in its window. Every viewer gets the same click (a
// real one, through the X server's test extension) at `point` of its window
// before it is measured, again until the server has it (a viewer whose
// window shows before it has connected misses the first). The server's
// position of the click, or nothing.
inline std::optional<QPoint> clickInto(XScreen &screen, xcb_window_t window, TestServer &server,
                                       QPoint point)
{
    for (int attempt = 0; attempt < 30; ++attempt) {
        server.clearEvents();
        screen.parkPointer();
        screen.warpPointer(window, point);
        if (QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")}) != 0)
            return std::nullopt;
        if (server.waitForPointerEvents(2, 1000)) {
            const TestServer::PointerEvent last = server.pointerEvents().back();
            return QPoint(last.x, last.y);
        }
    }
    return std::nullopt;
}

struct PointerResults {
    std::vector<double> lagMs;
    int moves = 0;
    int positionsArrived = 0;
};

// Moves the pointer over the window `count` times, every intervalMs, each
// move to a position of its own from `origin` on (in the server's
// coordinates; `offset` is where the window shows the server's origin).
inline void movePointerEvery(XScreen &screen, xcb_window_t window, TestServer &server, QPoint origin,
                             QPoint offset, int count, int intervalMs, PointerResults &results)
{
    PointerLag lag(server, origin);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        screen.warpPointer(window, lag.nextMove() - offset);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(intervalMs * (i + 1)));
    }
    lag.waitForLastMove(5000);
    const std::vector<double> lags = lag.lagsMs();
    results.lagMs.insert(results.lagMs.end(), lags.begin(), lags.end());
    results.moves += lag.sent();
    results.positionsArrived += lag.positionsArrived();
}

inline void printPointerResults(const QString &name, const PointerResults &results)
{
    printSpread(qPrintable(QStringLiteral("  %1 pointer lag").arg(name)), spreadOf(results.lagMs), "ms");
    std::printf("  %s positions that arrived: %d of %d\n", qPrintable(name), results.positionsArrived,
                results.moves);
}

// The two loopback sections of bench_viewers (bench_viewers_loopback.cpp).
bool benchTextScroll(XScreen &screen, const std::vector<Viewer> &viewers, int roundCount);
bool benchLoopbackPointer(XScreen &screen, const std::vector<Viewer> &viewers, int roundCount);

} // namespace viewerrounds

// This viewer's executable side by side with TigerVNC's, each a real process
// on the X display in DISPLAY against the same test server, in interleaved
// rounds (each round starts with the other viewer):
// - change to screen: a 64x64 change on the server's still screen (1920x1080,
//   and 3840x2160 when the X screen is that large) until it is on the X screen
//   (read back with GetImage); on fast loopback, with no update delay;
// - text scrolling and pointer moves on loopback (bench_viewers_loopback.cpp;
//   the pointer also with gtk-vnc's gvncviewer when it is installed);
// - over slow links (needs root; see slowlink.h), while full-screen noise pictures stream (a new one every
//   second): the lag of pointer moves made every 20 ms (until the server has
//   that position or a later one) and the time from a close request
//   (WM_DELETE_WINDOW) until the process has exited.
//
// Usage: [XVFB_SCREEN=3840x2400x24] scripts/xvfb-run.sh bench_viewers [--loopback]
//        [rounds] [viewer executable ...]
//        (default 5 rounds of this build's viewer, or of the executables of
//        this viewer given, and TigerVNC's: apt-get install tigervnc-viewer
//        gvncviewer; --loopback leaves the slow links out)
#include "picturestream.h"
#include "pointerlag.h"
#include "quarters.h"
#include "slowlink.h"
#include "stats.h"
#include "testserver.h"
#include "viewers.h"
#include "viewerrounds.h"
#include "xscreen.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstring>
#include <map>

#include <unistd.h>

namespace {

using namespace viewerrounds;

const int ChangeTimeoutMs = 10000;
const int ChangesPerRound = 20;
const QRect ChangedArea(64, 64, 64, 64);
const int MovesPerRound = 100;
const int MoveIntervalMs = 20;
const QSize SlowLinkScreen(1920, 1080);
const QRgb Grey = qRgb(40, 40, 40);

// One viewer's run of changes; false when it did not start or show them.
bool timeChanges(XScreen &screen, TestServer &server, const Viewer &viewer, int round,
                 std::vector<double> &millis)
{
    const std::unique_ptr<ViewerProcess> process = viewer.start(server.port());
    const QPoint probe = ChangedArea.center();
    const xcb_window_t window =
        process ? showingWindow(screen, server.size(), probe, server.image().pixel(probe)) : 0;
    // A viewer that shows the first picture as it arrives shows the probe
    // before the rest: the screen is still once its last corner is there.
    const QPoint lastCorner(server.size().width() - 1, server.size().height() - 1);
    if (!window
        || !waitForPixel(screen, window, lastCorner, server.image().pixel(lastCorner), ChangeTimeoutMs))
        return false;
    for (int i = 0; i < ChangesPerRound; ++i) {
        const QRgb colour = qRgb((round * 50 + i * 37) % 200 + 30, 255 - i * 7, 99);
        const Clock::time_point start = Clock::now();
        server.fillRect(ChangedArea, colour);
        if (!waitForPixel(screen, window, probe, colour, ChangeTimeoutMs))
            return false;
        millis.push_back(msSince(start));
        sleepMs(20); // let the viewer finish what it does after the paint
    }
    return closeToExitMs(screen, window, *process) >= 0;
}

bool benchChangeToScreen(XScreen &screen, const std::vector<Viewer> &viewers, QSize size, int rounds)
{
    TestServer server(size.width(), size.height());
    server.setUpdateDelay(0);
    server.setImage(quarters(size));
    if (!server.start())
        return false;
    std::map<QString, std::vector<double>> millis;
    for (int round = 0; round < rounds; ++round) {
        for (const Viewer &viewer : inRoundOrder(viewers, round)) {
            if (!timeChanges(screen, server, viewer, round, millis[viewer.name])) {
                std::fprintf(stderr, "bench_viewers: %s did not show a change\n",
                             qPrintable(viewer.name));
                return false;
            }
        }
    }
    std::printf("64x64 change on a still %dx%d screen until it is on the X screen (load %s):\n",
                size.width(), size.height(), qPrintable(loadAverage()));
    for (const Viewer &viewer : viewers)
        printSpread(qPrintable(QStringLiteral("  ") + viewer.name), spreadOf(millis[viewer.name]), "ms");
    return true;
}

struct SlowLinkResults : PointerResults {
    std::vector<double> closeMs;
};

bool clickInto(XScreen &screen, xcb_window_t window, TestServer &server)
{
    return viewerrounds::clickInto(screen, window, server, MoveOrigin - QPoint(10, 10)).has_value();
}

// One viewer's round over the slow link; false when it did not start or end.
bool slowLinkRound(XScreen &screen, TestServer &server, int port, PictureStream &stream,
                   const Viewer &viewer, SlowLinkResults &results)
{
    server.fill(Grey);
    const std::unique_ptr<ViewerProcess> process = viewer.start(port);
    const xcb_window_t window =
        process ? showingWindow(screen, server.size(), MoveOrigin, Grey) : 0;
    if (!window || !clickInto(screen, window, server))
        return false;
    stream.start();
    sleepMs(500); // a picture is on its way
    // Moves every 20 ms while pictures stream.
    movePointerEvery(screen, window, server, MoveOrigin, QPoint(), MovesPerRound, MoveIntervalMs, results);
    const double closeMs = closeToExitMs(screen, window, *process);
    stream.stop();
    results.closeMs.push_back(closeMs);
    return closeMs >= 0;
}

void printSlowLink(const LinkSpec &link, const std::vector<Viewer> &viewers,
                   std::map<QString, SlowLinkResults> &results)
{
    std::printf("%s, a new 1920x1080 noise picture every second (load %s):\n",
                qPrintable(link.describe()), qPrintable(loadAverage()));
    for (const Viewer &viewer : viewers) {
        const SlowLinkResults &r = results[viewer.name];
        printPointerResults(viewer.name, r);
        printSpread(qPrintable(QStringLiteral("  %1 close request to exit").arg(viewer.name)),
                    spreadOf(r.closeMs), "ms");
    }
}

// Adds each viewer's close-to-exit times to closeMs, to be summed up over
// all links.
bool benchSlowLink(XScreen &screen, const std::vector<Viewer> &viewers, const LinkSpec &link,
                   int rounds, std::map<QString, std::vector<double>> &closeMs)
{
    TestServer server(SlowLinkScreen.width(), SlowLinkScreen.height());
    if (!server.start())
        return false;
    SlowPath path(server.port(), link);
    if (!path.isActive()) {
        std::fprintf(stderr, "bench_viewers: %s\n", qPrintable(path.error()));
        return false;
    }
    PictureStream stream(server, 1000);
    std::map<QString, SlowLinkResults> results;
    for (int round = 0; round < rounds; ++round) {
        for (const Viewer &viewer : inRoundOrder(viewers, round)) {
            if (!slowLinkRound(screen, server, path.port(), stream, viewer, results[viewer.name])) {
                std::fprintf(stderr, "bench_viewers: %s did not start or end over the slow link\n",
                             qPrintable(viewer.name));
                return false;
            }
        }
    }
    printSlowLink(link, viewers, results);
    for (const Viewer &viewer : viewers) {
        const std::vector<double> &times = results[viewer.name].closeMs;
        closeMs[viewer.name].insert(closeMs[viewer.name].end(), times.begin(), times.end());
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool loopbackOnly = argc > 1 && std::strcmp(argv[1], "--loopback") == 0;
    if (loopbackOnly) { // the rest of the command line as if it were not there
        --argc;
        ++argv;
    }
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    XScreen screen;
    if (!screen.isValid()) {
        std::fprintf(stderr, "bench_viewers: no X display (run it under scripts/xvfb-run.sh)\n");
        return 1;
    }
    const std::vector<Viewer> viewers = viewersFromArguments(argc, argv, 2);
    const QSize screenSize = screen.screenSize();
    for (const QSize size : {QSize(1920, 1080), QSize(3840, 2160)}) {
        if (screenSize.width() < size.width() || screenSize.height() < size.height()) {
            std::printf("%dx%d skipped: the X screen is smaller (XVFB_SCREEN=3840x2400x24)\n",
                        size.width(), size.height());
            continue;
        }
        if (!benchChangeToScreen(screen, viewers, size, rounds))
            return 1;
    }
    if (!benchTextScroll(screen, viewers, rounds)
        || !benchLoopbackPointer(screen, withGtkVnc(viewers), rounds))
        return 1;
    if (loopbackOnly)
        return 0;
    if (geteuid() != 0) {
        std::printf("slow links skipped: they need root (a rate-limited loopback)\n");
        return 0;
    }
    std::map<QString, std::vector<double>> closeMs;
    for (const LinkSpec &link : benchLinks()) {
        if (!benchSlowLink(screen, viewers, link, rounds, closeMs))
            return 1;
    }
    std::printf("Close request to exit over all these links (load %s):\n", qPrintable(loadAverage()));
    for (const Viewer &viewer : viewers)
        printSpread(qPrintable(QStringLiteral("  ") + viewer.name), spreadOf(closeMs[viewer.name]), "ms");
    return 0;
}

// The loopback sections of bench_viewers, in interleaved rounds like the rest:
// - text scrolling: a terminal's text scrolls a line per update (many small
//   rectangles each, see textscroll.h) as fast as each viewer takes the
//   updates, its frames a second and its CPU time (all threads) per frame,
//   then at 25 updates a second, the same work for each, its CPU per frame;
// - pointer moves every 10 ms until the server has them, with gtk-vnc's
//   gvncviewer as a third viewer when it is installed.
#include "stats.h"
#include "textscroll.h"
#include "viewerrounds.h"

#include <QFile>

#include <map>

namespace viewerrounds {

namespace {

const QSize TextScreen(1920, 1080);
const int TextColumns = 120; // a terminal of 960x800 pixels
const int TextRows = 50;
const int ScrollWarmUpMs = 1000;
const int ScrollMeasureMs = 4000;
const int PacedIntervalMs = 40; // 25 updates a second
const QSize PointerScreen(1280, 720);
const int PointerMovesPerRound = 100;
const int PointerIntervalMs = 10;
const QRgb Grey = qRgb(40, 40, 40);

// CPU time of all the process's threads so far, in milliseconds, or -1.
double cpuMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which may hold spaces: state is the 3rd
    // field, utime and stime the 14th and 15th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

struct ScrollResults {
    std::vector<double> framesPerSecond;
    std::vector<double> cpuMsPerFrame;
    std::vector<double> pacedCpuMsPerFrame;
};

struct Scrolled {
    double framesPerSecond;
    double cpuMsPerFrame;
};

// Scrolls for a while at the given pace, measuring after a warm-up.
std::optional<Scrolled> scrollFor(TestServer &server, TextScroll &scroll, qint64 pid, int intervalMs)
{
    scroll.start(intervalMs);
    sleepMs(ScrollWarmUpMs);
    const double cpuBefore = cpuMs(pid);
    const int framesBefore = server.updatesSent();
    const Clock::time_point start = Clock::now();
    sleepMs(ScrollMeasureMs);
    const double cpu = cpuMs(pid) - cpuBefore;
    const int frames = server.updatesSent() - framesBefore;
    const double seconds = msSince(start) / 1000.0;
    scroll.stop();
    if (frames <= 0 || cpuBefore < 0)
        return std::nullopt;
    return Scrolled{frames / seconds, cpu / frames};
}

// One viewer's round of scrolling, at its own pace and then at a fixed one;
// false when it did not start or end.
bool scrollRound(XScreen &screen, TestServer &server, TextScroll &scroll, const Viewer &viewer,
                 ScrollResults &results)
{
    // TigerVNC's viewer would change its encodings as it measures the link,
    // and libvncserver can break an update that it is sending meanwhile
    // ("Rect too big"): its choice is fixed here.
    const std::unique_ptr<ViewerProcess> process =
        viewer.start(server.port(), {QStringLiteral("-AutoSelect=0")});
    // Glyphs never reach the last pixel of a cell: this one is background.
    const QPoint probe(TextScreen.width() - 1, TextScreen.height() - 1);
    const xcb_window_t window =
        process ? showingWindow(screen, server.size(), probe, server.image().pixel(probe)) : 0;
    if (!window)
        return false;
    const std::optional<Scrolled> ownPace = scrollFor(server, scroll, process->processId(), 0);
    const std::optional<Scrolled> paced =
        scrollFor(server, scroll, process->processId(), PacedIntervalMs);
    if (!ownPace || !paced)
        return false;
    results.framesPerSecond.push_back(ownPace->framesPerSecond);
    results.cpuMsPerFrame.push_back(ownPace->cpuMsPerFrame);
    results.pacedCpuMsPerFrame.push_back(paced->cpuMsPerFrame);
    return closeToExitMs(screen, window, *process) >= 0;
}

// One viewer's window at the top left of the screen, once it is there.
xcb_window_t placedWindow(XScreen &screen, const TestServer &server, const Viewer &viewer,
                          const ViewerProcess &process)
{
    if (viewer.kind != Viewer::GtkVnc)
        return showingWindow(screen, server.size(), MoveOrigin, Grey);
    const xcb_window_t window = screen.waitForWindowOfProcess(uint32_t(process.processId()), StartTimeoutMs);
    if (window)
        screen.moveToOrigin(window);
    return window;
}

// One viewer's round of moves; false when it did not start or end. The click
// before the moves tells where the viewer shows the server's pixels in its
// window (gvncviewer: below its menu).
bool pointerRound(XScreen &screen, TestServer &server, const Viewer &viewer, PointerResults &results)
{
    const std::unique_ptr<ViewerProcess> process = viewer.start(server.port());
    const xcb_window_t window = process ? placedWindow(screen, server, viewer, *process) : 0;
    const QPoint clickPoint = MoveOrigin - QPoint(10, 10);
    const std::optional<QPoint> clicked = window ? clickInto(screen, window, server, clickPoint) : std::nullopt;
    if (!clicked)
        return false;
    const QPoint offset = *clicked - clickPoint; // window to server coordinates
    movePointerEvery(screen, window, server, MoveOrigin + offset, offset, PointerMovesPerRound,
                     PointerIntervalMs, results);
    return closeToExitMs(screen, window, *process) >= 0;
}

} // namespace

bool benchTextScroll(XScreen &screen, const std::vector<Viewer> &viewers, int roundCount)
{
    TestServer server(TextScreen.width(), TextScreen.height());
    server.setUpdateDelay(0);
    TextScroll scroll(server, TextColumns, TextRows);
    server.setImage(scroll.image());
    if (!server.start())
        return false;
    std::map<QString, ScrollResults> results;
    for (int round = 0; round < roundCount; ++round) {
        for (const Viewer &viewer : inRoundOrder(viewers, round)) {
            if (!scrollRound(screen, server, scroll, viewer, results[viewer.name])) {
                std::fprintf(stderr, "bench_viewers: %s did not scroll\n", qPrintable(viewer.name));
                return false;
            }
        }
    }
    std::printf("Text of %dx%d cells scrolling a line per update on a %dx%d screen, %d s a round "
                "(load %s):\n",
                TextColumns, TextRows, TextScreen.width(), TextScreen.height(),
                ScrollMeasureMs / 1000, qPrintable(loadAverage()));
    for (const Viewer &viewer : viewers) {
        const ScrollResults &r = results[viewer.name];
        printSpread(qPrintable(QStringLiteral("  %1 frames/s").arg(viewer.name)),
                    spreadOf(r.framesPerSecond), "/s");
        printSpread(qPrintable(QStringLiteral("  %1 CPU per frame").arg(viewer.name)),
                    spreadOf(r.cpuMsPerFrame), "ms");
        printSpread(qPrintable(QStringLiteral("  %1 CPU per frame at 25/s").arg(viewer.name)),
                    spreadOf(r.pacedCpuMsPerFrame), "ms");
    }
    return true;
}

bool benchLoopbackPointer(XScreen &screen, const std::vector<Viewer> &viewers, int roundCount)
{
    TestServer server(PointerScreen.width(), PointerScreen.height());
    server.setUpdateDelay(0);
    server.fill(Grey);
    if (!server.start())
        return false;
    std::map<QString, PointerResults> results;
    for (int round = 0; round < roundCount; ++round) {
        for (const Viewer &viewer : inRoundOrder(viewers, round)) {
            if (!pointerRound(screen, server, viewer, results[viewer.name])) {
                std::fprintf(stderr, "bench_viewers: %s did not take the pointer\n",
                             qPrintable(viewer.name));
                return false;
            }
        }
    }
    std::printf("Pointer moved every %d ms on loopback until the server has it (load %s):\n",
                PointerIntervalMs, qPrintable(loadAverage()));
    for (const Viewer &viewer : viewers)
        printPointerResults(viewer.name, results[viewer.name]);
    return true;
}

} // namespace viewerrounds

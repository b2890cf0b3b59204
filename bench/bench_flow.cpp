// How fast pictures follow each other over a slow link: this viewer's
// executable (or the builds of it named, e.g. one that asks for each update
// at the end of the last) side by side with TigerVNC's, each a real process
// on the X display in DISPLAY, in interleaved rounds, against
// - TigerVNC's Xvnc, which offers continuous updates and fences, drawn on by
//   the benchmark as a program on the desktop would, and
// - the libvncserver test server, which offers neither,
// over a link of 50 ms round trip at 2 Mbit/s and one without a rate limit
// (needs root; see slowlink.h):
// - frames per second of a 64x64 area that gets a new colour every 4 ms, and
//   of a 100x100 area that gets a new picture of noise (24-bit, 40 KB
//   uncompressed, which lossless encodings hardly shrink) every 4 ms, counted
//   as the changes of a pixel of the viewer's window on the X screen over 3 s;
// - (Xvnc) the one-line scroll of a terminal of 30 lines: the lines move up
//   (a copy, which Xvnc sends as CopyRect) and a new line is drawn at the
//   bottom, at once or 20 ms later (a terminal that draws the line a frame
//   after the scroll: Xvnc, at 60 updates a second, then sends two updates);
//   from the scroll on the server until both ends, the line now at the top
//   and the new line at the bottom, are on the X screen.
//
// Usage: sudo scripts/xvfb-run.sh bench_flow [rounds] [viewer executable ...]
//        (default 3 rounds of this build's viewer, or of the executables of
//        this viewer given, and TigerVNC's: apt-get install tigervnc-viewer)
#include "onscreen.h"
#include "slowlink.h"
#include "stats.h"
#include "testserver.h"
#include "viewers.h"
#include "xcanvas.h"
#include "xscreen.h"
#include "xvncprocess.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <atomic>
#include <map>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
using onscreen::msSince;

const int StartTimeoutMs = 30000;
const int ShowTimeoutMs = 10000;
const QSize DesktopSize(800, 600);
const QRgb Grey = qRgb(60, 60, 60);
const QPoint ReadyProbe(700, 500);
const QRect SmallArea(0, 0, 64, 64);
const QRect NoiseArea(0, 0, 100, 100);
const int ChangeIntervalMs = 4;
const int CountingMs = 3000;
const int Scrolls = 10;
const int LineDrawnLaterMs = 20;

// A remote desktop the viewers look at, changed from the server's side.
class Desktop
{
public:
    virtual ~Desktop() = default;
    virtual QString name() const = 0;
    virtual int port() const = 0;
    virtual void fill(const std::vector<QRect> &rects, QRgb colour) = 0;
    // A picture at the top left corner.
    virtual void put(const QImage &picture) = 0;
    // Whether the server sends copies of an area as such (CopyRect): only
    // then does the terminal scroll.
    virtual bool followsCopies() const = 0;
    // Moves `area` up by `pixels`, as a copy.
    virtual void scrollUp(const QRect &area, int pixels) = 0;
    // Everything drawn so far is on the server's screen.
    virtual void sync() {}
};

class TestServerDesktop : public Desktop
{
public:
    bool start() { return m_server.start(); }
    QString name() const override { return QStringLiteral("libvncserver test server"); }
    int port() const override { return m_server.port(); }
    void fill(const std::vector<QRect> &rects, QRgb colour) override
    {
        for (const QRect &rect : rects)
            m_server.fillRect(rect, colour);
    }
    void put(const QImage &picture) override { m_server.setImage(picture); }
    bool followsCopies() const override { return false; }
    void scrollUp(const QRect &, int) override {}

private:
    TestServer m_server{DesktopSize.width(), DesktopSize.height()};
};

class XvncDesktop : public Desktop
{
public:
    // The pointer goes to the far corner: no cursor over the measured areas.
    bool start()
    {
        if (!m_xvnc.start())
            return false;
        m_canvas = std::make_unique<XCanvas>(m_xvnc.display());
        if (!m_canvas->isValid())
            return false;
        m_canvas->warpPointer(QPoint(DesktopSize.width() - 1, DesktopSize.height() - 1));
        return true;
    }
    QString errorString() const { return m_xvnc.errorString(); }
    QString name() const override { return QStringLiteral("TigerVNC's Xvnc"); }
    int port() const override { return m_xvnc.port(); }
    void fill(const std::vector<QRect> &rects, QRgb colour) override
    {
        m_canvas->fill(rects, colour);
    }
    void put(const QImage &picture) override { m_canvas->put(picture, QPoint(0, 0)); }
    bool followsCopies() const override { return true; }
    void scrollUp(const QRect &area, int pixels) override
    {
        m_canvas->copy(area.adjusted(0, pixels, 0, 0), area.topLeft());
    }
    void sync() override { m_canvas->sync(); }

private:
    XvncProcess m_xvnc{DesktopSize};
    std::unique_ptr<XCanvas> m_canvas;
};

// A terminal of 30 lines of 16 pixels. Each line has a colour band of its
// own at its left (where the probes look) and pseudo-text in white.
struct Terminal {
    static constexpr int LineHeight = 16;
    static constexpr int Lines = 30;
    static constexpr QRect Area{0, 96, 640, Lines * LineHeight};

    static QRgb colourOf(int line)
    {
        return qRgb((line * 53) % 200 + 40, (line * 97) % 200 + 40, (line * 31) % 200 + 40);
    }
    static QPoint probe(int row) { return QPoint(4, Area.top() + row * LineHeight + 8); }

    static void draw(Desktop &desktop, int line, int row)
    {
        const int y = Area.top() + row * LineHeight;
        desktop.fill({QRect(0, y, Area.width(), LineHeight)}, qRgb(20, 20, 20));
        desktop.fill({QRect(0, y, 12, LineHeight)}, colourOf(line));
        std::vector<QRect> glyphs;
        for (int column = 0; column < 76; ++column) {
            const int hash = (line * 7919 + column * 104729) % 97;
            if (hash % 6 != 0)
                glyphs.push_back(QRect(16 + column * 8, y + 3, 3 + hash % 5, 10));
        }
        desktop.fill(glyphs, qRgb(230, 230, 230));
    }
};

// Changes of the pixel at `probe` of the viewer's window per second while
// `change(n)` makes the n-th change every 4 ms on a thread of its own.
double framesPerSecond(XScreen &screen, xcb_window_t window, QPoint probe,
                       const std::function<void(int)> &change)
{
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        const Clock::time_point start = Clock::now();
        const std::chrono::milliseconds interval(ChangeIntervalMs);
        for (int n = 0; !stop; ++n) {
            change(n);
            std::this_thread::sleep_until(start + interval * (n + 1));
        }
    });
    sleepMs(500); // the flow has settled
    int frames = 0;
    std::optional<QRgb> last = screen.pixel(window, probe);
    const Clock::time_point start = Clock::now();
    while (msSince(start) < CountingMs) {
        const std::optional<QRgb> now = screen.pixel(window, probe);
        frames += now != last ? 1 : 0;
        last = now;
        usleep(200);
    }
    stop = true;
    changer.join();
    return frames * 1000.0 / CountingMs;
}

// Back to a grey screen once the viewer has caught up.
bool settle(XScreen &screen, xcb_window_t window, Desktop &desktop)
{
    desktop.fill({QRect(QPoint(0, 0), DesktopSize)}, Grey);
    return onscreen::waitForPixel(screen, window, SmallArea.center(), Grey, ShowTimeoutMs)
           && onscreen::waitForPixel(screen, window, NoiseArea.center(), Grey, ShowTimeoutMs);
}

struct Results {
    std::vector<double> smallFps;
    std::vector<double> noiseFps;
    std::vector<double> scrollMs;
    std::vector<double> scrollThenLineMs;
};

// Terminal scrolls, each timed until both ends are on the X screen; the new
// line is drawn `lineAfterMs` after the scroll.
bool timeScrolls(XScreen &screen, xcb_window_t window, Desktop &desktop, int lineAfterMs,
                 std::vector<double> &millis)
{
    for (int row = 0; row < Terminal::Lines; ++row)
        Terminal::draw(desktop, row, row);
    const int lastRow = Terminal::Lines - 1;
    if (!onscreen::waitForPixel(screen, window, Terminal::probe(lastRow),
                                Terminal::colourOf(lastRow), ShowTimeoutMs))
        return false;
    for (int scroll = 1; scroll <= Scrolls; ++scroll) {
        const int newLine = lastRow + scroll;
        const Clock::time_point start = Clock::now();
        desktop.scrollUp(Terminal::Area, Terminal::LineHeight);
        if (lineAfterMs > 0) {
            desktop.sync();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(lineAfterMs));
        }
        Terminal::draw(desktop, newLine, lastRow);
        desktop.sync();
        if (!onscreen::waitForPixel(screen, window, Terminal::probe(0), Terminal::colourOf(scroll),
                                    ShowTimeoutMs)
            || !onscreen::waitForPixel(screen, window, Terminal::probe(lastRow),
                                       Terminal::colourOf(newLine), ShowTimeoutMs))
            return false;
        millis.push_back(msSince(start));
        sleepMs(150);
    }
    return true;
}

// The noise pictures, made beforehand: every pixel of its own random colour.
const std::vector<QImage> &noisePictures()
{
    static std::vector<QImage> pictures;
    QRandomGenerator random(500);
    while (pictures.size() < 16) {
        QImage picture(NoiseArea.size(), QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y) {
            auto *row = reinterpret_cast<quint32 *>(picture.scanLine(y));
            random.fillRange(row, picture.width());
            for (int x = 0; x < picture.width(); ++x)
                row[x] |= 0xff000000u;
        }
        pictures.push_back(picture);
    }
    return pictures;
}

// One viewer against one desktop; false when it did not start, show or end.
bool measureViewer(XScreen &screen, Desktop &desktop, int port, const Viewer &viewer,
                   Results &results)
{
    desktop.fill({QRect(QPoint(0, 0), DesktopSize)}, Grey);
    desktop.sync();
    const std::unique_ptr<ViewerProcess> process = viewer.start(port);
    const xcb_window_t window =
        process ? onscreen::showingWindow(screen, DesktopSize, ReadyProbe, Grey, StartTimeoutMs)
                : 0;
    if (!window)
        return false;
    results.smallFps.push_back(framesPerSecond(screen, window, SmallArea.center(), [&](int n) {
        desktop.fill({SmallArea}, qRgb((n * 37) % 256, (n * 91) % 256, 0x80 | (n & 0x7f)));
    }));
    if (!settle(screen, window, desktop))
        return false;
    results.noiseFps.push_back(framesPerSecond(screen, window, NoiseArea.center(), [&](int n) {
        desktop.put(noisePictures()[size_t(n) % noisePictures().size()]);
    }));
    if (!settle(screen, window, desktop))
        return false;
    const bool scrolled =
        !desktop.followsCopies()
        || (timeScrolls(screen, window, desktop, 0, results.scrollMs)
            && timeScrolls(screen, window, desktop, LineDrawnLaterMs, results.scrollThenLineMs));
    return scrolled && onscreen::closeToExitMs(screen, window, *process, StartTimeoutMs) >= 0;
}

void printResults(const LinkSpec &link, const Desktop &desktop, const std::vector<Viewer> &viewers,
                  std::map<QString, Results> &results)
{
    std::printf("%s, %s (load %s):\n", qPrintable(link.describe()), qPrintable(desktop.name()),
                qPrintable(loadAverage()));
    for (const Viewer &viewer : viewers) {
        const Results &r = results[viewer.name];
        printSpread(qPrintable(QStringLiteral("  %1 64x64 colours, frames/s").arg(viewer.name)),
                    spreadOf(r.smallFps), "fps");
        printSpread(qPrintable(QStringLiteral("  %1 100x100 noise, frames/s").arg(viewer.name)),
                    spreadOf(r.noiseFps), "fps");
        if (r.scrollMs.empty())
            continue;
        printSpread(qPrintable(QStringLiteral("  %1 one-line scroll").arg(viewer.name)),
                    spreadOf(r.scrollMs), "ms");
        printSpread(qPrintable(QStringLiteral("  %1 scroll, line 20 ms later").arg(viewer.name)),
                    spreadOf(r.scrollThenLineMs), "ms");
    }
}

bool benchDesktop(XScreen &screen, Desktop &desktop, const std::vector<Viewer> &viewers,
                  const LinkSpec &link, int rounds)
{
    SlowPath path(desktop.port(), link);
    if (!path.isActive()) {
        std::fprintf(stderr, "bench_flow: %s\n", qPrintable(path.error()));
        return false;
    }
    std::map<QString, Results> results;
    for (int round = 0; round < rounds; ++round) {
        for (const Viewer &viewer : inRoundOrder(viewers, round)) {
            if (!measureViewer(screen, desktop, path.port(), viewer, results[viewer.name])) {
                std::fprintf(stderr, "bench_flow: %s did not start, show the pictures or end\n",
                             qPrintable(viewer.name));
                return false;
            }
        }
    }
    printResults(link, desktop, viewers, results);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    XScreen screen;
    if (!screen.isValid()) {
        std::fprintf(stderr, "bench_flow: no X display (run it under scripts/xvfb-run.sh)\n");
        return 1;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_flow: the slow links need root (a rate-limited loopback)\n");
        return 1;
    }
    const std::vector<Viewer> viewers = viewersFromArguments(argc, argv, 2);
    TestServerDesktop testServer;
    XvncDesktop xvnc;
    if (!testServer.start() || !xvnc.start()) {
        std::fprintf(stderr, "bench_flow: a server did not start: %s\n",
                     qPrintable(xvnc.errorString()));
        return 1;
    }
    // A queue each way, as a real line has: a request never waits behind the
    // picture being sent.
    for (const LinkSpec &link : {LinkSpec{2, 25, true}, LinkSpec{0, 25, false}}) {
        for (Desktop *desktop : std::initializer_list<Desktop *>{&xvnc, &testServer}) {
            if (!benchDesktop(screen, *desktop, viewers, link, rounds))
                return 1;
        }
    }
    return 0;
}

// What the remote screen costs: the time of one paint of the whole
// framebuffer, and the time from a change on the server to the end of the
// paint that shows it. The viewer widget talks to the real test server over
// loopback, on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
//
// Usage: bench_paint [paints per size] [changes per size]
#include "quarters.h"
#include "stats.h"
#include "testserver.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QElapsedTimer>

#include <rfb/rfbclient.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QSize Sizes[] = {QSize(1920, 1080), QSize(3840, 2160)};
const QRect ChangedArea(64, 64, 64, 64);
const int WaitLimitMs = 30000;

QElapsedTimer s_clock;

// Paints the widget as usual and notes when each paint ended and how long
// it took; paints made for a grab are not counted.
class TimedViewer : public VncWidget
{
public:
    using VncWidget::VncWidget;

    bool counting = true;
    int paints = 0;
    qint64 lastPaintEnd = 0;
    std::vector<double> paintDurations; // milliseconds

protected:
    void paintEvent(QPaintEvent *event) override
    {
        const qint64 start = s_clock.nsecsElapsed();
        VncWidget::paintEvent(event);
        if (!counting)
            return;
        lastPaintEnd = s_clock.nsecsElapsed();
        paintDurations.push_back(double(lastPaintEnd - start) / 1e6);
        ++paints;
    }
};

void quiet(const char *, ...) {}

bool waitUntil(const std::function<bool()> &done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > WaitLimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

QRgb shownAt(TimedViewer &viewer, QPoint point)
{
    viewer.counting = false;
    const QRgb pixel = viewer.grab(QRect(point, QSize(1, 1))).toImage().pixel(0, 0) & 0xffffff;
    viewer.counting = true;
    return pixel;
}

Spread measurePaints(TimedViewer &viewer, int count)
{
    for (int i = 0; i < 10; ++i) // warm-up: caches, the backing store, the glyph cache
        viewer.repaint();
    viewer.paintDurations.clear();
    for (int i = 0; i < count; ++i)
        viewer.repaint();
    return spreadOf(viewer.paintDurations);
}

// One change: the area takes a new colour on the server; the time runs until
// the end of the first paint after which the widget shows it.
bool measureChange(TestServer &server, TimedViewer &viewer, QRgb colour, double *millis)
{
    const qint64 start = s_clock.nsecsElapsed();
    int paintsBefore = viewer.paints;
    server.fillRect(ChangedArea, colour);
    for (;;) {
        if (!waitUntil([&] { return viewer.paints > paintsBefore; }))
            return false;
        paintsBefore = viewer.paints;
        if (shownAt(viewer, ChangedArea.center()) == (colour & 0xffffff)) {
            *millis = double(viewer.lastPaintEnd - start) / 1e6;
            return true;
        }
    }
}

bool measureChanges(TestServer &server, TimedViewer &viewer, int count, Spread *spread)
{
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
        const QRgb colour = qRgb(i * 37 % 256, 255 - i % 256, 128);
        double millis = 0;
        if (!measureChange(server, viewer, colour, &millis)) {
            std::fprintf(stderr, "bench_paint: change %d was not shown\n", i);
            return false;
        }
        latencies.push_back(millis);
    }
    *spread = spreadOf(latencies);
    return true;
}

bool benchSize(QSize size, int paints, int changes)
{
    TestServer server(size.width(), size.height());
    server.setUpdateDelay(0); // the viewer's time only
    server.setImage(quarters(size));
    if (!server.start())
        return false;
    TimedViewer viewer(QStringLiteral("127.0.0.1"), server.port(), QString());
    viewer.show();
    const QPoint probe(size.width() / 4, size.height() / 4);
    if (!waitUntil([&] { return viewer.size() == size && shownAt(viewer, probe) == 0xff0000; }))
        return false;

    const Spread paint = measurePaints(viewer, paints);
    Spread change{};
    if (!measureChanges(server, viewer, changes, &change))
        return false;
    const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    printSpread(qPrintable(name + QStringLiteral(" paint of the whole frame")), paint, "ms");
    printSpread(qPrintable(name + QStringLiteral(" change to end of its repaint")), change, "ms");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    s_clock.start();

    const int paints = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    const int changes = argc > 2 ? std::max(1, atoi(argv[2])) : 200;
    std::printf("Paint of the whole framebuffer and a %dx%d change on the server (no update "
                "delay) to the end of its repaint, platform %s:\n",
                ChangedArea.width(), ChangedArea.height(),
                qPrintable(QGuiApplication::platformName()));
    for (const QSize &size : Sizes) {
        if (!benchSize(size, paints, changes)) {
            std::fprintf(stderr, "bench_paint: %dx%d did not connect or update in time\n",
                         size.width(), size.height());
            return 1;
        }
    }
    return 0;
}

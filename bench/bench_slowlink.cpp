// The viewer widget over slow links (see slowlink.h; needs root), against the
// real test server at 1920x1080:
// - while full-screen noise pictures stream (a new one every second, each
//   about 1 MB): how late a 2 ms timer on the GUI thread fires (how long the
//   GUI thread was kept from its events), and the lag of pointer moves handed
//   to the widget every 20 ms until the server has them;
// - the time from a new picture on the server until the widget shows all of it.
//
// Usage: bench_slowlink [seconds of streaming per link] [pictures per link]
//        (default 10 and 2; offscreen platform)
#include "noisepicture.h"
#include "picturestream.h"
#include "pointerlag.h"
#include "slowlink.h"
#include "stats.h"
#include "testserver.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTimer>

#include <rfb/rfbclient.h>

#include <unistd.h>

namespace {

const int TimerIntervalMs = 2;
const int MoveIntervalMs = 20;
const QPoint MoveOrigin(300, 300);
const int PictureTimeoutMs = 300000;

void quiet(const char *, ...) {}

bool shows(VncWidget &widget, const QImage &picture)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32) == picture;
}

// Looks every 10 ms whether the widget shows the picture; each look paints it.
bool waitUntilShown(VncWidget &widget, const QImage &picture, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // wakes the wait below
    tick.start(10);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (shows(widget, picture))
            return true;
    }
    return false;
}

// A timer on the GUI thread that notes how much later than asked it fires.
class LatenessProbe : public QObject
{
public:
    LatenessProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { fired(); });
        m_clock.start();
        m_timer.start(TimerIntervalMs);
    }
    std::vector<double> latenessMs;

private:
    void fired()
    {
        const qint64 now = m_clock.nsecsElapsed();
        if (m_last > 0)
            latenessMs.push_back(std::max(0.0, double(now - m_last) / 1e6 - TimerIntervalMs));
        m_last = now;
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
};

// One move through the widget's event handling, as the toolkit delivers it.
void moveOver(VncWidget &widget, QPoint position)
{
    QMouseEvent move(QEvent::MouseMove, position, widget.mapToGlobal(QPointF(position)),
                     Qt::NoButton, {}, {});
    QApplication::sendEvent(&widget, &move);
}

void streamAndMove(VncWidget &widget, TestServer &server, int seconds)
{
    PictureStream stream(server, 1000);
    PointerLag lag(server, MoveOrigin);
    QTimer mover;
    mover.setTimerType(Qt::PreciseTimer);
    QObject::connect(&mover, &QTimer::timeout, &widget, [&] { moveOver(widget, lag.nextMove()); });
    stream.start();
    LatenessProbe probe;
    mover.start(MoveIntervalMs);
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    mover.stop();
    const std::vector<double> lateness = probe.latenessMs;
    stream.stop();
    lag.waitForLastMove(10000);
    printSpread("  GUI thread timer lateness", spreadOf(lateness), "ms");
    printSpread("  pointer move to server", spreadOf(lag.lagsMs()), "ms");
    std::printf("  positions that arrived: %d of %d\n", lag.positionsArrived(), lag.sent());
}

void timePictures(VncWidget &widget, TestServer &server, int pictures)
{
    // The last picture streamed may still be on its way.
    if (!waitUntilShown(widget, server.image(), PictureTimeoutMs))
        return;
    std::vector<double> millis;
    for (int i = 0; i < pictures; ++i) {
        const QImage picture = noisePicture(server.size(), quint32(i + 7));
        QElapsedTimer timer;
        timer.start();
        server.setImage(picture);
        if (!waitUntilShown(widget, picture, PictureTimeoutMs))
            return;
        millis.push_back(double(timer.elapsed()));
    }
    printSpread("  new picture until all of it is shown", spreadOf(millis), "ms");
}

bool benchLink(const LinkSpec &link, int seconds, int pictures)
{
    TestServer server(1920, 1080);
    if (!server.start())
        return false;
    SlowPath path(server.port(), link);
    if (!path.isActive()) {
        std::fprintf(stderr, "bench_slowlink: %s\n", qPrintable(path.error()));
        return false;
    }
    VncWidget widget(QStringLiteral("127.0.0.1"), path.port(), QString());
    widget.show();
    if (!waitUntilShown(widget, server.image(), 30000))
        return false;
    std::printf("%s:\n", qPrintable(link.describe()));
    streamAndMove(widget, server, seconds);
    timePictures(widget, server, pictures);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int pictures = argc > 2 ? std::max(1, atoi(argv[2])) : 2;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_slowlink: skipped, needs root to make a rate-limited link\n");
        return 0;
    }
    std::printf("1920x1080 noise pictures over slow links, platform %s:\n",
                qPrintable(QGuiApplication::platformName()));
    for (const LinkSpec &link : benchLinks()) {
        if (!benchLink(link, seconds, pictures)) {
            std::fprintf(stderr, "bench_slowlink: the viewer did not connect over %s\n",
                         qPrintable(link.describe()));
            return 1;
        }
    }
    return 0;
}

// Time to show a full-screen update over slow links: from the server's change
// of a 1920x1080 picture (16-colour noise, about 1 MB in any lossless
// encoding) until the viewer widget has painted all of it, through a
// rate-limited loopback at 2, 8 and 50 Mbit/s. Needs root (the link is a
// network namespace); says so and does nothing otherwise.
//
// Usage: bench_slowlink [pictures per rate]   (default 3; offscreen platform)
#include "noisepicture.h"
#include "ratelimitedloopback.h"
#include "testserver.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

static constexpr int RatesMbit[] = {2, 8, 50};
static constexpr int PictureTimeoutMs = 300000;

static bool shows(VncWidget &widget, const QImage &picture)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32) == picture;
}

// Looks every 10 ms whether the widget shows the picture; each look paints it.
static bool waitUntilShown(VncWidget &widget, const QImage &picture, int timeoutMs)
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

// Milliseconds for each picture at one rate, or an empty list on failure.
static std::vector<qint64> timePictures(int megabits, int pictures)
{
    RateLimitedLoopback link(megabits);
    if (!link.isActive()) {
        std::fprintf(stderr, "bench_slowlink: %s\n", qPrintable(link.error()));
        return {};
    }
    TestServer server(1920, 1080);
    if (!server.start())
        return {};
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), QString());
    widget.show();
    if (!waitUntilShown(widget, server.image(), 30000))
        return {};
    std::vector<qint64> millis;
    for (int i = 0; i < pictures; ++i) {
        const QImage picture = noisePicture(server.size(), quint32(megabits * 1000 + i));
        QElapsedTimer timer;
        timer.start();
        server.setImage(picture);
        if (!waitUntilShown(widget, picture, PictureTimeoutMs))
            return {};
        millis.push_back(timer.elapsed());
    }
    return millis;
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int pictures = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_slowlink: skipped, needs root to make a rate-limited link\n");
        return 0;
    }
    for (const int megabits : RatesMbit) {
        std::vector<qint64> millis = timePictures(megabits, pictures);
        if (millis.empty()) {
            std::fprintf(stderr, "bench_slowlink: no picture came through at %d Mbit/s\n", megabits);
            return 1;
        }
        std::sort(millis.begin(), millis.end());
        std::printf("full-screen update at %2d Mbit/s: %d pictures, median %lld ms, max %lld ms\n",
                    megabits, pictures, qlonglong(millis[millis.size() / 2]),
                    qlonglong(millis.back()));
    }
    return 0;
}

// Time from a local pointer move, handed to the viewer widget as the toolkit
// would, to its arrival at a real RFB server on loopback. Prints the median
// and the tails over many moves.
//
// Usage: bench_pointer [moves]   (default 5000; runs on the offscreen platform)
#include "stats.h"
#include "testserver.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMouseEvent>
#include <QTimer>

#include <rfb/rfbclient.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using Clock = std::chrono::steady_clock;

static void quiet(const char *, ...) {}

// One move through the widget's event handling; returns microseconds until the
// server has recorded it, or a negative value when it never arrived.
static double timeOneMove(VncWidget &widget, const TestServer &server, int index)
{
    const QPointF pos(index % 300, (index / 300) % 200);
    QMouseEvent move(QEvent::MouseMove, pos, widget.mapToGlobal(pos), Qt::NoButton, {}, {});
    const size_t arrived = server.pointerEvents().size() + 1;
    const Clock::time_point start = Clock::now();
    QApplication::sendEvent(&widget, &move);
    if (!server.waitForPointerEvents(arrived, 10000))
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The widget takes the server's size once a client is published.
static bool waitUntilConnected(const VncWidget &widget, QSize serverSize)
{
    const QDeadlineTimer deadline(20000);
    QTimer tick; // wakes the wait below to look at the deadline
    tick.start(100);
    while (widget.size() != serverSize && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return widget.size() == serverSize;
}

// The window takes the server's size before the connection is handed to the
// widget; a move made in between goes nowhere. Moves until one arrives.
static bool waitUntilMovesArrive(VncWidget &widget, const TestServer &server)
{
    for (int i = 0; i < 200; ++i) {
        QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), widget.mapToGlobal(QPointF(1, 1)),
                         Qt::NoButton, {}, {});
        QApplication::sendEvent(&widget, &move);
        if (server.waitForPointerEvents(1, 100))
            return true;
        QCoreApplication::processEvents();
    }
    return false;
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    const int moves = argc > 1 ? std::max(1, atoi(argv[1])) : 5000;

    TestServer server(400, 300);
    if (!server.start()) {
        std::fprintf(stderr, "bench_pointer: the test server did not start\n");
        return 1;
    }
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), QString());
    widget.show();
    if (!waitUntilConnected(widget, server.size()) || !waitUntilMovesArrive(widget, server)) {
        std::fprintf(stderr, "bench_pointer: the viewer did not connect\n");
        return 1;
    }

    std::vector<double> micros;
    micros.reserve(size_t(moves));
    for (int i = 0; i < moves; ++i) {
        const double us = timeOneMove(widget, server, i);
        if (us < 0) {
            std::fprintf(stderr, "bench_pointer: move %d never reached the server\n", i);
            return 1;
        }
        micros.push_back(us);
        if (i % 100 == 0)
            QCoreApplication::processEvents(); // let frame updates through
    }
    printSpread("pointer move to server", spreadOf(micros), "us");
    return 0;
}

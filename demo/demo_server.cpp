// quillfrost-demo-server: serves a moving 1024x768 picture on 127.0.0.1 that
// shows the last pointer and key events it received, with a rich cursor.
// Usage: quillfrost-demo-server [--port N] [--password PW]
#include "testserver.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

constexpr QSize kScreenSize(1024, 768);
constexpr auto kFrameInterval = std::chrono::milliseconds(50);

// Written by the signal handler and read by the frame loop, hence volatile sig_atomic_t.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

struct LastInput {
    QString pointer = QStringLiteral("none yet");
    QString key = QStringLiteral("none yet");
};

// Reads and forgets what arrived since the last frame, keeping the newest.
void takeEvents(TestServer &server, LastInput &last)
{
    // Only the newest pointer and key event of each batch are shown; older ones in the batch are
    // dropped by the clear.
    const auto pointer = server.pointerEvents();
    const auto keys = server.keyEvents();
    server.clearEvents();
    if (!pointer.empty())
        last.pointer = QStringLiteral("%1,%2 buttons 0x%3")
                           .arg(pointer.back().x).arg(pointer.back().y)
                           .arg(pointer.back().buttonMask, 2, 16, QLatin1Char('0'));
    if (!keys.empty())
        last.key = QStringLiteral("keysym 0x%1 %2")
                       .arg(keys.back().keysym, 4, 16, QLatin1Char('0'))
                       .arg(keys.back().down ? QStringLiteral("down") : QStringLiteral("up"));
}

QImage renderFrame(int frame, const LastInput &last)
{
    QImage image(kScreenSize, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient band(0, 0, kScreenSize.width(), 0);
    // The hue moves 3 degrees a frame, so the gradient cycles every 120 frames; its right end
    // stays 120 degrees ahead of its left.
    band.setColorAt(0, QColor::fromHsv(frame * 3 % 360, 160, 120));
    band.setColorAt(1, QColor::fromHsv((frame * 3 + 120) % 360, 160, 120));
    painter.fillRect(image.rect(), band);

    // A box bouncing between the walls.
    const int span = kScreenSize.width() - 120;
    // A triangle wave over [0, span]: span is 904, so frame 0 puts the box at x 904 against the
    // right wall, frame 113 at x 0 against the left, and frame 226 back at 904; the 120-pixel box
    // always ends by x 1024.
    const int x = std::abs((frame * 8) % (2 * span) - span);
    painter.fillRect(QRect(x, 500, 120, 120), Qt::yellow);

    painter.setPen(Qt::white);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 20));
    painter.drawText(40, 80, QStringLiteral("quillfrost demo server, frame %1").arg(frame));
    painter.drawText(40, 140, QStringLiteral("pointer: ") + last.pointer);
    painter.drawText(40, 190, QStringLiteral("key: ") + last.key);
    return image;
}

// A 16x24 arrow, white with a black outline; transparent outside it.
void installArrowCursor(TestServer &server)
{
    QImage shape(16, 24, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    QPainter painter(&shape);
    QPainterPath arrow;
    // The tip at the top left matches the hot spot (0, 0) given to setCursor below.
    arrow.addPolygon(QPolygonF({{0.5, 0.5}, {0.5, 19}, {5, 15}, {9, 23}, {12, 21.5}, {8, 14}, {14, 14}, {0.5, 0.5}}));
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::white);
    painter.drawPath(arrow);
    painter.end();

    // One byte per pixel, row by row, 1 where alpha is over 127: the RGB32 conversion drops alpha,
    // so this mask alone carries the transparency.
    std::vector<uint8_t> mask;
    for (int y = 0; y < shape.height(); ++y)
        for (int x = 0; x < shape.width(); ++x)
            mask.push_back(qAlpha(shape.pixel(x, y)) > 127 ? 1 : 0);
    server.setCursor(shape.convertToFormat(QImage::Format_RGB32), mask, QPoint(0, 0));
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen"); // QPainter text needs a GUI application, not a display
    QGuiApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves a live test picture over VNC on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("TCP port (0 = any free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption passwordOption(QStringLiteral("password"), QStringLiteral("VNC password."),
                                            QStringLiteral("PW"));
    parser.addOptions({portOption, passwordOption});
    parser.process(app);

    TestServer server(kScreenSize.width(), kScreenSize.height());
    server.setPassword(parser.value(passwordOption).toUtf8());
    installArrowCursor(server);
    LastInput last;
    // The first frame is in place before listening, so a viewer that connects at once gets a
    // picture.
    server.setImage(renderFrame(0, last));
    // Port 0 lets the server pick a free one, which server.port() then reports.
    if (!server.start(parser.value(portOption).toInt())) {
        std::fprintf(stderr, "cannot listen on port %s\n", qPrintable(parser.value(portOption)));
        return 1;
    }
    // The handlers only set the flag; the loop sees it after its current sleep and frame, then
    // stops the server.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::printf("listening on 127.0.0.1:%d\n", server.port());
    // Flushed so that a process reading stdout through a pipe learns the port at once.
    std::fflush(stdout);

    // Frame 0 is already served; each pass sleeps 50 ms before rendering, so frames come a little
    // less often than 20 a second.
    for (int frame = 1; !stopRequested; ++frame) {
        std::this_thread::sleep_for(kFrameInterval);
        takeEvents(server, last);
        server.setImage(renderFrame(frame, last));
    }
    server.stop();
    return 0;
}

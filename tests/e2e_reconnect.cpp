// The real executable survives a resize-triggered reconnect announced with
// `kill -USR1`, and ends cleanly when the server does not take it back.
#include "support/reconnectsignal.h"
#include "support/testserver.h"
#include "support/viewerprocess.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

const int StartTimeoutMs = 30000;
// Eight retries 1500 ms apart take about 12 s; leave room for a busy machine.
const int SeriesTimeoutMs = 90000;
const QString Title = QStringLiteral("quillfrost-e2e-reconnect");
const QRgb FrameColour = 0x409030;
const QRgb NoColour = 0xff000000; // no window to look at

// A pixel near the top left corner of the viewer's window, clear of the
// centred status line: the frame's colour once connected, black while the
// viewer reconnects.
QRgb viewerPixel()
{
    const WId window = ViewerProcess::windowId(Title);
    if (window == 0)
        return NoColour;
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(window, 0, 0, 20, 20).toImage();
    return image.isNull() ? NoColour : image.pixel(10, 10) & 0xffffff;
}

// A child would otherwise inherit this process's descriptors: the test
// server's sockets, and pipes that would pass for the viewer's own.
void keepDescriptorsFromChildren()
{
    for (const QString &entry : ReconnectSignal::openDescriptors(getpid())) {
        const int fd = entry.toInt();
        if (fd > 2)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

} // namespace

class TestE2eReconnect : public QObject
{
    Q_OBJECT

private slots:
    void survivesResizeReconnectThenGivesUpWhenServerRefuses();
};

void TestE2eReconnect::survivesResizeReconnectThenGivesUpWhenServerRefuses()
{
    TestServer server(800, 600);
    server.fill(FrameColour);
    QVERIFY(server.start());
    const int port = server.port();
    keepDescriptorsFromChildren();
    ViewerProcess viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(viewer.start({QStringLiteral("127.0.0.1"), QString::number(port), QStringLiteral("--title"), Title}));
    // The frame is painted only after the connection was published, which
    // also closed any expect-reconnect window: a signal from now on counts.
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), FrameColour, StartTimeoutMs);

    // A resize: the signal, then the server drops the viewer and turns away
    // two retries (about 3 s) before it takes the viewer back. A server that
    // refuses rather than one that is gone: the attempts are counted there.
    QVERIFY(ReconnectSignal::signalViewer(viewer, StartTimeoutMs));
    server.setRefusingClients(true);
    server.dropClients();
    QTRY_VERIFY_WITH_TIMEOUT(server.refusedConnections() >= 2, SeriesTimeoutMs);
    QVERIFY(viewer.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), 0u, StartTimeoutMs); // the reconnecting screen
    server.setRefusingClients(false);
    QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, SeriesTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), FrameColour, StartTimeoutMs);
    QVERIFY(viewer.isRunning());
    QVERIFY(!viewer.standardError().contains("gave up reconnecting"));

    // Another signal, and this time the server turns every retry away.
    const int refusedBefore = server.refusedConnections();
    QVERIFY(ReconnectSignal::signalViewer(viewer, StartTimeoutMs));
    server.setRefusingClients(true);
    server.dropClients();
    QVERIFY(viewer.waitForExit(SeriesTimeoutMs));
    QVERIFY(!viewer.crashed());
    QCOMPARE(viewer.exitCode(), 0);
    QCOMPARE(server.refusedConnections() - refusedBefore, 8);
    const QByteArray errors = viewer.standardError();
    const QByteArray giveUpLine = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): "
                                  "Could not connect to 127.0.0.1:"
                                  + QByteArray::number(port) + '\n';
    QVERIFY2(errors.contains(giveUpLine), errors.constData());
    QCOMPARE(errors.count("gave up reconnecting"), 1);
}

QTEST_MAIN(TestE2eReconnect)
#include "e2e_reconnect.moc"

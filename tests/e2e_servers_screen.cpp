// The real viewer against independent VNC servers (x11vnc sharing an Xvfb,
// QEMU's built-in server, TigerVNC's Xvnc, GNOME's own on a headless GNOME
// compositor), on the X display in DISPLAY: the window takes the server's
// size, shows the server's screen pixel for pixel, follows changes of the
// screen and of its size. The server's screen is read on the server's side
// (its X server, QEMU's own screen dump, the window of the X client shown on
// GNOME's desktop); the pointer stays outside the viewer's window, so no
// cursor is drawn.
#include "support/forwardingproxy.h"
#include "support/serversuite.h"

#include <QApplication>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <functional>

using ServerSuite::addServerRows;
using ServerSuite::startDesktop;
using ServerSuite::startViewer;
using ServerSuite::unlike;
using ServerSuite::WaitMs;

Q_DECLARE_METATYPE(std::function<QImage(QSize)>)

// Solid areas and one-pixel lines in a few colours: every encoding the
// servers choose for it is lossless.
static QImage flatPicture(QSize size)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor(30, 110, 70));
    QPainter painter(&picture);
    painter.fillRect(QRect(QPoint(0, 0), size / 2), QColor(200, 40, 40));
    painter.fillRect(QRect(100, 350, 300, 120), QColor(250, 250, 210));
    painter.setPen(QColor(10, 10, 10));
    for (int x = 0; x < size.width(); x += 37)
        painter.drawLine(x, 0, x, size.height() - 1);
    return picture;
}

// Smooth colour gradients, which the Tight encoders of x11vnc, Xvnc and
// GNOME's server send as JPEG at the viewer's quality level.
static QImage photoLikePicture(QSize size)
{
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const double wave = std::sin(x / 53.0) * std::cos(y / 41.0);
            row[x] = qRgb(x * 255 / size.width(), y * 255 / size.height(),
                          int(127.5 + 127 * wave));
        }
    }
    return picture;
}

class ServersScreenE2eTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void windowTakesTheServersSize_data();
    void windowTakesTheServersSize();
    void windowShowsTheServersScreen_data();
    void windowShowsTheServersScreen();
    void changeOnTheServerAppears_data();
    void changeOnTheServerAppears();
    void sizeChangeIsFollowed_data();
    void sizeChangeIsFollowed();
    void sizeChangeWhileConnectingIsFollowed();
};

void ServersScreenE2eTest::init()
{
    QVERIFY(ViewerWindow::parkPointer());
}

void ServersScreenE2eTest::windowTakesTheServersSize_data()
{
    addServerRows();
}

void ServersScreenE2eTest::windowTakesTheServersSize()
{
    QFETCH(QString, server);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    const QSize serverSize = desktop->screen().size();
    QVERIFY(!serverSize.isEmpty());
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    // GNOME's server announces 1920x1080 first, and its monitor's size right
    // after the viewer's encodings.
    QVERIFY(viewer.start(desktop->port(), desktop->viewerArguments()));
    VERIFY_EVENTUALLY_RIGHT(unlike(viewer.size(), serverSize));
}

void ServersScreenE2eTest::windowShowsTheServersScreen_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<std::function<QImage(QSize)>>("makePicture");
    QTest::addColumn<int>("maxError");
    QTest::addColumn<double>("maxMeanError");

    const std::function<QImage(QSize)> ownScreen;
    // Exact where the encoding is lossless.
    QTest::newRow("x11vnc, flat") << "x11vnc" << std::function(flatPicture) << 0 << 0.0;
    QTest::newRow("Xvnc, flat") << "Xvnc" << std::function(flatPicture) << 0 << 0.0;
    QTest::newRow("GNOME, flat") << "GNOME" << std::function(flatPicture) << 0 << 0.0;
    QTest::newRow("QEMU, text screen") << "QEMU" << ownScreen << 0 << 0.0;
    // JPEG at quality level 5 (x11vnc and GNOME's server, both libvncserver's
    // encoder: JPEG quality 77, 4:2:2; Xvnc: about the same): a few levels
    // per channel on average, more at sharp edges.
    QTest::newRow("x11vnc, photo-like") << "x11vnc" << std::function(photoLikePicture) << 64 << 4.0;
    QTest::newRow("Xvnc, photo-like") << "Xvnc" << std::function(photoLikePicture) << 64 << 4.0;
    QTest::newRow("GNOME, photo-like") << "GNOME" << std::function(photoLikePicture) << 64 << 4.0;
}

void ServersScreenE2eTest::windowShowsTheServersScreen()
{
    QFETCH(QString, server);
    QFETCH(std::function<QImage(QSize)>, makePicture);
    QFETCH(int, maxError);
    QFETCH(double, maxMeanError);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    if (makePicture)
        QVERIFY(desktop->showPicture(makePicture(desktop->screen().size())));
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(viewer.start(desktop->port(), desktop->viewerArguments()));
    VERIFY_SHOWS_SCREEN(viewer, *desktop, maxError, maxMeanError);
    const PictureDifference arrived = measureDifference(viewer.picture(), desktop->screen());
    qInfo("arrived with channel errors up to %d, %.3f on average", arrived.maxError,
          arrived.meanError);
}

void ServersScreenE2eTest::changeOnTheServerAppears_data()
{
    addServerRows();
}

void ServersScreenE2eTest::changeOnTheServerAppears()
{
    QFETCH(QString, server);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop));

    for (int change = 0; change < 2; ++change) {
        const QImage before = desktop->screen();
        QVERIFY(desktop->changeScreen());
        VERIFY_EVENTUALLY_RIGHT(desktop->screen() != before ? QString()
                                                            : QStringLiteral("no change"));
        VERIFY_SHOWS_SCREEN(viewer, *desktop);
    }
}

void ServersScreenE2eTest::sizeChangeIsFollowed_data()
{
    QTest::addColumn<QString>("server");

    QTest::newRow("x11vnc") << "x11vnc";
    QTest::newRow("x11vnc on Xvnc") << "x11vnc on Xvnc";
    // Text mode (720x400) to VGA mode 13h (640x400 on QEMU's display), mode
    // 12h (640x480) and back.
    QTest::newRow("QEMU") << "QEMU";
    QTest::newRow("Xvnc") << "Xvnc";
    // GNOME's server ends the session when its monitor changes size; the
    // viewer reconnects when told to (e2e_servers_session).
}

// Narrower, then taller, then wider and lower (X servers: smaller, larger,
// smaller).
void ServersScreenE2eTest::sizeChangeIsFollowed()
{
    QFETCH(QString, server);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    const QString unsupported = desktop->sizeChangeUnsupported();
    if (!unsupported.isEmpty())
        QSKIP(qPrintable(unsupported));
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop));

    for (int change = 0; change < 3; ++change) {
        const QSize size = desktop->changeSize();
        QVERIFY(size.isValid());
        VERIFY_EVENTUALLY_RIGHT(unlike(viewer.size(), size));
        VERIFY_SHOWS_SCREEN(viewer, *desktop);
        QVERIFY2(viewer.process().isRunning(), viewer.process().standardError().constData());
    }
}

// QEMU's guest switches from mode 13h (640x400) to mode 12h (640x480) after
// QEMU has told the viewer its size and before QEMU reads what the viewer
// says next (the proxy holds that back until the new mode is drawn): the
// viewer follows the larger size once QEMU announces it, and stays connected.
void ServersScreenE2eTest::sizeChangeWhileConnectingIsFollowed()
{
    // What the viewer sends up to ServerInit with no password: its protocol
    // version (12 bytes), the security type None, ClientInit.
    const size_t handshakeBytes = 12 + 1 + 1;
    const size_t pixelFormatBytes = 20;
    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(QStringLiteral("QEMU"));
    if (!desktop)
        return;
    QCOMPARE(desktop->changeSize(), QSize(640, 400));
    ForwardingProxy proxy(desktop->port());
    QVERIFY(proxy.start());
    proxy.holdViewerBytesAfter(handshakeBytes);
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(viewer.start(proxy.port()));
    // Its pixel format and encodings: the viewer has read ServerInit.
    QTRY_VERIFY_WITH_TIMEOUT(proxy.heldViewerBytes() > pixelFormatBytes, WaitMs);

    QCOMPARE(desktop->changeSize(), QSize(640, 480));
    QVERIFY(proxy.releaseViewerBytes());
    // The screen first: when it does not come, this says why the viewer ended.
    VERIFY_SHOWS_SCREEN(viewer, *desktop);
    QCOMPARE(viewer.size(), QSize(640, 480));
    QVERIFY2(viewer.process().isRunning(), viewer.process().standardError().constData());
}

QTEST_MAIN(ServersScreenE2eTest)
#include "e2e_servers_screen.moc"

// The window never waits for the network: rectangles appear as they arrive,
// painting, timers and input go on while a message is stuck halfway, input
// reaches the server meanwhile, a close ends the connection at once, and a
// change repaints only its own area.
#include "support/noisepicture.h"
#include "support/forwardingproxy.h"
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "testaccess.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <mutex>

namespace {

using Access = VncWidgetTestAccess;

const int Timeout = 30000;
const QString Loopback = QStringLiteral("127.0.0.1");
const QRgb Red = qRgb(220, 30, 30);
const QRgb Green = qRgb(30, 200, 60);
const QRgb Blue = qRgb(20, 40, 200);

// Of an update that starts with a small solid rectangle and goes on with a
// large one of noise, enough bytes for the first and part of the second:
// a solid rectangle takes a few bytes in any of the viewer's encodings, and
// 640 x 400 pixels of noise some 100 KB in any lossless one.
const size_t BytesBeforeTheNoiseEnds = 20000;

bool filledWith(const QImage &image, const QRect &area, QRgb colour)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != (colour | 0xff000000u))
                return false;
    return true;
}

// Collects the region of every paint the widget gets.
class PaintLog : public QObject
{
public:
    explicit PaintLog(QWidget *widget) { widget->installEventFilter(this); }
    QRegion painted;
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent *>(event)->region();
            ++paints;
        }
        return false;
    }
};

// Counts how often a zero-delay timer gets to run on the GUI thread.
class Heartbeat
{
public:
    Heartbeat()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++beats; });
        m_timer.start(0);
    }
    int beats = 0;

private:
    QTimer m_timer;
};

} // namespace

class TestResponsiveness : public QObject
{
    Q_OBJECT

private slots:
    void rectanglesShowWhileTheUpdateIsStuck();
    void closeEndsAStuckConnection();
    void smallChangeRepaintsOnlyItsArea();
    void reasonArrivesAfterTheClientIsWithdrawn();
};

// An update of two rectangles whose second one stops halfway: the first is
// shown at once, the GUI thread keeps running, and input still reaches the
// server, in order.
void TestResponsiveness::rectanglesShowWhileTheUpdateIsStuck()
{
    TestServer server(640, 480);
    QVERIFY(server.start());
    server.fill(Blue); // the widget starts black: a match means the picture came
    ForwardingProxy proxy(server.port(), ForwardingProxy::smallViewerBuffers());
    QVERIFY(proxy.start());
    VncWidget widget(Loopback, proxy.port(), QString());
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QTRY_VERIFY_WITH_TIMEOUT(grabbed(&widget) == server.image(), Timeout);

    const QRect top(0, 0, 640, 40);
    const QRect bottom(0, 80, 640, 400);
    proxy.holdServerBytesAfter(BytesBeforeTheNoiseEnds);
    QImage picture = server.image();
    QPainter(&picture).drawImage(bottom.topLeft(), noisePicture(bottom.size(), 1));
    QPainter(&picture).fillRect(top, Red);
    server.setImage(picture);
    QTRY_VERIFY_WITH_TIMEOUT(proxy.isHoldingServerBytes(), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(filledWith(grabbed(&widget), top, Red), Timeout);
    QVERIFY(grabbed(&widget) != picture);

    Heartbeat heartbeat;
    QTRY_VERIFY_WITH_TIMEOUT(heartbeat.beats > 100, Timeout);

    QTest::mouseMove(&widget, QPoint(5, 6));
    QTest::mousePress(&widget, Qt::LeftButton, {}, QPoint(7, 8));
    QTest::keyPress(&widget, Qt::Key_A, {}, 0);
    QTest::mouseRelease(&widget, Qt::LeftButton, {}, QPoint(9, 10));
    QTest::keyRelease(&widget, Qt::Key_A, {}, 0);
    QVERIFY(server.waitForPointerEvents(3, Timeout));
    QVERIFY(server.waitForKeyEvents(2, Timeout));
    const std::vector<TestServer::PointerEvent> moves{{5, 6, 0}, {7, 8, 1}, {9, 10, 0}};
    const std::vector<TestServer::KeyEvent> keys{{'a', true}, {'a', false}};
    QCOMPARE(server.pointerEvents(), moves);
    QCOMPARE(server.keyEvents(), keys);
    QVERIFY(proxy.isHoldingServerBytes());
}

// A close request while a message is stuck halfway ends the connection
// thread without waiting for the server.
void TestResponsiveness::closeEndsAStuckConnection()
{
    TestServer server(640, 480);
    QVERIFY(server.start());
    ForwardingProxy proxy(server.port(), ForwardingProxy::smallViewerBuffers());
    QVERIFY(proxy.start());
    VncWidget widget(Loopback, proxy.port(), QString());
    QSignalSpy disconnected(&widget, &VncWidget::disconnected);
    QTRY_VERIFY_WITH_TIMEOUT(Access::hasClient(&widget), Timeout);

    proxy.holdServerBytesAfter(BytesBeforeTheNoiseEnds);
    server.setImage(noisePicture(server.size(), 2));
    QTRY_VERIFY_WITH_TIMEOUT(proxy.isHoldingServerBytes(), Timeout);
    widget.close();
    QVERIFY(Access::thread(&widget)->wait(Timeout));
    QVERIFY(!Access::hasClient(&widget));
    QVERIFY(disconnected.isEmpty());
}

// After a small change on the server only its area is repainted.
void TestResponsiveness::smallChangeRepaintsOnlyItsArea()
{
    TestServer server(800, 600);
    QVERIFY(server.start());
    server.fill(Blue); // the widget starts black: a match means the picture came
    VncWidget widget(Loopback, server.port(), QString());
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QTRY_VERIFY_WITH_TIMEOUT(onScreen(&widget) == server.image(), Timeout);

    PaintLog log(&widget);
    const QRect change(300, 200, 64, 64);
    server.fillRect(change, Green);
    QTRY_VERIFY_WITH_TIMEOUT(log.painted.contains(change), Timeout);
    QCOMPARE(log.painted, QRegion(change));
    QTRY_COMPARE_WITH_TIMEOUT(onScreen(&widget), server.image(), Timeout);
}

// The reason for an end is reported only once the client is withdrawn, so
// whatever the widget paints on it shows the status screen, not the last
// picture of a connection that is gone.
void TestResponsiveness::reasonArrivesAfterTheClientIsWithdrawn()
{
    TestServer server(640, 480);
    QVERIFY(server.start());
    server.fill(Red);
    VncWidget widget(Loopback, server.port(), QString());
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QTRY_VERIFY_WITH_TIMEOUT(grabbed(&widget) == server.image(), Timeout);

    std::mutex mutex;
    bool publishedAtReport = true;
    bool reported = false;
    connect(Access::thread(&widget), &VncThread::finishedWithReason, &widget,
            [&](const QString &) {
                std::lock_guard<std::mutex> lock(mutex);
                publishedAtReport = Access::hasClient(&widget);
                reported = true;
            },
            Qt::DirectConnection);
    Access::openExpectReconnectWindow(&widget);
    server.dropClients();
    QTRY_VERIFY_WITH_TIMEOUT(Access::reconnectAttempt(&widget) == 1, Timeout);
    {
        std::lock_guard<std::mutex> lock(mutex);
        QVERIFY(reported);
        QVERIFY(!publishedAtReport);
    }
    QCOMPARE(grabbed(&widget), statusScreen(&widget, reconnectingText(server.port(), 1)));
}

QTEST_MAIN(TestResponsiveness)
#include "tst_responsiveness.moc"

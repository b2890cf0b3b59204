// Slow, hung and idle servers. A connection that keeps delivering, however
// slowly, is never cut; one whose server stops in the middle of a message, or
// stops reading, ends within seconds and frees the GUI thread; one whose
// server merely has nothing to send stays.
#include "support/noisepicture.h"
#include "support/ratelimitedloopback.h"
#include "support/forwardingproxy.h"
#include "support/testserver.h"
#include "testaccess.h"
#include "viewer/vncwidget.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <csignal>


// Generous: a 2 Mbit/s link needs several seconds per picture, more under
// the sanitizers on a busy machine.
static constexpr int PictureTimeoutMs = 120000;
static constexpr int ConnectTimeoutMs = 30000;
// Far beyond the 2 s it takes to judge a server hung, but finite.
static constexpr int HungServerEndsWithinMs = 30000;
// Four times the 2 s after which a server that stalls inside a message is
// judged hung: a viewer that took mere silence for a stall would have ended
// the connection several times over.
static constexpr int IdleMs = 8000;

// Whether the widget shows exactly `picture` (the server sets no cursor).
static bool shows(VncWidget &widget, const QImage &picture)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32) == picture;
}

// Wheel clicks are sent as two pointer events of 6 bytes each, all in one go.
static constexpr int WheelClicks = 1000;
static constexpr long WheelBytes = WheelClicks * 2 * 6;

static void scrollHard(VncWidget &widget)
{
    const QPointF pos(10, 10);
    QWheelEvent wheel(pos, widget.mapToGlobal(pos), QPoint(), QPoint(0, 120 * WheelClicks), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&widget, &wheel);
}

// More than the connection can buffer once the proxy stops reading: the
// viewer's send buffer grows to the system's maximum at most, and the
// proxy's receive buffer is kept small (ForwardingProxy::smallViewerBuffers()).
static long bytesTheSocketsTake()
{
    const long margin = 1L << 20;
    QFile limits(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    if (!limits.open(QIODevice::ReadOnly))
        return 16L << 20;
    return limits.readAll().simplified().split(' ').value(2).toLong() + margin;
}

class TestSlowLink : public QObject
{
    Q_OBJECT

private slots:
    void slowLinkShowsEveryUpdate_data();
    void slowLinkShowsEveryUpdate();
    void hungServerEndsConnection_data();
    void hungServerEndsConnection();
    void idleServerStaysConnected();
};

void TestSlowLink::slowLinkShowsEveryUpdate_data()
{
    QTest::addColumn<int>("megabits");
    QTest::newRow("2 Mbit/s") << 2;
    QTest::newRow("8 Mbit/s") << 8;
    QTest::newRow("50 Mbit/s") << 50;
}

// Full-screen pictures one after the other, each of which takes seconds to
// arrive through the link: each is shown whole and the connection stays.
void TestSlowLink::slowLinkShowsEveryUpdate()
{
    QFETCH(int, megabits);
    RateLimitedLoopback link(megabits);
    if (!link.isActive())
        QSKIP(qPrintable(QStringLiteral("no rate-limited loopback here: %1").arg(link.error())));

    TestServer server(1920, 1080);
    QVERIFY(server.start());
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), QString());
    QSignalSpy ended(&widget, &VncWidget::disconnected);
    QTRY_VERIFY_WITH_TIMEOUT(shows(widget, server.image()), ConnectTimeoutMs);

    for (quint32 seed = 1; seed <= 2; ++seed) {
        const QImage picture = noisePicture(server.size(), seed);
        server.setImage(picture);
        QTRY_VERIFY_WITH_TIMEOUT(shows(widget, picture) || !ended.isEmpty(), PictureTimeoutMs);
        QVERIFY2(ended.isEmpty(), qPrintable(ended.value(0).value(0).toString()));
    }
    QVERIFY(shows(widget, server.image()));
    QVERIFY(VncWidgetTestAccess::hasClient(&widget));
}

void TestSlowLink::hungServerEndsConnection_data()
{
    QTest::addColumn<bool>("stopsReading");
    QTest::newRow("server stops in the middle of a message") << false;
    QTest::newRow("server stops reading") << true;
}

// The viewer waits on the hung server: in the middle of a message, or in a
// send that the server never takes. The connection ends, and the GUI thread
// keeps painting and taking input all the while.
void TestSlowLink::hungServerEndsConnection()
{
    QFETCH(bool, stopsReading);
    TestServer server(640, 480);
    QVERIFY(server.start());
    ForwardingProxy proxy(server.port(), ForwardingProxy::smallViewerBuffers());
    QVERIFY(proxy.start());
    // The server in this process ignores SIGPIPE, which would hide whether
    // the viewer survives sending on a connection that has been shut down.
    std::signal(SIGPIPE, SIG_DFL);
    VncWidget widget(QStringLiteral("127.0.0.1"), proxy.port(), QString());
    QSignalSpy ended(&widget, &VncWidget::disconnected);
    QTRY_VERIFY_WITH_TIMEOUT(shows(widget, server.image()), ConnectTimeoutMs);

    if (stopsReading) {
        proxy.pauseReadingViewer(true);
        proxy.holdServerBytes();
        // More input than the socket buffers on both sides can take, so that
        // a send has to wait; then the viewer gives up on its own.
        for (long sent = 0; sent < bytesTheSocketsTake() && ended.isEmpty(); sent += WheelBytes) {
            scrollHard(widget);
            QCoreApplication::processEvents();
        }
    } else {
        proxy.holdServerBytesAfter(1000);
        server.setImage(noisePicture(server.size(), 7));
        QTRY_VERIFY_WITH_TIMEOUT(proxy.isHoldingServerBytes(), ConnectTimeoutMs);
        widget.grab(); // painting does not wait for the message to end
    }
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, HungServerEndsWithinMs);
    QCOMPARE(ended.at(0).at(0).toString(), QStringLiteral("Server closed the connection"));

    bool timerFired = false;
    QTimer::singleShot(0, &widget, [&timerFired] { timerFired = true; });
    QTRY_VERIFY(timerFired);
    QVERIFY(!widget.grab().isNull());
    QTRY_VERIFY(!VncWidgetTestAccess::hasClient(&widget));
}

// Nothing changes on the remote desktop for a while: the viewer only waits.
void TestSlowLink::idleServerStaysConnected()
{
    TestServer server(320, 240);
    QVERIFY(server.start());
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), QString());
    QSignalSpy ended(&widget, &VncWidget::disconnected);
    QTRY_VERIFY_WITH_TIMEOUT(shows(widget, server.image()), ConnectTimeoutMs);

    QTest::qWait(IdleMs);
    QVERIFY2(ended.isEmpty(), qPrintable(ended.value(0).value(0).toString()));

    server.fill(qRgb(40, 120, 200));
    QTRY_VERIFY_WITH_TIMEOUT(shows(widget, server.image()), ConnectTimeoutMs);
    QVERIFY(ended.isEmpty());
}

QTEST_MAIN(TestSlowLink)
#include "tst_slowlink.moc"

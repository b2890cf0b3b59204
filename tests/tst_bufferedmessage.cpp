// A server message that reaches the viewer in the same read as the one
// before it must be handled at once. libvncclient's WaitForMessage looks only
// at the socket, not at what the library has already read into its own
// buffer, so such a message would wait until the server sends something more;
// a server that then stays quiet would leave the screen one update behind
// for good.
#include "support/forwardingproxy.h"
#include "support/testserver.h"
#include "testaccess.h"

#include <QTest>

namespace {

const int Timeout = 30000;
const QRgb Blue = qRgb(0x20, 0x40, 0xc0);
const QRgb Red = qRgb(0xd0, 0x30, 0x20);

QRgb shownColour(VncWidget &widget)
{
    return widget.grab().toImage().pixel(10, 10);
}

} // namespace

class TestBufferedMessage : public QObject
{
    Q_OBJECT

private slots:
    void messageReadWithThePreviousOneIsHandled();
};

void TestBufferedMessage::messageReadWithThePreviousOneIsHandled()
{
    TestServer server(320, 240);
    server.fill(Blue);
    QVERIFY(server.start());
    ForwardingProxy proxy(server.port());
    QVERIFY(proxy.start());
    VncWidget widget(QStringLiteral("127.0.0.1"), proxy.port(), QString());
    widget.show();
    QTRY_COMPARE_WITH_TIMEOUT(shownColour(widget), Blue, Timeout);

    // The viewer has asked for the next update and the link is idle. From
    // here the server sends two messages: a Bell, which needs no request, and
    // the update for the pending request. Both are held back, then delivered
    // in one write, and the server has nothing more to send.
    QVERIFY(proxy.waitForQuietServer(0, 500, Timeout));
    proxy.holdServerBytes();
    server.ringBell();
    server.fill(Red);
    // More than the Bell's one byte, then quiet: the whole update is held.
    QVERIFY(proxy.waitForQuietServer(2, 500, Timeout));
    QVERIFY(proxy.releaseServerBytes());

    QTRY_COMPARE_WITH_TIMEOUT(shownColour(widget), Red, Timeout);
    QVERIFY(VncWidgetTestAccess::hasClient(&widget));
}

QTEST_MAIN(TestBufferedMessage)
#include "tst_bufferedmessage.moc"

// A server behind VeNCrypt's anonymous TLS (TLSNone) that sends two updates
// in one TLS record: the library reads the first, and the second waits,
// decrypted, inside GnuTLS, where neither select() nor the library's buffer
// count sees it. The viewer must show it without waiting for more traffic.
#include "support/rfbwire.h"
#include "support/scriptedserver.h"
#include "support/testhelpers.h"
#include "testaccess.h"

#include <QTest>

namespace {

const int Timeout = 30000;
const QSize ScreenSize(320, 240);
// The first update's raw rectangle (24000 bytes) spans two TLS records and
// more than the library's 8 KB read buffer, so the library reads its tail
// straight from GnuTLS, no more than it needs; the second update, at the end
// of the same record, stays behind.
const QRect FirstRect(0, 0, 100, 60);
const QRect SecondRect(100, 100, 4, 4);
const QRgb FirstColour = 0x00c03030;
const QRgb SecondColour = 0x0030c030;

// A FramebufferUpdate of one raw rectangle in one colour.
QByteArray rawUpdate(const QRect &rect, QRgb colour)
{
    return wire::update(rect.x(), rect.y(), rect.width(), rect.height(), wire::encoding::Raw,
                        wire::pixels(colour, rect.width() * rect.height()));
}

// The security result, ClientInit and ServerInit inside TLS, then the two
// updates sent together once the viewer has asked for a picture: GnuTLS
// puts at most 16 KB into a record, so the second record holds the first
// update's tail and the whole second update.
Script twoUpdatesInOneRecord()
{
    using namespace wire;
    return veNCryptTlsNoneUpToTls()
        << step::startTls() << step::send(securityResult(0)) << step::expect(1)
        << step::messagesFollow()
        << step::send(serverInit(ScreenSize.width(), ScreenSize.height(), "tls"))
        << step::awaitUpdateRequests(1)
        << step::send(rawUpdate(FirstRect, FirstColour) + rawUpdate(SecondRect, SecondColour))
        << step::reached() << step::stall();
}

bool shows(VncWidget *widget, const QRect &rect, QRgb colour)
{
    const QImage image = grabbed(widget);
    return image.pixel(rect.center()) == (colour | 0xff000000u);
}

} // namespace

class TestTlsRecord : public QObject
{
    Q_OBJECT

private slots:
    void secondMessageOfARecordIsShownAtOnce();
};

void TestTlsRecord::secondMessageOfARecordIsShownAtOnce()
{
    ScriptedServer server(twoUpdatesInOneRecord());
    QVERIFY(server.start());
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(server.reached(), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(shows(&widget, FirstRect, FirstColour), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(shows(&widget, SecondRect, SecondColour), Timeout);
    widget.close();
    QVERIFY(VncWidgetTestAccess::thread(&widget)->wait(Timeout));
}

QTEST_MAIN(TestTlsRecord)
#include "tst_tlsrecord.moc"

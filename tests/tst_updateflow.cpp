// When the viewer asks for pictures, and how it takes continuous updates and
// fences. Each viewer reaches its server through a proxy that can hold back
// what the server sends and keeps what the viewer sends
// (support/forwardingproxy.h, read with support/rfbwire.h):
// - the libvncserver test server, which offers neither: the next update is
//   asked for as soon as one begins, and a request never waits behind another;
// - TigerVNC's Xvnc, which offers both: continuous updates are on, fences are
//   answered, pictures flow without requests, also after size changes;
// - scripted servers that send fences and EndOfContinuousUpdates every way a
//   server may, and some it may not: the viewer answers what it must, drops
//   the rest and goes on showing pictures.
#include "support/forwardingproxy.h"
#include "support/noisepicture.h"
#include "support/picturedifference.h"
#include "support/rfbwire.h"
#include "support/scriptedserver.h"
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "support/xdesktops.h"

#include "viewer/vncwidget.h"

#include <QPainter>
#include <QTest>

#include <memory>

namespace {

// Generous: the machine is shared and the sanitizer build is slow.
const int Timeout = 30000;
const QString Loopback = QStringLiteral("127.0.0.1");

// A viewer widget connected to a server through a ForwardingProxy.
struct ProxiedViewer
{
    explicit ProxiedViewer(int serverPort) : proxy(serverPort) {}

    bool start()
    {
        if (!proxy.start())
            return false;
        widget = std::make_unique<VncWidget>(Loopback, proxy.port(), QString());
        return true;
    }

    std::vector<ClientMessage> sent() const
    {
        return clientMessages(proxy.viewerBytes());
    }

    // The area the viewer last turned continuous updates on for.
    QRect continuousArea() const
    {
        QRect area;
        for (const ClientMessage &message : sent()) {
            if (message.type() == ClientMessage::EnableContinuousUpdates)
                area = message.area();
        }
        return area;
    }

    // What the viewer shows against a picture, empty when they agree. The
    // widget may be larger than a small picture; it is shown at the top left.
    QString mismatch(const QImage &expected) const
    {
        const QImage shown = grabbed(widget.get());
        if (shown.width() < expected.width() || shown.height() < expected.height())
            return pictureMismatch(shown, expected);
        return pictureMismatch(shown.copy(QRect(QPoint(0, 0), expected.size())), expected);
    }

    ForwardingProxy proxy;
    std::unique_ptr<VncWidget> widget;
};

// The viewer's messages of one type.
std::vector<ClientMessage> ofType(const std::vector<ClientMessage> &messages, quint8 type)
{
    std::vector<ClientMessage> found;
    for (const ClientMessage &message : messages) {
        if (message.type() == type)
            found.push_back(message);
    }
    return found;
}

// What the viewer sent after its encodings, one line each, as the scripted
// rows name it.
QStringList describedAfterEncodings(const std::vector<ClientMessage> &messages)
{
    QStringList lines;
    bool pastEncodings = false;
    for (const ClientMessage &message : messages) {
        if (pastEncodings)
            lines << message.describe();
        pastEncodings = pastEncodings || message.type() == ClientMessage::SetEncodings;
    }
    return lines;
}

QImage filled(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

class TestUpdateFlow : public QObject
{
    Q_OBJECT

private slots:
    void nextUpdateAskedForAsOneBegins();
    void xvncContinuousUpdatesAndFences();
    void xvncNewAreaFlowsAfterSizeChange();
    void smallFirstPictureBeforeTheRest();
    void scriptedServer_data();
    void scriptedServer();
};

// The server sees the next request while the rest of an update is still
// held in the proxy: the viewer asked as the update began, not at its end.
// Over many updates no request ever arrives while another still waits.
void TestUpdateFlow::nextUpdateAskedForAsOneBegins()
{
    TestServer server(640, 480);
    QVERIFY(server.start());
    ProxiedViewer viewer(server.port());
    QVERIFY(viewer.start());
    QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(server.image()), QString(), Timeout);

    for (quint32 round = 1; round <= 5; ++round) {
        // The update's header reaches the viewer, the rest stays in the proxy.
        viewer.proxy.holdServerBytesAfter(4);
        server.setImage(noisePicture(server.size(), round));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.proxy.heldServerBytes() > 0, Timeout);
        QVERIFY2(server.waitForWaitingUpdateRequest(Timeout),
                 "No update request arrived while the update was being read");
        QVERIFY(viewer.proxy.releaseServerBytes());
        QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(server.image()), QString(), Timeout);
    }
    QCOMPARE(server.updateRequestsWhileOneWaited(), 0);
}

// Xvnc offers continuous updates to a viewer that takes them and fences:
// the viewer turns them on for the whole picture, answers every fence with
// flags it can keep, and pictures keep coming without a single request.
void TestUpdateFlow::xvncContinuousUpdatesAndFences()
{
    XvncDesktop desktop;
    if (const QString reason = desktop.unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY2(desktop.start(QString()), qPrintable(desktop.errorString()));
    ProxiedViewer viewer(desktop.port());
    QVERIFY(viewer.start());
    QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(desktop.screen()), QString(), Timeout);

    const QRect whole(QPoint(0, 0), desktop.screen().size());
    QTRY_COMPARE_WITH_TIMEOUT(viewer.continuousArea(), whole, Timeout);
    const std::vector<ClientMessage> enabled =
        ofType(viewer.sent(), ClientMessage::EnableContinuousUpdates);
    QCOMPARE(enabled.size(), size_t(1));
    QVERIFY(enabled.front().flag());

    const size_t messagesBefore = viewer.sent().size();
    for (int change = 0; change < 5; ++change) {
        QVERIFY(desktop.changeScreen());
        QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(desktop.screen()), QString(), Timeout);
    }
    const std::vector<ClientMessage> sent = viewer.sent();
    const std::vector<ClientMessage> later(sent.begin() + qsizetype(messagesBefore), sent.end());
    QCOMPARE(ofType(later, ClientMessage::UpdateRequest).size(), size_t(0));

    const std::vector<ClientMessage> answers = ofType(sent, ClientMessage::Fence);
    QVERIFY2(!answers.empty(), "No fence was answered");
    const quint32 kept = 0x3; // BlockBefore, BlockAfter
    for (const ClientMessage &answer : answers)
        QVERIFY2((answer.fenceFlags() & ~kept) == 0, qPrintable(answer.describe()));
    // What Xvnc says of answers it cannot match to its requests, and of a
    // viewer that turns on continuous updates it was not offered.
    for (const char *complaint : {"Fence response", "when not allowed"})
        QVERIFY2(!desktop.log().contains(complaint), desktop.log().constData());
}

// Continuous updates cover the area they were turned on for: after a size
// change the viewer turns them on for the new one, and changes anywhere in
// it, also outside the old area, keep coming. The viewer connects while the
// desktop is at its smaller size.
void TestUpdateFlow::xvncNewAreaFlowsAfterSizeChange()
{
    XvncDesktop desktop;
    if (const QString reason = desktop.unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY2(desktop.start(QString()), qPrintable(desktop.errorString()));
    const QSize smaller = desktop.changeSize();
    QVERIFY(smaller.isValid());
    ProxiedViewer viewer(desktop.port());
    QVERIFY(viewer.start());
    QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(desktop.screen()), QString(), Timeout);

    for (int sizeChange = 0; sizeChange < 2; ++sizeChange) {
        const QSize size = desktop.changeSize();
        QVERIFY(size.isValid());
        QTRY_COMPARE_WITH_TIMEOUT(viewer.widget->size(), size, Timeout);
        for (int change = 0; change < 2; ++change) {
            QVERIFY(desktop.changeScreen());
            QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(desktop.screen()), QString(), Timeout);
        }
        QTRY_COMPARE_WITH_TIMEOUT(viewer.continuousArea(), QRect(QPoint(0, 0), size), Timeout);
    }
}

// An update that begins with a small picture is asked after once that
// picture is in: it reaches the window, and the server has the request,
// while the rest of the update is still arriving (a byte every 10 ms, longer
// than the test lasts, so that the connection never looks stalled).
void TestUpdateFlow::smallFirstPictureBeforeTheRest()
{
    using namespace wire;
    const QByteArray green = update(0, 0, 64, 64, encoding::Raw, pixels(0x00ff00, 64 * 64));
    const QByteArray red = rectangle(0, 0, 8, 8, encoding::Raw) + pixels(0xff0000, 8 * 8);
    const QByteArray rest = rectangle(0, 8, 64, 56, encoding::Raw);
    Script script = opening();
    script << step::send(green + updateHeader(2) + red + rest)
           << step::drip(pixels(0x0000ff, 64 * 56), std::chrono::milliseconds(10));
    ScriptedServer server(script);
    QVERIFY(server.start());
    ProxiedViewer viewer(server.port());
    QVERIFY(viewer.start());

    QImage expected = filled(QSize(64, 64), 0x00ff00);
    QPainter(&expected).fillRect(0, 0, 8, 8, QColor(0xff0000));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(expected), QString(), Timeout);
    const QString incremental = QStringLiteral("update request, incremental, 0,0 64x64");
    QTRY_COMPARE_WITH_TIMEOUT(describedAfterEncodings(viewer.sent()),
                              (QStringList{QStringLiteral("update request, whole, 0,0 64x64"),
                                           incremental, incremental}),
                              Timeout);
}

void TestUpdateFlow::scriptedServer_data()
{
    using namespace wire;
    using namespace fenceflag;
    const QByteArray p64(64, 'p');

    QTest::addColumn<QByteArray>("messages");
    QTest::addColumn<bool>("dripped");
    QTest::addColumn<QStringList>("expected");
    const QString whole = QStringLiteral("update request, whole, 0,0 64x64");
    const QString incremental = QStringLiteral("update request, incremental, 0,0 64x64");
    const QString continuous = QStringLiteral("continuous updates on, 0,0 64x64");
    auto answer = [](const char *flags, const QByteArray &payload) {
        return QStringLiteral("fence, flags %1, payload \"%2\"")
            .arg(QLatin1String(flags), QString::fromLatin1(payload));
    };

    // Flags beyond BlockBefore and BlockAfter (SyncNext, an unknown bit 5)
    // are left out of the answer; payloads of 0 to 64 bytes come back as they were.
    QTest::newRow("fence requests")
        << fence(Request | SyncNext | BlockAfter | BlockBefore | 0x20, "abc") + fence(Request, {})
               + fence(Request | BlockBefore, p64)
        << false
        << QStringList{whole, answer("3", "abc"), answer("0", {}), answer("1", p64), incremental};
    QTest::newRow("fence request arriving byte by byte")
        << fence(Request | BlockAfter, "slow") << true
        << QStringList{whole, answer("2", "slow"), incremental};
    QTest::newRow("fence without the request flag")
        << fence(BlockBefore | BlockAfter, "x") << false << QStringList{whole, incremental};
    QTest::newRow("fence payload of 255 bytes")
        << fence(Request, QByteArray(255, 'q')) << false << QStringList{whole, incremental};
    // Every update is asked for once, before whatever follows it is
    // answered, however it begins: a small picture's request goes out after
    // that picture, anything else's as the update begins.
    const QByteArray green = pixels(0x00ff00, 8 * 8);
    const QByteArray cursor = rectangle(0, 0, 2, 2, encoding::RichCursor) + pixels(0xffffff, 4)
                              + QByteArray(2, '\xc0');
    const QByteArray picture = rectangle(0, 0, 8, 8, encoding::Raw) + green;
    QTest::newRow("update without rectangles")
        << updateHeader(0) << false << QStringList{whole, incremental, incremental};
    QTest::newRow("small picture, then a fence request")
        << update(0, 0, 8, 8, encoding::Raw, green) + fence(Request, "f") << false
        << QStringList{whole, incremental, answer("0", "f"), incremental};
    QTest::newRow("small picture arriving byte by byte")
        << update(0, 0, 8, 8, encoding::Raw, green) << true
        << QStringList{whole, incremental, incremental};
    QTest::newRow("cursor shape, then a picture")
        << updateHeader(2) + cursor + picture << false
        << QStringList{whole, incremental, incremental};
    QTest::newRow("picture, then a cursor shape")
        << updateHeader(2) + picture + cursor << false
        << QStringList{whole, incremental, incremental};
    QTest::newRow("update ended by LastRect")
        << updateHeader(0xffff) + picture + rectangle(0, 0, 0, 0, encoding::LastRect) << false
        << QStringList{whole, incremental, incremental};
    // The picture then comes without being asked for.
    QTest::newRow("continuous updates offered")
        << endOfContinuousUpdates() << false << QStringList{whole, continuous};
    // The second ends them: one request, and back to a request per update.
    QTest::newRow("EndOfContinuousUpdates over and over")
        << endOfContinuousUpdates().repeated(50) << false
        << QStringList{whole, continuous, incremental, incremental};
}

// Each row's messages come right after the server's first message, then a
// red picture, then a fence request "end": once the viewer has answered it,
// it has handled everything before, and everything it sent is in the proxy.
void TestUpdateFlow::scriptedServer()
{
    QFETCH(QByteArray, messages);
    QFETCH(bool, dripped);
    QFETCH(QStringList, expected);
    using namespace wire;
    // The viewer's pixels: 32 bits, little-endian, red in bits 16 to 23.
    const QByteArray red = update(0, 0, 64, 64, encoding::Raw, pixels(0xff0000, 64 * 64));
    const QByteArray end = fence(fenceflag::Request, "end");
    Script script = opening();
    script << (dripped ? step::drip(messages, std::chrono::milliseconds(1)) : step::send(messages));
    script << step::send(red + end) << step::stall();
    ScriptedServer server(script);
    QVERIFY(server.start());
    ProxiedViewer viewer(server.port());
    QVERIFY(viewer.start());

    const QString endAnswer = QStringLiteral("fence, flags 0, payload \"end\"");
    QTRY_VERIFY_WITH_TIMEOUT(describedAfterEncodings(viewer.sent()).contains(endAnswer), Timeout);
    QCOMPARE(describedAfterEncodings(viewer.sent()), expected + QStringList{endAnswer});
    QTRY_COMPARE_WITH_TIMEOUT(viewer.mismatch(filled(QSize(64, 64), 0xff0000)), QString(), Timeout);
}

QTEST_MAIN(TestUpdateFlow)
#include "tst_updateflow.moc"

// The test server itself, seen through a bare libvncclient connection: the
// other tests trust its pictures, events, resizes and cursor shapes.
#include "testserver.h"

#include <QElapsedTimer>
#include <QTest>

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Default limit, in milliseconds, for pumpUntil, waitForEnd and the server's own waits for clients
// and events.
const int WaitMs = 5000;

// Installed as rfbClientLog and rfbClientErr in initTestCase, so libvncclient's log lines do not
// crowd the test output.
void discardClientLog(const char *, ...) {}

// A red, green and blue band over a noisy lower half: solid areas and areas a
// JPEG encoder would pick.
QImage bandsAndNoise(QSize size)
{
    // The band is 3 * x / width: at width 640, x = 10 gives 30 / 640 = 0 (red) and x = 630 gives
    // 1890 / 640 = 2 (blue), the two pixels pixelsArriveExactly checks.
    QImage image(size, QImage::Format_RGB32);
    uint32_t seed = 1;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int band = 3 * x / size.width();
            QRgb pixel = band == 0 ? qRgb(255, 0, 0) : band == 1 ? qRgb(0, 255, 0) : qRgb(0, 0, 255);
            if (y >= size.height() / 2) {
                // A linear congruential step, seeded with 1 on every call and advanced only in the
                // lower half in row-major order, so the same size always gives the same picture.
                seed = seed * 1103515245u + 12345u;
                pixel = qRgb(x & 0xff, (seed >> 16) & 0xff, (x * y) & 0xff);
            }
            image.setPixel(x, y, pixel);
        }
    }
    return image;
}

// One libvncclient connection, pumped on the test's own thread.
class ProbeClient
{
public:
    // Read only by the constructor; the defaults give a plain client with no password and
    // libvncclient's own encoding choice.
    struct Options {
        const char *encodings = nullptr; // libvncclient's default list when null
        int quality = -1;                // no JPEG quality level when negative
        bool remoteCursor = false;
        QByteArray password;
    };
    // Filled by gotCursorShape; calls counts the shapes received, so a test can wait for the
    // second shape and not mistake the first for it.
    struct Cursor {
        int calls = 0;
        QPoint hotspot;
        QSize size;
        std::vector<uint8_t> mask;
    };

    explicit ProbeClient(int port) : ProbeClient(port, Options()) {}
    ProbeClient(int port, const Options &options) : m_password(options.password)
    {
        // Eight bits per sample, three samples and four bytes per pixel: the layout that picture()
        // decodes.
        rfbClient *client = rfbGetClient(8, 3, 4);
        // The host string belongs to the client and is freed by libvncclient later, so it is
        // replaced with a heap copy and not with a literal.
        free(client->serverHost);
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = port;
        client->appData.useRemoteCursor = options.remoteCursor ? TRUE : FALSE;
        if (options.encodings)
            client->appData.encodingsString = options.encodings;
        if (options.quality >= 0) {
            client->appData.qualityLevel = options.quality;
            client->appData.enableJPEG = TRUE;
        }
        // The callbacks below get only the rfbClient; the address of s_tag is the key that leads
        // them back to this object. It must be set before rfbInitClient, whose handshake may
        // already ask for the password.
        rfbClientSetClientData(client, &s_tag, this);
        client->GetPassword = givePassword;
        client->GotCursorShape = gotCursorShape;
        // On failure m_client stays null, so connected() is false and the destructor does nothing.
        if (rfbInitClient(client, nullptr, nullptr)) // frees the client on failure
            m_client = client;
    }
    ~ProbeClient()
    {
        if (!m_client)
            return;
        // The framebuffer is freed before rfbClientCleanup, while m_client still points to it.
        free(m_client->frameBuffer); // rfbClientCleanup leaves the picture to us
        rfbClientCleanup(m_client);
    }
    // A copy would clean up the same rfbClient a second time, and the client data would still
    // point at the original.
    ProbeClient(const ProbeClient &) = delete;
    ProbeClient &operator=(const ProbeClient &) = delete;

    bool connected() const { return m_client != nullptr; }
    rfbClient *client() const { return m_client; }
    const Cursor &cursor() const { return m_cursor; }

    // Handles server messages until done() holds. False on timeout or when the
    // connection fails.
    bool pumpUntil(const std::function<bool()> &done, int timeoutMs = WaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (!m_client || timer.elapsed() > timeoutMs || !handleNextMessage())
                return false;
        }
        return true;
    }

    // True once the server has ended the connection; false if it is still up
    // after timeoutMs.
    bool waitForEnd(int timeoutMs = WaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        // A quiet connection counts as still up, because a wait that sees nothing returns true;
        // only a failed read or a failed message ends the loop early.
        while (timer.elapsed() <= timeoutMs) {
            if (!handleNextMessage())
                return true;
        }
        return false;
    }

    // The client's picture; libvncclient stores red in the low byte.
    QImage picture() const
    {
        QImage image(m_client->width, m_client->height, QImage::Format_RGB32);
        // Four bytes per pixel and no padding between rows. For example, 0x00563412 gives
        // qRgb(0x12, 0x34, 0x56), the colour that pixelsArriveExactly fills.
        const auto *pixels = reinterpret_cast<const uint32_t *>(m_client->frameBuffer);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const uint32_t pixel = pixels[y * image.width() + x];
                line[x] = qRgb(pixel & 0xff, (pixel >> 8) & 0xff, (pixel >> 16) & 0xff);
            }
        }
        return image;
    }

    bool showsExactly(const TestServer &server)
    {
        // Compares the whole picture after each message, so it passes only once every update has
        // arrived, and fails after WaitMs.
        return pumpUntil([&] { return picture() == server.image(); });
    }

private:
    // Waits up to 20 ms for a message and handles it; false once the
    // connection has failed.
    bool handleNextMessage()
    {
        // libvncclient's WaitForMessage does not see bytes it buffered already.
        const int ready = m_client->buffered > 0 ? 1 : WaitForMessage(m_client, 20000);
        // WaitForMessage takes microseconds, so 20000 is 20 ms. A negative result is failure and
        // zero is a quiet wait, which still counts as success; otherwise the result of handling
        // the message decides.
        return ready >= 0 && (ready == 0 || HandleRFBServerMessage(m_client));
    }

    static ProbeClient *of(rfbClient *client) { return static_cast<ProbeClient *>(rfbClientGetClientData(client, &s_tag)); }
    // Hands libvncclient a fresh heap copy of the password for it to take.
    static char *givePassword(rfbClient *client) { return strdup(of(client)->m_password.constData()); }
    static void gotCursorShape(rfbClient *client, int xhot, int yhot, int width, int height, int)
    {
        Cursor &cursor = of(client)->m_cursor;
        ++cursor.calls;
        cursor.hotspot = QPoint(xhot, yhot);
        cursor.size = QSize(width, height);
        // One mask byte per cursor pixel, width times height in all, copied before the buffers are
        // freed below.
        cursor.mask.assign(client->rcMask, client->rcMask + width * height);
        // libvncclient 0.9.14 frees neither buffer, not even in rfbClientCleanup.
        free(client->rcSource);
        free(client->rcMask);
        client->rcSource = nullptr;
        client->rcMask = nullptr;
    }

    // Only the address matters: it is a key that no other client data uses.
    static inline int s_tag = 0;
    QByteArray m_password;
    rfbClient *m_client = nullptr;
    Cursor m_cursor;
};

} // namespace

class TestServerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pixelsArriveExactly_data();
    void pixelsArriveExactly();
    void passwordIsChecked();
    void resizeReachesClient();
    void inputEventsAreRecorded();
    void dropClientsClosesConnections();
    void refusingClosesOnlyNewConnections();
    void restartsOnTheSamePort();
    void cursorShapeArrives();
};

void TestServerTest::initTestCase()
{
    rfbClientLog = discardClientLog;
    rfbClientErr = discardClientLog;
}

void TestServerTest::pixelsArriveExactly_data()
{
    QTest::addColumn<QByteArray>("encodings");
    QTest::addColumn<int>("quality");
    QTest::newRow("default list") << QByteArray() << -1;
    // Each encoding alone and again with JPEG quality 2 asked: fifteen rows with the default list.
    for (const char *encoding : {"raw", "hextile", "zlib", "zrle", "zywrle", "tight", "ultra"}) {
        QTest::addRow("%s", encoding) << QByteArray(encoding) << -1;
        QTest::addRow("%s, JPEG quality 2 asked", encoding) << QByteArray(encoding) << 2;
    }
}

void TestServerTest::pixelsArriveExactly()
{
    QFETCH(QByteArray, encodings);
    QFETCH(int, quality);
    TestServer server(640, 480);
    server.setImage(bandsAndNoise(server.size()));
    QVERIFY(server.start());

    ProbeClient::Options options;
    // An empty column stands for no list, so that libvncclient's default encodings are offered.
    options.encodings = encodings.isEmpty() ? nullptr : encodings.constData();
    options.quality = quality;
    ProbeClient probe(server.port(), options);
    QVERIFY(probe.connected());
    QVERIFY(probe.showsExactly(server));
    QCOMPARE(probe.picture().pixel(10, 10), qRgb(255, 0, 0));
    QCOMPARE(probe.picture().pixel(630, 10), qRgb(0, 0, 255));

    // A second update, after a small change, must also arrive exactly and not only the first full
    // picture.
    server.fillRect(QRect(100, 100, 50, 50), qRgb(0x12, 0x34, 0x56));
    QVERIFY(probe.showsExactly(server));
}

void TestServerTest::passwordIsChecked()
{
    TestServer server(64, 48);
    server.setPassword("secret");
    QVERIFY(server.start());

    ProbeClient::Options options;
    options.password = "secret";
    ProbeClient accepted(server.port(), options);
    QVERIFY(accepted.connected());
    QVERIFY(accepted.showsExactly(server));

    options.password = "wrong";
    // The wrong password fails inside rfbInitClient, and the server counts exactly one failed
    // authentication.
    ProbeClient rejected(server.port(), options);
    QVERIFY(!rejected.connected());
    QCOMPARE(server.failedAuthentications(), 1);

    // With the password cleared, a client offering none is let in.
    server.setPassword(QByteArray());
    ProbeClient unauthenticated(server.port());
    QVERIFY(unauthenticated.connected());
}

void TestServerTest::resizeReachesClient()
{
    TestServer server(1024, 768);
    QVERIFY(server.start());
    ProbeClient probe(server.port());
    QVERIFY(probe.connected());
    // Only a client whose encodings the server has read gets size changes:
    // wait for an update the server sent after reading them.
    server.fill(qRgb(3, 2, 1));
    QVERIFY(probe.showsExactly(server));

    // The last size is the starting one, so a return to the first size is checked too; the filled
    // corner makes each size's picture differ from the one before.
    for (const QSize size : {QSize(1280, 1024), QSize(200, 100), QSize(1024, 768)}) {
        server.resize(size.width(), size.height());
        server.fillRect(QRect(0, 0, 20, 20), qRgb(1, 2, 3));
        QVERIFY2(probe.pumpUntil([&] {
            return QSize(probe.client()->width, probe.client()->height) == size && probe.picture() == server.image();
        }), qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
    }
    server.fill(qRgb(9, 8, 7));
    QVERIFY(probe.showsExactly(server));
    // Resizes reach the same connection: the client never reconnects.
    QCOMPARE(server.clientCount(), 1);
}

void TestServerTest::inputEventsAreRecorded()
{
    TestServer server(64, 48);
    QVERIFY(server.start());
    ProbeClient probe(server.port());
    QVERIFY(probe.connected());

    SendPointerEvent(probe.client(), 10, 20, rfbButton1Mask);
    SendPointerEvent(probe.client(), 11, 21, 0);
    SendKeyEvent(probe.client(), 'a', TRUE);
    SendKeyEvent(probe.client(), 'a', FALSE);
    // The events travel asynchronously; waiting for both counts makes the comparisons below see
    // all four events.
    QVERIFY(server.waitForPointerEvents(2, WaitMs));
    QVERIFY(server.waitForKeyEvents(2, WaitMs));

    // The order counts: the press at (10, 20) comes before the release at (11, 21).
    const std::vector<TestServer::PointerEvent> pointer{{10, 20, rfbButton1Mask}, {11, 21, 0}};
    const std::vector<TestServer::KeyEvent> keys{{'a', true}, {'a', false}};
    QVERIFY(server.pointerEvents() == pointer);
    QVERIFY(server.keyEvents() == keys);
    server.clearEvents();
    QVERIFY(server.pointerEvents().empty());
}

void TestServerTest::dropClientsClosesConnections()
{
    TestServer server(64, 48);
    QVERIFY(server.start());
    ProbeClient first(server.port());
    ProbeClient second(server.port());
    QVERIFY(server.waitForClients(2, WaitMs));

    server.dropClients();
    // The server's count falls to zero first, and then each client sees its connection end.
    QVERIFY(server.waitForClients(0, WaitMs));
    QVERIFY(first.waitForEnd());
    QVERIFY(second.waitForEnd());
    QCOMPARE(server.totalConnections(), 2);
}

void TestServerTest::refusingClosesOnlyNewConnections()
{
    TestServer server(64, 48);
    QVERIFY(server.start());
    ProbeClient before(server.port());
    QVERIFY(before.connected());

    server.setRefusingClients(true);
    ProbeClient refused(server.port());
    // The refused client fails its handshake, while the client that connected earlier still gets
    // updates.
    QVERIFY(!refused.connected());
    QCOMPARE(server.refusedConnections(), 1);
    server.fill(qRgb(4, 5, 6));
    QVERIFY(before.showsExactly(server));

    server.setRefusingClients(false);
    ProbeClient after(server.port());
    QVERIFY(after.connected());
    // The refused connection is not among the total, which counts only the two that were accepted.
    QCOMPARE(server.totalConnections(), 2);
    QCOMPARE(server.clientCount(), 2);
    QCOMPARE(server.refusedConnections(), 1);
}

void TestServerTest::restartsOnTheSamePort()
{
    TestServer server(64, 48);
    QVERIFY(server.start());
    const int port = server.port();
    ProbeClient before(port);
    QVERIFY(server.waitForClients(1, WaitMs));

    // After stop the client count is zero and the old client sees its connection end; the port can
    // then be taken again.
    server.stop();
    QVERIFY(!server.isRunning());
    QCOMPARE(server.clientCount(), 0);
    QVERIFY(before.waitForEnd());

    QVERIFY(server.start(port));
    QCOMPARE(server.port(), port);
    ProbeClient after(port);
    QVERIFY(after.connected());
    QVERIFY(after.showsExactly(server));
    // After the restart only the new connection is counted, not the one made before stop.
    QCOMPARE(server.totalConnections(), 1);
}

void TestServerTest::cursorShapeArrives()
{
    TestServer server(64, 48);
    QImage shape(5, 3, QImage::Format_RGB32);
    shape.fill(qRgb(200, 100, 0));
    // Fifteen mask bytes, one per pixel of the 5 x 3 shape, row by row.
    const std::vector<uint8_t> mask{1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1};
    server.setCursor(shape, mask, QPoint(2, 1));
    QVERIFY(server.start());

    ProbeClient::Options options;
    options.remoteCursor = true;
    ProbeClient probe(server.port(), options);
    QVERIFY(probe.connected());
    QVERIFY(probe.pumpUntil([&] { return probe.cursor().calls == 1; }));
    QCOMPARE(probe.cursor().size, QSize(5, 3));
    QCOMPARE(probe.cursor().hotspot, QPoint(2, 1));
    QVERIFY(probe.cursor().mask == mask);

    // A new shape reaches a connected client; an empty mask means opaque.
    QImage square(32, 32, QImage::Format_RGB32);
    square.fill(Qt::green);
    // The empty mask must arrive as 32 * 32 bytes of 1, as the check below shows.
    server.setCursor(square, {}, QPoint(31, 31));
    QVERIFY(probe.pumpUntil([&] { return probe.cursor().calls == 2; }));
    QCOMPARE(probe.cursor().size, QSize(32, 32));
    QCOMPARE(probe.cursor().hotspot, QPoint(31, 31));
    QVERIFY(probe.cursor().mask == std::vector<uint8_t>(32 * 32, 1));
}

// No window is needed: pictures are compared as QImages only.
QTEST_GUILESS_MAIN(TestServerTest)
#include "tst_testserver.moc"

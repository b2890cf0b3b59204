// The remote cursor: shapes the real test server sends (libvncserver rich
// cursors with a mask), how they are stored, and where the widget draws them;
// the cursor the server hides (a shape of no size, which libvncclient drops
// before its hook); plus the shape hook called directly for what the test
// server cannot send to a 32-bit client (other pixel sizes, empty sizes,
// missing buffers, hotspots outside the shape).
#include "connection/clientcallbacks.h"
#include "support/hookedclient.h"
#include "support/noisepicture.h"
#include "support/testserver.h"
#include "testaccess.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>
#include <vector>

static const int WaitMs = 20000;
static const QSize ServerSize(400, 300); // above the widget's minimum size
static const QRgb Background = qRgb(0x20, 0x30, 0x40);

static std::vector<uint8_t> bytes(const QByteArray &mask)
{
    return std::vector<uint8_t>(mask.begin(), mask.end());
}

// An ARGB32 image of the given pixels, row after row.
static QImage imageOf(QSize size, const QList<QRgb> &pixels)
{
    QImage image(size, QImage::Format_ARGB32);
    for (int i = 0; i < pixels.size(); ++i)
        image.setPixel(i % size.width(), i / size.width(), pixels[i]);
    return image;
}

// Colours that differ from pixel to pixel, from seed to seed and from the background.
static QImage pattern(QSize size, int seed)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(0x80 + (x * 9 + seed * 5) % 0x80, (y * 13 + seed) % 0x100,
                                      0xc0 ^ ((x + y) * 7 % 0x40)));
    return image;
}

// Opaque where (x + y) is not a multiple of 3: holes in every row and column.
static QByteArray holeyMask(QSize size)
{
    QByteArray mask;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            mask.append(char((x + y) % 3 != 0));
    return mask;
}

// The shape as the viewer should keep it: the server's colours, alpha 255
// where the mask is set, 0 elsewhere.
static QImage withMask(const QImage &rgb, const QByteArray &mask)
{
    QImage image = rgb.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!mask.isEmpty() && mask[y * image.width() + x] == 0)
                image.setPixel(x, y, image.pixel(x, y) & 0x00ffffffu);
    return image;
}

// deliverShape() hands a shape to the hook the way libvncclient 0.9.14 does:
// it replaces rcSource, mallocs a fresh rcMask without freeing the one
// before, and calls GotCursorShape. A mask the hook failed to release would
// leak here as it does with the library (LeakSanitizer reports it in the
// sanitizer build).
struct CursorClient : HookedClient {
    using HookedClient::HookedClient;

    // The pixels of a 32-bit image go over as they are, top byte included.
    // A null mask leaves rcMask null.
    void deliverShape(const QImage &source, const QByteArray &mask, QPoint hotspot)
    {
        const size_t pixels = size_t(source.width()) * source.height();
        replaceSource(pixels * 4);
        for (int y = 0; y < source.height(); ++y)
            memcpy(client->rcSource + size_t(y) * source.width() * 4, source.constScanLine(y),
                   size_t(source.width()) * 4);
        if (!mask.isNull()) {
            client->rcMask = static_cast<uint8_t *>(malloc(pixels));
            memcpy(client->rcMask, mask.constData(), pixels);
        }
        client->GotCursorShape(client, hotspot.x(), hotspot.y(), source.width(),
                               source.height(), 4);
    }

    // Any call, with a fresh mask of one byte; withSource false frees rcSource.
    void deliverRaw(int width, int height, int bytesPerPixel, bool withSource)
    {
        if (!withSource)
            replaceSource(0);
        client->rcMask = static_cast<uint8_t *>(calloc(1, 1));
        client->GotCursorShape(client, 0, 0, width, height, bytesPerPixel);
    }

    void replaceSource(size_t size)
    {
        free(client->rcSource);
        client->rcSource = size > 0 ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    }
};

// A widget whose connection attempt (to port 0) has ended at once, so that
// only the test touches its cursor state. Null if the end was not reported.
static std::unique_ptr<VncWidget> idleWidget()
{
    auto widget = std::make_unique<VncWidget>(QStringLiteral("127.0.0.1"), 0, QString());
    QSignalSpy disconnected(widget.get(), &VncWidget::disconnected);
    if (!QTest::qWaitFor([&] { return !disconnected.isEmpty(); }, WaitMs))
        return nullptr;
    return widget;
}

class TestCursor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Shapes from the server, as stored by the widget.
    void shapeFromServer_data();
    void shapeFromServer();

    // The hook called directly.
    void hookConversion_data();
    void hookConversion();
    void ignoredUpdatesKeepThePrevious_data();
    void ignoredUpdatesKeepThePrevious();
    void shapeOfNoSizeHidesTheCursor_data();
    void shapeOfNoSizeHidesTheCursor();
    void storedImageOutlivesTheLibraryBuffers();

    // Drawing, in grabs of the widget.
    void drawnAtPointerMinusHotspot_data();
    void drawnAtPointerMinusHotspot();
    void hotspotOutsideTheShapeIsUsedUnchanged();
    void followsThePointer();
    void drawnOnlyWhileThePointerIsOver();
    void localPointerHiddenWhileAShapeIsShown();

    // The server hides its cursor.
    void hiddenByTheServer();
    void hiddenInAnUpdateWithAPicture();

    // Connection ends.
    void connectionEndClearsTheShape();
    void manyShapesOverSeveralConnections();

private:
    bool showShape(const QImage &rgb, const QByteArray &mask, QPoint hotspot);
    void movePointer(QPoint pos);
    void sendCrossing(QEvent::Type type, QPoint pos);
    QImage grabbed();
    QImage expectedFrame(QPoint pointer) const;
    bool dropConnection();
    bool connectAgain();
    bool hasNoShape();

    TestServer m_server{ServerSize.width(), ServerSize.height()};
    std::unique_ptr<VncWidget> m_widget;
    QImage m_shape; // the last shape sent, as the widget should store it
    QPoint m_hotspot;
};

void TestCursor::initTestCase()
{
    m_server.fill(Background);
    QVERIFY(m_server.start());
    m_widget = std::make_unique<VncWidget>(QStringLiteral("127.0.0.1"), m_server.port(), QString());
    m_widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));
    QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasClient(m_widget.get()), WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_widget->size(), ServerSize, WaitMs);
    // The server has no cursor (and may have said so already): none to draw.
    QVERIFY(VncWidgetTestAccess::cursorImage(m_widget.get()).isNull());
}

// Sends a shape from the server; true once the widget has stored it.
bool TestCursor::showShape(const QImage &rgb, const QByteArray &mask, QPoint hotspot)
{
    m_shape = withMask(rgb, mask);
    m_hotspot = hotspot;
    m_server.setCursor(rgb, bytes(mask), hotspot);
    return QTest::qWaitFor(
        [&] {
            return VncWidgetTestAccess::hasCursorShape(m_widget.get())
                   && VncWidgetTestAccess::cursorImage(m_widget.get()) == m_shape
                   && VncWidgetTestAccess::cursorHotspot(m_widget.get()) == m_hotspot;
        },
        WaitMs);
}

void TestCursor::shapeFromServer_data()
{
    QTest::addColumn<QImage>("rgb");
    QTest::addColumn<QByteArray>("mask");
    QTest::addColumn<QPoint>("hotspot");
    QTest::addColumn<QImage>("stored");

    const QSize twoByTwo(2, 2);
    const QImage colours = imageOf(twoByTwo, {0x112233, 0x445566, 0x778899, 0xaabbcc});
    QTest::newRow("2x2, mask 1 0 0 1") << colours << QByteArray("\1\0\0\1", 4) << QPoint(1, 0)
                                       << imageOf(twoByTwo, {0xff112233, 0x00445566, 0x00778899,
                                                             0xffaabbcc});
    // The server sends a mask all set: RFB has no rich cursor without one.
    QTest::newRow("2x2 without mask")
        << colours << QByteArray() << QPoint(0, 1)
        << imageOf(twoByTwo, {0xff112233, 0xff445566, 0xff778899, 0xffaabbcc});
}

void TestCursor::shapeFromServer()
{
    QFETCH(QImage, rgb);
    QFETCH(QByteArray, mask);
    QFETCH(QPoint, hotspot);
    QFETCH(QImage, stored);

    m_server.setCursor(rgb, bytes(mask), hotspot);
    QTRY_COMPARE_WITH_TIMEOUT(VncWidgetTestAccess::cursorImage(m_widget.get()), stored, WaitMs);
    QCOMPARE(VncWidgetTestAccess::cursorImage(m_widget.get()).format(), QImage::Format_ARGB32);
    QCOMPARE(VncWidgetTestAccess::cursorHotspot(m_widget.get()), hotspot);
    QVERIFY(VncWidgetTestAccess::hasCursorShape(m_widget.get()));
}

// libvncserver keeps hotspots inside the shape and sends a mask of 0 and 1
// bytes only; other servers need not.
void TestCursor::hookConversion_data()
{
    QTest::addColumn<QByteArray>("mask");
    QTest::addColumn<QPoint>("hotspot");
    QTest::addColumn<QImage>("stored");

    const QSize size(4, 1);
    const QImage opaque = imageOf(size, {0xff102030, 0xff405060, 0xff708090, 0xffa0b0c0});
    QTest::newRow("mask bytes 0, 1, 0x80, 0xff")
        << QByteArray("\x00\x01\x80\xff", 4) << QPoint(3, 0)
        << imageOf(size, {0x00102030, 0xff405060, 0xff708090, 0xffa0b0c0});
    QTest::newRow("no mask buffer") << QByteArray() << QPoint(0, 0) << opaque;
    QTest::newRow("hotspot (40, 40) outside the shape")
        << QByteArray("\1\1\1\1", 4) << QPoint(40, 40) << opaque;
}

void TestCursor::hookConversion()
{
    QFETCH(QByteArray, mask);
    QFETCH(QPoint, hotspot);
    QFETCH(QImage, stored);

    const std::unique_ptr<VncWidget> widget = idleWidget();
    QVERIFY(widget);
    CursorClient hooked(widget.get());

    // Alpha in the source is not the server's: every pixel starts opaque.
    const QImage rgb = imageOf(QSize(4, 1), {0x00102030, 0x11405060, 0x22708090, 0x33a0b0c0});
    hooked.deliverShape(rgb, mask, hotspot);
    QCOMPARE(VncWidgetTestAccess::cursorImage(widget.get()), stored);
    QCOMPARE(VncWidgetTestAccess::cursorHotspot(widget.get()), hotspot);
    QCOMPARE(hooked.client->rcMask, nullptr); // released, so the library's next malloc leaks nothing
}

void TestCursor::ignoredUpdatesKeepThePrevious_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("bytesPerPixel");
    QTest::addColumn<bool>("withSource");

    QTest::newRow("2 bytes per pixel") << 3 << 2 << 2 << true;
    QTest::newRow("1 byte per pixel") << 3 << 2 << 1 << true;
    QTest::newRow("negative width") << -3 << 2 << 4 << true;
    QTest::newRow("no source buffer") << 3 << 2 << 4 << false;
}

void TestCursor::ignoredUpdatesKeepThePrevious()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, bytesPerPixel);
    QFETCH(bool, withSource);

    const std::unique_ptr<VncWidget> widget = idleWidget();
    QVERIFY(widget);
    CursorClient hooked(widget.get());
    const QSize size(3, 2);
    hooked.deliverShape(pattern(size, 3), holeyMask(size), QPoint(1, 1));
    const QImage before = VncWidgetTestAccess::cursorImage(widget.get());
    QCOMPARE(before, withMask(pattern(size, 3), holeyMask(size)));

    hooked.deliverRaw(width, height, bytesPerPixel, withSource);
    QVERIFY(VncWidgetTestAccess::hasCursorShape(widget.get()));
    QCOMPARE(VncWidgetTestAccess::cursorImage(widget.get()), before);
    QCOMPARE(VncWidgetTestAccess::cursorHotspot(widget.get()), QPoint(1, 1));
    QCOMPARE(hooked.client->rcMask, nullptr);
}

void TestCursor::shapeOfNoSizeHidesTheCursor_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");

    QTest::newRow("empty shape") << 0 << 0;
    QTest::newRow("width 0") << 0 << 2;
    QTest::newRow("height 0") << 3 << 0;
}

// What a server sends when it hides its cursor. libvncclient 0.9.14 drops
// such a shape before calling the hook (the viewer finds it in the update
// itself, see hiddenByTheServer); a library that called the hook with it
// would hide the cursor just the same.
void TestCursor::shapeOfNoSizeHidesTheCursor()
{
    QFETCH(int, width);
    QFETCH(int, height);

    const std::unique_ptr<VncWidget> widget = idleWidget();
    QVERIFY(widget);
    CursorClient hooked(widget.get());
    const QSize size(3, 2);
    hooked.deliverShape(pattern(size, 3), holeyMask(size), QPoint(1, 1));
    QVERIFY(!VncWidgetTestAccess::cursorImage(widget.get()).isNull());

    hooked.deliverRaw(width, height, 4, true);
    QVERIFY(VncWidgetTestAccess::hasCursorShape(widget.get()));
    QVERIFY(VncWidgetTestAccess::cursorImage(widget.get()).isNull());
    QCOMPARE(hooked.client->rcMask, nullptr);
}

// The library writes the next shape into its buffers, or frees them: the
// stored image must own its pixels.
void TestCursor::storedImageOutlivesTheLibraryBuffers()
{
    const std::unique_ptr<VncWidget> widget = idleWidget();
    QVERIFY(widget);
    CursorClient hooked(widget.get());
    const QSize size(8, 6);
    hooked.deliverShape(pattern(size, 4), holeyMask(size), QPoint(2, 2));
    const QImage stored = VncWidgetTestAccess::cursorImage(widget.get());

    memset(hooked.client->rcSource, 0x5a, size_t(size.width()) * size.height() * 4);
    QCOMPARE(stored, withMask(pattern(size, 4), holeyMask(size)));
    hooked.replaceSource(0);
    QCOMPARE(VncWidgetTestAccess::cursorImage(widget.get()), withMask(pattern(size, 4), holeyMask(size)));
}

// Sent events: positions outside the widget are out of QTest's reach.
void TestCursor::movePointer(QPoint pos)
{
    QMouseEvent event(QEvent::MouseMove, pos, m_widget->mapToGlobal(QPointF(pos)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_widget.get(), &event);
}

// What the platform sends when the pointer comes onto the widget or leaves it.
void TestCursor::sendCrossing(QEvent::Type type, QPoint pos)
{
    if (type == QEvent::Enter) {
        QEnterEvent event(pos, pos, m_widget->mapToGlobal(QPointF(pos)));
        QApplication::sendEvent(m_widget.get(), &event);
    } else {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(m_widget.get(), &event);
    }
}

QImage TestCursor::grabbed()
{
    return m_widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The plain picture with the opaque pixels of the shape over it, the shape's
// top left corner at pointer minus hotspot; nothing for a pointer outside it.
QImage TestCursor::expectedFrame(QPoint pointer) const
{
    QImage frame(ServerSize, QImage::Format_RGB32);
    frame.fill(Background);
    if (!QRect(QPoint(0, 0), ServerSize).contains(pointer))
        return frame;
    const QPoint corner = pointer - m_hotspot;
    for (int y = 0; y < m_shape.height(); ++y)
        for (int x = 0; x < m_shape.width(); ++x) {
            const QPoint at = corner + QPoint(x, y);
            if (frame.rect().contains(at) && qAlpha(m_shape.pixel(x, y)) == 255)
                frame.setPixel(at, m_shape.pixel(x, y));
        }
    return frame;
}

void TestCursor::drawnAtPointerMinusHotspot_data()
{
    QTest::addColumn<QPoint>("hotspot");
    QTest::addColumn<QPoint>("pointer");

    const int right = ServerSize.width() - 1;
    const int bottom = ServerSize.height() - 1;
    QTest::newRow("hotspot (0, 0)") << QPoint(0, 0) << QPoint(50, 40);
    QTest::newRow("hotspot (2, 3)") << QPoint(2, 3) << QPoint(50, 40);
    QTest::newRow("clipped at the top left") << QPoint(4, 3) << QPoint(1, 1);
    QTest::newRow("x at the last column") << QPoint(3, 2) << QPoint(right, 20);
    QTest::newRow("x at the width: none") << QPoint(3, 2) << QPoint(right + 1, 20);
    QTest::newRow("x at -1: none") << QPoint(0, 2) << QPoint(-1, 20);
    QTest::newRow("y at 0") << QPoint(3, 2) << QPoint(20, 0);
    QTest::newRow("y at -1: none") << QPoint(3, 2) << QPoint(20, -1);
    QTest::newRow("y at the height: none") << QPoint(3, 4) << QPoint(20, bottom + 1);
}

void TestCursor::drawnAtPointerMinusHotspot()
{
    QFETCH(QPoint, hotspot);
    QFETCH(QPoint, pointer);

    const QSize size(7, 5);
    QVERIFY(showShape(pattern(size, 5), holeyMask(size), hotspot));
    movePointer(pointer);
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(pointer), WaitMs);
    QCOMPARE(VncWidgetTestAccess::cursorPos(m_widget.get()), pointer);
}

// libvncserver cannot send it: the shape goes to the connected widget
// through the hook of a second client record.
void TestCursor::hotspotOutsideTheShapeIsUsedUnchanged()
{
    const QSize size(16, 16);
    const QImage rgb = pattern(size, 9);
    m_shape = withMask(rgb, holeyMask(size));
    m_hotspot = QPoint(40, 40);
    CursorClient hooked(m_widget.get());
    hooked.deliverShape(rgb, holeyMask(size), m_hotspot);
    movePointer(QPoint(100, 80));
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(QPoint(100, 80)), WaitMs);
}

void TestCursor::followsThePointer()
{
    const QSize size(6, 6);
    QVERIFY(showShape(pattern(size, 6), holeyMask(size), QPoint(2, 2)));
    for (const QPoint pos : {QPoint(20, 20), QPoint(21, 20), QPoint(80, 90), QPoint(22, 25)}) {
        movePointer(pos);
        QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(pos), WaitMs);
    }
}

// The remote shape stands in for the local pointer: a widget the pointer has
// not come onto yet shows none (not one at the top left corner), and it goes
// when the pointer leaves.
void TestCursor::drawnOnlyWhileThePointerIsOver()
{
    const QSize size(8, 8);
    QVERIFY(showShape(pattern(size, 3), holeyMask(size), QPoint(0, 0)));
    VncWidget untouched(QStringLiteral("127.0.0.1"), m_server.port(), QString());
    untouched.move(0, 0);
    QCursor::setPos(untouched.screen()->geometry().bottomRight()); // beyond its 400 x 300
    untouched.show();
    QVERIFY(QTest::qWaitForWindowExposed(&untouched));
    QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasCursorShape(&untouched), WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(untouched.grab().toImage().convertToFormat(QImage::Format_RGB32),
                              expectedFrame(QPoint(-1, -1)), WaitMs);

    sendCrossing(QEvent::Enter, QPoint(60, 50));
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(QPoint(60, 50)), WaitMs);
    sendCrossing(QEvent::Leave, QPoint());
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(QPoint(-1, -1)), WaitMs);
    movePointer(QPoint(61, 50));
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(QPoint(61, 50)), WaitMs);
}

// Over the widget the local pointer is hidden while the remote shape is
// drawn in its place, and back once there is no shape.
void TestCursor::localPointerHiddenWhileAShapeIsShown()
{
    const QSize size(5, 5);
    QVERIFY(showShape(pattern(size, 4), holeyMask(size), QPoint(2, 2)));
    QTRY_COMPARE_WITH_TIMEOUT(m_widget->cursor().shape(), Qt::BlankCursor, WaitMs);

    m_server.setCursor(QImage(), {}, QPoint());
    QVERIFY(dropConnection());
    QVERIFY(hasNoShape());
    QCOMPARE(m_widget->cursor().shape(), Qt::ArrowCursor);
    QVERIFY(connectAgain());
    QVERIFY(showShape(pattern(size, 5), holeyMask(size), QPoint(1, 1)));
    QTRY_COMPARE_WITH_TIMEOUT(m_widget->cursor().shape(), Qt::BlankCursor, WaitMs);
}

// The server hides its cursor (libvncserver sends a shape of no size, as
// GNOME's server does while the user types): nothing is drawn at the
// pointer, and the local pointer stays hidden over the widget, until the
// server shows a shape again.
void TestCursor::hiddenByTheServer()
{
    const QSize size(6, 5);
    const QPoint pointer(40, 30);
    QVERIFY(showShape(pattern(size, 11), holeyMask(size), QPoint(2, 1)));
    movePointer(pointer);
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(pointer), WaitMs);

    m_server.setCursor(QImage(), {}, QPoint());
    QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::cursorImage(m_widget.get()).isNull(), WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(QPoint(-1, -1)), WaitMs);
    QCOMPARE(m_widget->cursor().shape(), Qt::BlankCursor);

    QVERIFY(showShape(pattern(size, 12), holeyMask(size), QPoint(1, 1)));
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(pointer), WaitMs);
}

// The viewer looks at the start of each update before the library reads it
// (where libvncclient drops the hidden cursor): a cursor hidden in the same
// update as a large change of the picture, which the library reads past its
// own buffer, leaves that picture intact. The server gathers changes for a
// while, so both go out in one update.
void TestCursor::hiddenInAnUpdateWithAPicture()
{
    TestServer server(ServerSize.width(), ServerSize.height());
    server.setUpdateDelay(300);
    server.fill(Background);
    const QSize size(5, 5);
    server.setCursor(pattern(size, 13), bytes(holeyMask(size)), QPoint(2, 2));
    QVERIFY(server.start());
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), QString());
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    const QPoint pointer(50, 60);
    QMouseEvent move(QEvent::MouseMove, pointer, widget.mapToGlobal(QPointF(pointer)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &move);
    QTRY_VERIFY_WITH_TIMEOUT(!VncWidgetTestAccess::cursorImage(&widget).isNull(), WaitMs);

    const QImage picture = noisePicture(ServerSize, 15);
    server.setCursor(QImage(), {}, QPoint());
    server.setImage(picture);
    QTRY_COMPARE_WITH_TIMEOUT(widget.grab().toImage().convertToFormat(QImage::Format_RGB32),
                              picture, WaitMs);
    QVERIFY(VncWidgetTestAccess::hasCursorShape(&widget));
    QVERIFY(VncWidgetTestAccess::cursorImage(&widget).isNull());
}

// The server drops the viewer; true once the widget has reported the end.
bool TestCursor::dropConnection()
{
    QSignalSpy disconnected(m_widget.get(), &VncWidget::disconnected);
    m_server.dropClients();
    return QTest::qWaitFor([&] { return !disconnected.isEmpty(); }, WaitMs);
}

// True once the widget has a client of a new connection.
bool TestCursor::connectAgain()
{
    const int connections = m_server.totalConnections();
    m_widget->attemptReconnect();
    return QTest::qWaitFor(
        [&] {
            return m_server.totalConnections() > connections
                   && VncWidgetTestAccess::hasClient(m_widget.get());
        },
        WaitMs);
}

bool TestCursor::hasNoShape()
{
    return !VncWidgetTestAccess::hasCursorShape(m_widget.get())
           && VncWidgetTestAccess::cursorImage(m_widget.get()).isNull();
}

// A reconnected server that has no cursor gets none drawn, until it sends one.
void TestCursor::connectionEndClearsTheShape()
{
    const QSize size(6, 4);
    QVERIFY(showShape(pattern(size, 7), holeyMask(size), QPoint(1, 1)));
    movePointer(QPoint(30, 30));
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(QPoint(30, 30)), WaitMs);

    m_server.setCursor(QImage(), {}, QPoint());
    QVERIFY(dropConnection());
    QVERIFY(hasNoShape());
    QVERIFY(connectAgain());
    movePointer(QPoint(31, 30));
    QImage plain(ServerSize, QImage::Format_RGB32);
    plain.fill(Background);
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), plain, WaitMs);
    // The server says it has no cursor: the old shape stays gone.
    QVERIFY(VncWidgetTestAccess::cursorImage(m_widget.get()).isNull());

    QVERIFY(showShape(pattern(size, 8), holeyMask(size), QPoint(0, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(), expectedFrame(QPoint(31, 30)), WaitMs);
}

// A desktop that changes its cursor all day: in the sanitizer build,
// LeakSanitizer checks at exit that no shape's buffers were left behind.
void TestCursor::manyShapesOverSeveralConnections()
{
    for (int connection = 0; connection < 3; ++connection) {
        for (int i = 0; i < 20; ++i) {
            const QSize size(8 + i % 5, 6 + i % 3);
            QVERIFY(showShape(pattern(size, 10 + i), holeyMask(size), QPoint(i % 4, 1)));
        }
        QVERIFY(dropConnection());
        QVERIFY(hasNoShape());
        QVERIFY(connectAgain());
    }
}

QTEST_MAIN(TestCursor)
#include "tst_cursor.moc"

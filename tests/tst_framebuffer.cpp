// The remote screen: the server's pixels in the widget, the status screen,
// desktop-size changes followed by the widget and its main window, repaint
// merging, and servers that announce sizes no viewer should take. Everything
// runs against the real test server, on the offscreen platform.
#include <QTimer> // testaccess.h uses QTimer without including it

#include "app/mainwindow.h"
#include "support/forwardingproxy.h"
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "testaccess.h"
#include "viewer/vncwidget.h"

#include <QMainWindow>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

using Access = VncWidgetTestAccess;

const QString Host = QStringLiteral("127.0.0.1");
// Generous bounds: two shared cores, sanitizer builds.
const int TimeoutMs = 20000;
const int SeriesTimeoutMs = 60000;
// The largest side the viewer takes from a server.
const int MaxSide = 16384;
const qint64 MaxArea = qint64(8192) * 8192;
const QSize MinimumSize(320, 240);

const QRgb Red = qRgb(255, 0, 0);
const QRgb Green = qRgb(0, 255, 0);
const QRgb Blue = qRgb(0, 0, 255);
const QRgb White = qRgb(255, 255, 255);

// Solid areas only, which every encoding carries losslessly: red, green,
// blue and white quarters, and marks of other colours near the corners so
// that a shift, a flip or a wrong row length shows.
QImage picture(QSize size)
{
    const int w = size.width();
    const int h = size.height();
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, w / 2, h / 2, QColor(Red));
    painter.fillRect(w / 2, 0, w - w / 2, h / 2, QColor(Green));
    painter.fillRect(0, h / 2, w / 2, h - h / 2, QColor(Blue));
    painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(White));
    painter.fillRect(1, 2, 5, 3, QColor(qRgb(255, 255, 0)));
    painter.fillRect(w - 4, 0, 4, 1, QColor(qRgb(255, 0, 255)));
    painter.fillRect(0, h - 3, 1, 3, QColor(qRgb(0, 255, 255)));
    painter.fillRect(w - 1, h - 1, 1, 1, QColor(qRgb(0x12, 0x34, 0x56)));
    return image;
}

// Empty when the top left of `shown` holds `expected` pixel for pixel, else
// where it first differs.
QString mismatch(const QImage &shown, const QImage &expected)
{
    if (shown.width() < expected.width() || shown.height() < expected.height())
        return QStringLiteral("shown %1x%2 is smaller than %3x%4")
            .arg(shown.width()).arg(shown.height()).arg(expected.width()).arg(expected.height());
    for (int y = 0; y < expected.height(); ++y) {
        const auto *have = reinterpret_cast<const QRgb *>(shown.constScanLine(y));
        const auto *want = reinterpret_cast<const QRgb *>(expected.constScanLine(y));
        for (int x = 0; x < expected.width(); ++x) {
            if ((have[x] & 0xffffff) != (want[x] & 0xffffff))
                return QStringLiteral("pixel (%1, %2) is #%3, expected #%4")
                    .arg(x).arg(y)
                    .arg(have[x] & 0xffffff, 6, 16, QLatin1Char('0'))
                    .arg(want[x] & 0xffffff, 6, 16, QLatin1Char('0'));
        }
    }
    return QString();
}

QString shows(QWidget *widget, const QImage &expected)
{
    return mismatch(onScreen(widget), expected);
}

bool hasWhite(const QImage &image)
{
    const auto white = [](QRgb p) { return (p & 0xffffff) == 0xffffff; };
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        if (std::any_of(line, line + image.width(), white))
            return true;
    }
    return false;
}

// A colour that no earlier call returned in this process.
QRgb unseenColour()
{
    static int calls = 0;
    ++calls;
    return qRgb(0x31, calls / 256 % 256, calls % 256);
}

// True once the viewer shows the server's picture with a mark in a colour
// no earlier viewer showed: the server has then served it, and so knows
// which size changes it takes. The picture alone does not show that: a new
// framebuffer block may be one an earlier viewer in this process left the
// same picture in.
bool servedBy(TestServer &server, QWidget *viewer)
{
    server.fillRect(QRect(100, 100, 8, 8), unseenColour());
    const QImage expected = server.image();
    return QTest::qWaitFor([&] { return shows(viewer, expected).isEmpty(); }, TimeoutMs);
}

QString connectingText(int port)
{
    return QStringLiteral("Connecting to 127.0.0.1:%1 ...").arg(port);
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

QSize sizeOf(const QList<QVariant> &arguments)
{
    return QSize(arguments.at(0).toInt(), arguments.at(1).toInt());
}

QList<QSize> sizesOf(const QSignalSpy &spy)
{
    QList<QSize> sizes;
    for (const QList<QVariant> &arguments : spy)
        sizes << sizeOf(arguments);
    return sizes;
}

// The size announced last, or an invalid size before the first.
QSize lastSizeOf(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QSize() : sizeOf(spy.last());
}

// The sizes announced, each run of one size counted once: how often the
// viewer announces one size is its own affair.
QList<QSize> distinctSizesOf(const QSignalSpy &spy)
{
    QList<QSize> sizes;
    for (const QSize &size : sizesOf(spy)) {
        if (sizes.isEmpty() || sizes.last() != size)
            sizes << size;
    }
    return sizes;
}

// Whether `part` is `whole` with some entries left out, the order kept.
bool isSubsequence(const QList<QSize> &part, const QList<QSize> &whole)
{
    auto next = whole.cbegin();
    for (const QSize &size : part) {
        next = std::find(next, whole.cend(), size);
        if (next == whole.cend())
            return false;
        ++next;
    }
    return true;
}

std::unique_ptr<VncWidget> viewerOf(int port)
{
    return std::make_unique<VncWidget>(Host, port, QString());
}

bool showAndExpose(QWidget *widget)
{
    widget->show();
    return QTest::qWaitForWindowExposed(widget);
}

// The program's main window around a viewer, built in this process as the
// program builds it (the executable's own window is support/viewerwindow.h's).
struct ProgramMainWindow {
    explicit ProgramMainWindow(int port)
        : viewer(new VncWidget(Host, port, QString(), &window))
    {
        setUpMainWindow(window, viewer);
    }
    QMainWindow window;
    VncWidget *viewer;
};

class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class TestFramebuffer : public QObject
{
    Q_OBJECT

private slots:
    void pictureShownExactly();
    void serverChangesShown();
    void windowFollowsDesktopSize();
    void sizeChangeNamingScreenZeroFollowed();
    void statusLine_data();
    void statusLine();
    void updatesMergeIntoOnePaint();
    void hostileSize_data();
    void hostileSize();
    void sizeFlood();
    void noLeakAcrossSizesAndConnections();
};

void TestFramebuffer::pictureShownExactly()
{
    TestServer server(1024, 768);
    const QImage expected = picture(server.size());
    server.setImage(expected);
    QVERIFY(server.start());
    auto viewer = viewerOf(server.port());
    QVERIFY(showAndExpose(viewer.get()));

    QTRY_COMPARE_WITH_TIMEOUT(shows(viewer.get(), expected), QString(), TimeoutMs);
    // Said once more in the colours' own words: red stays red, blue stays blue.
    const QImage shown = grabbed(viewer.get());
    QCOMPARE(shown.pixel(256, 192) & 0xffffff, Red & 0xffffff);
    QCOMPARE(shown.pixel(768, 192) & 0xffffff, Green & 0xffffff);
    QCOMPARE(shown.pixel(256, 576) & 0xffffff, Blue & 0xffffff);
    QCOMPARE(shown.pixel(768, 576) & 0xffffff, White & 0xffffff);
}

void TestFramebuffer::serverChangesShown()
{
    TestServer server(640, 480);
    QImage expected = picture(server.size());
    server.setImage(expected);
    QVERIFY(server.start());
    auto viewer = viewerOf(server.port());
    QVERIFY(showAndExpose(viewer.get()));
    QTRY_COMPARE_WITH_TIMEOUT(shows(viewer.get(), expected), QString(), TimeoutMs);

    const QList<QPair<QRect, QRgb>> changes = {{QRect(100, 50, 300, 200), qRgb(0x80, 0x40, 0x00)},
                                               {QRect(0, 0, 640, 1), Blue},
                                               {QRect(639, 240, 1, 240), Red}};
    for (const auto &[rect, colour] : changes) {
        server.fillRect(rect, colour);
        QPainter(&expected).fillRect(rect, QColor(colour));
        QTRY_COMPARE_WITH_TIMEOUT(shows(viewer.get(), expected), QString(), TimeoutMs);
    }
}

// The widget takes each size, its minimum size aside, and the main window
// follows; the signal carries the sizes as the server sent them. The last
// step is the widest screen the viewer takes.
void TestFramebuffer::windowFollowsDesktopSize()
{
    TestServer server(1024, 768);
    server.setImage(picture(server.size()));
    QVERIFY(server.start());
    ProgramMainWindow main(server.port());
    QSignalSpy announced(main.viewer, &VncWidget::serverSizeChanged);
    QVERIFY(showAndExpose(&main.window));
    QVERIFY(servedBy(server, main.viewer));

    const QList<QPair<QSize, QSize>> steps = {{QSize(1280, 1024), QSize(1280, 1024)},
                                              {QSize(200, 100), MinimumSize},
                                              {QSize(MaxSide, 240), QSize(MaxSide, 240)}};
    for (const auto &[serverSize, shownSize] : steps) {
        server.resize(serverSize.width(), serverSize.height());
        server.setImage(picture(serverSize));
        QTRY_COMPARE_WITH_TIMEOUT(lastSizeOf(announced), serverSize, TimeoutMs);
        QCOMPARE(main.viewer->size(), shownSize);
        QCOMPARE(main.window.size(), shownSize);
        QTRY_COMPARE_WITH_TIMEOUT(shows(main.viewer, picture(serverSize)), QString(), TimeoutMs);
    }
    QCOMPARE(distinctSizesOf(announced), (QList<QSize>{QSize(1024, 768), QSize(1280, 1024),
                                                       QSize(200, 100), QSize(MaxSide, 240)}));
}

// QEMU names its screen 0 in ExtendedDesktopSize rectangles, which the
// library skips; the viewer must follow such a server's size all the same.
void TestFramebuffer::sizeChangeNamingScreenZeroFollowed()
{
    TestServer server(640, 480);
    server.setExtendedDesktopScreenId(0);
    server.setImage(picture(server.size()));
    QVERIFY(server.start());
    ProgramMainWindow main(server.port());
    QSignalSpy disconnected(main.viewer, &VncWidget::disconnected);
    QVERIFY(showAndExpose(&main.window));
    QTRY_COMPARE_WITH_TIMEOUT(shows(main.viewer, picture(server.size())), QString(), TimeoutMs);

    for (const QSize size : {QSize(720, 400), QSize(1024, 768)}) {
        server.resize(size.width(), size.height());
        server.setImage(picture(size));
        QTRY_COMPARE_WITH_TIMEOUT(main.window.size(), size, TimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(shows(main.viewer, picture(size)), QString(), TimeoutMs);
    }
    QVERIFY2(disconnected.isEmpty(), qPrintable(disconnected.value(0).value(0).toString()));
    // Had the server ever heard that the viewer takes ExtendedDesktopSize, it
    // could have sent such a change (QEMU does when its guest switches modes
    // during set-up) before the viewer could tell it otherwise.
    QVERIFY(!server.extendedDesktopSizeTaken());
}

void TestFramebuffer::statusLine_data()
{
    QTest::addColumn<int>("attempt");
    QTest::newRow("connecting") << 0;
    QTest::newRow("reconnecting, third attempt") << 3;
}

// The status screen compared with a rendering of the expected line; the
// reference is checked to hold text, and another line must not match it.
void TestFramebuffer::statusLine()
{
    QFETCH(int, attempt);
    TestServer server(640, 480);
    QVERIFY(server.start());
    const int port = server.port();
    if (attempt == 0)
        server.stop(); // nothing listens: the first attempt fails, no retry follows
    auto viewer = viewerOf(port);
    QSignalSpy disconnected(viewer.get(), &VncWidget::disconnected);
    QSignalSpy announced(viewer.get(), &VncWidget::serverSizeChanged);
    viewer->resize(560, 200);
    QVERIFY(showAndExpose(viewer.get()));

    QString text = connectingText(port);
    QString otherText = connectingText(port + 1);
    if (attempt == 0) {
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, TimeoutMs);
    } else {
        // The second announcement is queued after publishing has closed any
        // open expect-reconnect window; the window must be opened after that.
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 2, TimeoutMs);
        Access::openExpectReconnectWindow(viewer.get());
        server.stop();
        QTRY_COMPARE_WITH_TIMEOUT(Access::reconnectAttempt(viewer.get()), attempt, SeriesTimeoutMs);
        text = reconnectingText(port, attempt);
        otherText = reconnectingText(port, attempt - 1);
    }
    const QImage shown = grabbed(viewer.get());
    const QImage expected = statusScreen(viewer.get(), text);
    QVERIFY(expected.pixelColor(0, 0) == Qt::black);
    QVERIFY(hasWhite(expected)); // the font rendered text at all
    QCOMPARE(mismatch(shown, expected), QString());
    QVERIFY(!mismatch(shown, statusScreen(viewer.get(), otherText)).isEmpty());
}

// The queued calls stand for a burst of updates from the connection thread
// that all arrive before the GUI thread paints.
void TestFramebuffer::updatesMergeIntoOnePaint()
{
    TestServer server(400, 300);
    server.setImage(picture(server.size()));
    QVERIFY(server.start());
    auto viewer = viewerOf(server.port());
    QVERIFY(showAndExpose(viewer.get()));
    QTRY_COMPARE_WITH_TIMEOUT(shows(viewer.get(), picture(server.size())), QString(), TimeoutMs);
    QCoreApplication::processEvents();

    PaintCounter counter;
    viewer->installEventFilter(&counter);
    for (int i = 0; i < 1000; ++i)
        QMetaObject::invokeMethod(viewer.get(), "onFrameUpdated", Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(counter.paints, 1, TimeoutMs);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 1);
}

void TestFramebuffer::hostileSize_data()
{
    QTest::addColumn<bool>("atConnect");
    QTest::addColumn<QSize>("sent");      // what the real server announces
    QTest::addColumn<QSize>("announced"); // what the proxy passes on instead
    QTest::addColumn<bool>("setUpFails");

    const QSize serverSize(1024, 768);
    const QSize changed(640, 480);
    const auto atConnect = [&](const char *name, QSize announced) {
        QTest::newRow(name) << true << serverSize << announced << true;
    };
    const auto onChange = [&](const char *name, QSize announced) {
        QTest::newRow(name) << false << changed << announced << false;
    };
    atConnect("65535 x 65535 at connect", QSize(65535, 65535));
    onChange("65535 x 65535 on change", QSize(65535, 65535));
    onChange("one wider than taken, on change", QSize(MaxSide + 1, 480));
    atConnect("one taller than taken, at connect", QSize(640, MaxSide + 1));
    onChange("one row more than the largest area, on change", QSize(8192, 8193));
    atConnect("largest width, one row more than the area, at connect", QSize(MaxSide, 4097));
    atConnect("zero width at connect", QSize(0, 768));
    onChange("zero height on change", QSize(640, 0));
}

// The connection ends with its reason; the viewer and its window never take a
// size beyond what is painted safely and afterwards show the status screen.
void TestFramebuffer::hostileSize()
{
    QFETCH(bool, atConnect);
    QFETCH(QSize, sent);
    QFETCH(QSize, announced);
    QFETCH(bool, setUpFails);

    TestServer server(1024, 768);
    server.setImage(picture(server.size()));
    QVERIFY(server.start());
    ForwardingProxy proxy(server.port());
    proxy.rewriteSize(sent, announced);
    QVERIFY(proxy.start());
    const QString endpoint = QStringLiteral("%1:%2").arg(Host).arg(proxy.port());
    ProgramMainWindow main(proxy.port());
    QSignalSpy announcedSizes(main.viewer, &VncWidget::serverSizeChanged);
    QSignalSpy disconnected(main.viewer, &VncWidget::disconnected);
    QVERIFY(showAndExpose(&main.window));

    if (!atConnect) {
        QVERIFY(servedBy(server, main.viewer));
        server.resize(sent.width(), sent.height());
    }
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, TimeoutMs);
    QVERIFY(proxy.sizesRewritten() >= 1);
    const QString reason = setUpFails ? QStringLiteral("Could not connect to %1").arg(endpoint)
                                      : QStringLiteral("Server closed the connection");
    QCOMPARE(disconnected.first().first().toString(), reason);

    const auto bounded = [](QSize size) {
        return size.width() <= MaxSide && size.height() <= MaxSide
               && qint64(size.width()) * size.height() <= MaxArea;
    };
    for (const QSize &size : sizesOf(announcedSizes))
        QVERIFY2(bounded(size), qPrintable(sizeText(size)));
    for (const QWidget *widget : std::initializer_list<QWidget *>{&main.window, main.viewer}) {
        const QSize size = widget->size();
        QVERIFY2(bounded(size) && size.expandedTo(MinimumSize) == size, qPrintable(sizeText(size)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!Access::hasClient(main.viewer), TimeoutMs);
    const QImage statusShown = statusScreen(main.viewer, connectingText(proxy.port()));
    QCOMPARE(mismatch(grabbed(main.viewer), statusShown), QString());
}

// Size changes in quick succession, each with a new picture, while the GUI
// thread keeps painting: the viewer takes every size that reaches it, in
// order, stays connected and ends at the last size with its picture. How
// many reach it depends on how fast it asks for updates: the server merges
// the changes it has not sent yet.
void TestFramebuffer::sizeFlood()
{
    TestServer server(640, 480);
    server.setImage(picture(server.size()));
    QVERIFY(server.start());
    ProgramMainWindow main(server.port());
    QSignalSpy disconnected(main.viewer, &VncWidget::disconnected);
    QSignalSpy announced(main.viewer, &VncWidget::serverSizeChanged);
    QVERIFY(showAndExpose(&main.window));
    QTRY_COMPARE_WITH_TIMEOUT(shows(main.viewer, picture(server.size())), QString(), TimeoutMs);

    QList<QSize> sent{server.size()};
    for (int i = 0; i < 80; ++i) {
        const QSize size(300 + (i * 37) % 900, 200 + (i * 53) % 700);
        sent << size;
        server.resize(size.width(), size.height());
        server.setImage(picture(size));
        QCoreApplication::processEvents();
        main.viewer->repaint();
    }
    const QSize last(777, 555);
    sent << last;
    server.resize(last.width(), last.height());
    server.setImage(picture(last));
    QTRY_COMPARE_WITH_TIMEOUT(main.window.size(), last, TimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(shows(main.viewer, picture(last)), QString(), TimeoutMs);
    QVERIFY(Access::hasClient(main.viewer));
    QCOMPARE(disconnected.size(), 0);
    QCOMPARE(lastSizeOf(announced), last);
    QVERIFY(isSubsequence(distinctSizesOf(announced), sent));
}

// Under AddressSanitizer, LeakSanitizer reports a framebuffer block lost on
// any of these paths when the process ends, which fails the test run: one
// lost block is enough, so each path is taken a few times only.
void TestFramebuffer::noLeakAcrossSizesAndConnections()
{
    TestServer server(640, 480);
    server.setImage(picture(server.size()));
    QVERIFY(server.start());

    for (int cycle = 0; cycle < 6; ++cycle) {
        auto viewer = viewerOf(server.port());
        QSignalSpy disconnected(viewer.get(), &VncWidget::disconnected);
        QVERIFY(showAndExpose(viewer.get()));
        const QImage expected = picture(server.size());
        QTRY_COMPARE_WITH_TIMEOUT(shows(viewer.get(), expected), QString(), TimeoutMs);
        if (cycle % 2 == 0) { // the server ends it; otherwise the viewer does
            server.dropClients();
            QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, TimeoutMs);
        }
    }
    QVERIFY(server.waitForClients(0, TimeoutMs));

    auto viewer = viewerOf(server.port());
    QVERIFY(showAndExpose(viewer.get()));
    QVERIFY(servedBy(server, viewer.get()));
    for (int change = 1; change <= 6; ++change) {
        const QSize size(400 + 16 * change, 300 + 8 * change);
        server.resize(size.width(), size.height());
        server.setImage(picture(size));
        QTRY_COMPARE_WITH_TIMEOUT(Access::clientFrameSize(viewer.get()), size, TimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(shows(viewer.get(), picture(size)), QString(), TimeoutMs);
    }
}

QTEST_MAIN(TestFramebuffer)
#include "tst_framebuffer.moc"

// The real viewer on the X display of a scaled desktop. Whatever factor the
// desktop asks Qt programs to scale by (QT_SCALE_FACTOR,
// QT_SCREEN_SCALE_FACTORS, Xft.dpi, QT_FONT_DPI, two monitors with their
// own factors), one remote pixel is one screen pixel: the window has the
// server's size, shows the server's picture exactly, the pointer reaches
// every remote pixel, and the remote cursor is drawn unscaled at the
// pointer. The program's own texts, the status line and the usage box, grow
// with the factor. Everything is read from the X server: window geometry
// and pixels through xcb; the pointer is moved with xdotool.
#include "support/childprocess.h"
#include "support/picturedifference.h"
#include "support/scaleddesktop.h"
#include "support/scriptedserver.h"
#include "support/testserver.h"
#include "support/viewerprocess.h"
#include "support/xdisplay.h"

#include <QCoreApplication>
#include <QTest>


#include <memory>

static const int WaitMs = 30000;
// The title of the viewer's usage box.
static const QString UsageTitle = QStringLiteral("Quillfrost VNC Viewer");
// Glyphs are hinted to whole pixels: a line of text some 13 pixels high at
// factor 1 may come out a pixel or two shorter or taller than the factor
// says.
static const double TextTolerance = 0.15;

struct NamedDesktop {
    const char *name;
    ScaledDesktop desktop;
};

// With two monitors the left one is the primary: the texts follow its
// factor, and the frame tests move the window onto the right one.
static QList<NamedDesktop> desktops()
{
    const QString byName = QStringLiteral("QT_SCREEN_SCALE_FACTORS=%1=1;%2=2")
                               .arg(QLatin1String(DesktopSetUp::RightMonitor),
                                    QLatin1String(DesktopSetUp::LeftMonitor));
    return {
        {"factor 1 (control)", {{"QT_SCALE_FACTOR=1"}, {}, false, 1}},
        {"QT_SCALE_FACTOR=1.25", {{"QT_SCALE_FACTOR=1.25"}, {}, false, 1.25}},
        {"QT_SCALE_FACTOR=1.5", {{"QT_SCALE_FACTOR=1.5"}, {}, false, 1.5}},
        {"QT_SCALE_FACTOR=2", {{"QT_SCALE_FACTOR=2"}, {}, false, 2}},
        {"QT_SCREEN_SCALE_FACTORS=2", {{"QT_SCREEN_SCALE_FACTORS=2"}, {}, false, 2}},
        {"Xft.dpi 120", {{}, "120", false, 1.25}},
        {"Xft.dpi 192", {{}, "192", false, 2}},
        {"QT_FONT_DPI=192", {{"QT_FONT_DPI=192"}, {}, false, 2}},
        // As in Qt, the screen's factor takes the place of the one from Xft.dpi.
        {"Xft.dpi 192, QT_SCREEN_SCALE_FACTORS=2", {{"QT_SCREEN_SCALE_FACTORS=2"}, "192", false, 2}},
        {"monitors at 1 and 2", {{"QT_SCREEN_SCALE_FACTORS=1;2"}, {}, true, 1}},
        {"monitors at 2 and 1, by name", {{byName}, {}, true, 2}},
    };
}

// Every desktop, for two server sizes: 801x601 divided by 1.25 is not whole.
static void addFrameRows()
{
    QTest::addColumn<ScaledDesktop>("desktop");
    QTest::addColumn<QSize>("serverSize");
    for (const QSize size : {QSize(800, 600), QSize(801, 601)}) {
        for (const NamedDesktop &row : desktops())
            QTest::addRow("%s, %dx%d", row.name, size.width(), size.height())
                << row.desktop << size;
    }
}

static void addTextRows()
{
    QTest::addColumn<ScaledDesktop>("desktop");
    for (const NamedDesktop &row : desktops())
        QTest::newRow(row.name) << row.desktop;
}

static bool xdotool(const QStringList &arguments)
{
    return ChildProcess::succeeds(QStringLiteral("xdotool"), arguments, WaitMs);
}

// Every pixel in a colour of its own, neighbours in a one-pixel checker of
// blue: a picture shifted, stretched or smoothed by a pixel no longer matches.
static QImage pattern(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int blue = ((x + y) & 1) << 7 | (x >> 8) << 2 | (y >> 8);
            image.setPixel(x, y, qRgb(x & 0xff, y & 0xff, blue));
        }
    }
    return image;
}

// The picture with the colours of one odd-sized area inverted.
static QImage withPartChanged(QImage picture)
{
    const QRect part(101, 77, 333, 211);
    for (int y = part.top(); y <= part.bottom(); ++y)
        for (int x = part.left(); x <= part.right(); ++x)
            picture.setPixel(x, y, ~picture.pixel(x, y) | 0xff000000u);
    return picture;
}

// A small patterned cursor with holes in its mask, its hotspot off centre.
// Blue 255 occurs nowhere in the pattern, so every cursor pixel shows.
struct CursorShape {
    QImage image;
    std::vector<uint8_t> mask;
    QPoint hotspot;
};

static CursorShape cursorShape()
{
    CursorShape shape{QImage(7, 5, QImage::Format_RGB32), {}, QPoint(2, 3)};
    for (int y = 0; y < shape.image.height(); ++y) {
        for (int x = 0; x < shape.image.width(); ++x) {
            shape.image.setPixel(x, y, qRgb(255 - 35 * x, 60 * y, 255));
            shape.mask.push_back((x + 2 * y) % 4 != 0);
        }
    }
    return shape;
}

// The picture with the cursor drawn where its hotspot is at the pointer.
static QImage withCursor(QImage picture, const CursorShape &cursor, QPoint pointer)
{
    const QPoint origin = pointer - cursor.hotspot;
    for (int y = 0; y < cursor.image.height(); ++y) {
        for (int x = 0; x < cursor.image.width(); ++x) {
            const QPoint at = origin + QPoint(x, y);
            if (cursor.mask[size_t(y * cursor.image.width() + x)] && picture.rect().contains(at))
                picture.setPixel(at, cursor.image.pixel(x, y));
        }
    }
    return picture;
}

// The frame's corners, the pixels next to two of them, and a few inside.
static QList<QPoint> probePoints(QSize size)
{
    const int right = size.width() - 1;
    const int bottom = size.height() - 1;
    return {QPoint(0, 0),        QPoint(right, 0),
            QPoint(right, bottom), QPoint(0, bottom),
            QPoint(1, 1),        QPoint(right - 1, bottom - 1),
            QPoint(123, 457),    QPoint(right / 2, bottom / 2),
            QPoint(right / 3 + 1, bottom - 2)};
}

static QPoint lastPointer(const TestServer &server)
{
    const auto events = server.pointerEvents();
    return events.empty() ? QPoint(-1, -1) : QPoint(events.back().x, events.back().y);
}

// The smallest rectangle around the pixels that pass the test.
template<typename Test>
static QRect boundingBox(const QImage &image, Test test)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (test(image.pixel(x, y)))
                box |= QRect(x, y, 1, 1);
    return box;
}

// Whether every pixel along the picture's edges passes the test: an X
// window that its client has not painted yet shows what was below it.
template<typename Test>
static bool edgesAre(const QImage &image, Test test)
{
    if (image.isNull())
        return false;
    const QRect inside = image.rect().adjusted(1, 1, -1, -1);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!inside.contains(x, y) && !test(image.pixel(x, y)))
                return false;
    return true;
}

static bool isBlack(QRgb pixel)
{
    return (pixel & 0xffffff) == 0;
}

static bool isBright(QRgb pixel)
{
    return qGray(pixel) >= 0x80;
}

// Text on the usage box's light background; its red icon is not dark.
static bool isDark(QRgb pixel)
{
    return qMax(qMax(qRed(pixel), qGreen(pixel)), qBlue(pixel)) < 0x60;
}

static bool isLight(QRgb pixel)
{
    return qGray(pixel) >= 0xc0;
}

// The first line of text from the top: the rows from the first with dark
// pixels down to the next without.
static QRect firstTextLine(const QImage &image)
{
    QRect line;
    for (int y = 0; y < image.height(); ++y) {
        const QRect row = boundingBox(image.copy(0, y, image.width(), 1), isDark);
        if (row.isEmpty() && !line.isEmpty())
            break;
        if (!row.isEmpty())
            line |= row.translated(0, y);
    }
    return line;
}

// Empty when `shown` is about `factor` times `reference`.
static QString scaledBy(int shown, int reference, double factor)
{
    const double ratio = double(shown) / reference;
    if (qAbs(ratio / factor - 1) <= TextTolerance)
        return QString();
    return QStringLiteral("%1 pixels, %2 times the %3 at factor 1")
        .arg(shown)
        .arg(ratio)
        .arg(reference);
}

class TestScalingEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void framePixelForPixel_data();
    void framePixelForPixel();
    void pointerAndCursorPixelForPixel_data();
    void pointerAndCursorPixelForPixel();
    void statusLineFollowsTheScale_data();
    void statusLineFollowsTheScale();
    void usageBoxFollowsTheScale_data();
    void usageBoxFollowsTheScale();

private:
    void stopViewer();
    void startViewer(const ScaledDesktop &desktop, const QStringList &arguments);
    QString viewServer(const TestServer &server, const ScaledDesktop &desktop,
                       const QImage &picture);
    template<typename Test>
    QImage pictureOnceShown(const QString &title, Test shown);
    QImage statusScreen(const ScaledDesktop &desktop);
    QImage usageBox(const ScaledDesktop &desktop);

    XDisplay m_display;
    // Takes a viewer and never says a word: the viewer shows its status
    // screen until it gives up.
    ScriptedServer m_silentServer{Script{step::stall()}};
    QString m_title;
    std::unique_ptr<DesktopSetUp> m_desktop;
    std::unique_ptr<ViewerProcess> m_viewer;
    xcb_window_t m_window = 0;
    // What each text looks like at factor 1.
    QRect m_statusReference;
    QRect m_usageReference;
};

void TestScalingEndToEnd::initTestCase()
{
    QVERIFY(m_display.isValid());
    QVERIFY(m_silentServer.start());
    m_title = QStringLiteral("quillfrost-e2e-scaling-%1").arg(QCoreApplication::applicationPid());
    m_statusReference = boundingBox(statusScreen(ScaledDesktop()), isBright);
    m_usageReference = firstTextLine(usageBox(ScaledDesktop()));
    stopViewer();
    QVERIFY(!m_statusReference.isEmpty());
    QVERIFY(!m_usageReference.isEmpty());
}

void TestScalingEndToEnd::cleanup()
{
    if (QTest::currentTestFailed() && m_viewer)
        qWarning("The viewer wrote: %s", m_viewer->standardError().constData());
    stopViewer();
}

// The viewer ends before the display is put back.
void TestScalingEndToEnd::stopViewer()
{
    m_viewer.reset();
    m_window = 0;
    m_desktop.reset();
}

// Sets the display up as the desktop asks, the first time, and starts a
// viewer on it.
void TestScalingEndToEnd::startViewer(const ScaledDesktop &desktop, const QStringList &arguments)
{
    m_viewer.reset();
    if (!m_desktop)
        m_desktop = std::make_unique<DesktopSetUp>(m_display, desktop);
    m_viewer = std::make_unique<ViewerProcess>(QStringLiteral(QUILLFROST_VIEWER_PATH));
    m_viewer->setEnvironment(viewerEnvironment(desktop));
    m_viewer->start(arguments);
}

// Starts the viewer on the server, with the pointer away from where its
// window appears, and waits for the window to take the server's size. With
// two monitors, then moves it onto the second, of the other factor (after
// the resize, so that the two cannot cross). Then waits for the window to
// show the server's picture: the window takes its size while the viewer sets
// the connection up, and only once it shows an update does the viewer pass
// input on to the server. Empty when all went well.
QString TestScalingEndToEnd::viewServer(const TestServer &server, const ScaledDesktop &desktop,
                                        const QImage &picture)
{
    const QSize root = m_display.screenSize();
    if (!xdotool({"mousemove", QString::number(root.width() - 1),
                  QString::number(root.height() - 1)}))
        return QStringLiteral("the pointer did not move");
    startViewer(desktop, {"127.0.0.1", QString::number(server.port()), "--title", m_title});
    if (!m_desktop->error().isEmpty())
        return m_desktop->error();
    QSize size;
    const bool sized = QTest::qWaitFor(
        [&] {
            m_window = m_display.findWindow(m_title);
            size = m_display.geometry(m_window).size();
            return size == server.size();
        },
        WaitMs);
    if (!sized)
        return QStringLiteral("the window is %1x%2").arg(size.width()).arg(size.height());
    if (!m_desktop->secondMonitor().isEmpty())
        m_display.moveWindow(m_window, m_desktop->secondMonitor().topLeft() + QPoint(37, 23));
    QString difference;
    const bool shown = QTest::qWaitFor(
        [&] {
            difference = pictureMismatch(m_display.windowContents(m_window), picture);
            return difference.isEmpty();
        },
        WaitMs);
    return shown ? QString() : difference;
}

void TestScalingEndToEnd::framePixelForPixel_data()
{
    addFrameRows();
}

// The window shows the server's picture, and then a change to part of it,
// pixel for pixel; with two monitors, on the one of the other factor.
void TestScalingEndToEnd::framePixelForPixel()
{
    QFETCH(ScaledDesktop, desktop);
    QFETCH(QSize, serverSize);

    TestServer server(serverSize.width(), serverSize.height());
    const QImage first = pattern(serverSize);
    server.setImage(first);
    QVERIFY(server.start());
    QCOMPARE(viewServer(server, desktop, first), QString());

    const QImage second = withPartChanged(first);
    server.setImage(second);
    QTRY_COMPARE_WITH_TIMEOUT(pictureMismatch(m_display.windowContents(m_window), second),
                              QString(), WaitMs);
}

void TestScalingEndToEnd::pointerAndCursorPixelForPixel_data()
{
    addFrameRows();
}

// A pointer on pixel (x, y) of the frame reaches the server as (x, y), and
// the remote cursor is drawn there, unscaled, hotspot on the pointer.
void TestScalingEndToEnd::pointerAndCursorPixelForPixel()
{
    QFETCH(ScaledDesktop, desktop);
    QFETCH(QSize, serverSize);

    TestServer server(serverSize.width(), serverSize.height());
    const QImage picture = pattern(serverSize);
    server.setImage(picture);
    const CursorShape cursor = cursorShape();
    server.setCursor(cursor.image, cursor.mask, cursor.hotspot);
    QVERIFY(server.start());
    QCOMPARE(viewServer(server, desktop, picture), QString());

    for (const QPoint point : probePoints(serverSize)) {
        QVERIFY(xdotool({"mousemove", "--window", QString::number(m_window),
                         QString::number(point.x()), QString::number(point.y())}));
        QTRY_COMPARE_WITH_TIMEOUT(lastPointer(server), point, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(
            pictureMismatch(m_display.windowContents(m_window),
                            withCursor(picture, cursor, point)),
            QString(), WaitMs);
    }
}

// The picture of the window with this title once it passes the test, or a
// null image when the viewer ended before.
template<typename Test>
QImage TestScalingEndToEnd::pictureOnceShown(const QString &title, Test shown)
{
    QImage picture;
    const bool done = QTest::qWaitFor(
        [&] {
            const xcb_window_t window = m_display.findWindow(title);
            picture = window ? m_display.windowContents(window) : QImage();
            return shown(picture) || !m_viewer->isRunning();
        },
        WaitMs);
    return done && shown(picture) ? picture : QImage();
}

// What a viewer waiting for the silent server shows, or a null image. The
// viewer gives up on that server after its read timeout (2 s) and closes its
// window; when that comes before the picture is taken, a fresh viewer tries
// again.
QImage TestScalingEndToEnd::statusScreen(const ScaledDesktop &desktop)
{
    const auto isStatusScreen = [](const QImage &image) {
        return edgesAre(image, isBlack) && !boundingBox(image, isBright).isEmpty();
    };
    const QStringList arguments = {"127.0.0.1", QString::number(m_silentServer.port()),
                                   "--title", m_title};
    for (int attempt = 0; attempt < 10; ++attempt) {
        startViewer(desktop, arguments);
        const QImage shown = pictureOnceShown(m_title, isStatusScreen);
        if (!shown.isNull())
            return shown;
        qInfo("The viewer ended before its status screen was seen; once more.");
    }
    return QImage();
}

void TestScalingEndToEnd::statusLineFollowsTheScale_data()
{
    addTextRows();
}

// The status line is drawn the desktop's factor larger, in both directions.
void TestScalingEndToEnd::statusLineFollowsTheScale()
{
    QFETCH(ScaledDesktop, desktop);

    const QRect text = boundingBox(statusScreen(desktop), isBright);
    QVERIFY(!text.isEmpty());
    const QRect &reference = m_statusReference;
    QCOMPARE(scaledBy(text.width(), reference.width(), desktop.factor), QString());
    QCOMPARE(scaledBy(text.height(), reference.height(), desktop.factor), QString());
}

// The usage box of a viewer started without arguments, or a null image.
// The box is then closed, and the viewer must end with status 1.
QImage TestScalingEndToEnd::usageBox(const ScaledDesktop &desktop)
{
    const auto isUsageBox = [](const QImage &image) {
        return edgesAre(image, isLight) && !boundingBox(image, isDark).isEmpty();
    };
    startViewer(desktop, {});
    const QImage shown = pictureOnceShown(UsageTitle, isUsageBox);
    const xcb_window_t window = m_display.findWindow(UsageTitle);
    if (shown.isNull() || !window || !askWindowToClose(window) || !m_viewer->waitForExit(WaitMs)
        || m_viewer->exitCode() != 1)
        return QImage();
    return shown;
}

void TestScalingEndToEnd::usageBoxFollowsTheScale_data()
{
    addTextRows();
}

// The usage box's text is drawn the desktop's factor taller (the box wraps
// a line that has grown too wide).
void TestScalingEndToEnd::usageBoxFollowsTheScale()
{
    QFETCH(ScaledDesktop, desktop);

    const QRect line = firstTextLine(usageBox(desktop));
    QVERIFY(!line.isEmpty());
    QCOMPARE(scaledBy(line.height(), m_usageReference.height(), desktop.factor), QString());
}

QTEST_MAIN(TestScalingEndToEnd)
#include "e2e_scaling.moc"

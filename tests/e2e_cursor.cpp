// The real viewer on the X display against TigerVNC's Xvnc: the X cursor of
// the remote desktop, set with xsetroot, is drawn in the viewer's window at
// the local pointer (moved with xdotool). The cursor Xvnc itself shows is
// read through XFixes on its display; the window's pixels are grabbed from
// the local X server.
#include "support/viewerprocess.h"
#include "support/xvncprocess.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>

static const int WaitMs = 30000;
static const QSize DesktopSize(400, 300);

struct XCursor {
    QImage image; // QImage::Format_ARGB32_Premultiplied, as X keeps it
    QPoint hotspot;
};

// A connection to the X server on another display.
class XConnection
{
public:
    explicit XConnection(const QString &display)
        : m_connection(xcb_connect(display.toLatin1().constData(), nullptr))
    {
    }
    ~XConnection() { xcb_disconnect(m_connection); }
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    bool isValid() const { return !xcb_connection_has_error(m_connection); }

    // The picture of the root window: the desktop without its cursor.
    QImage rootPicture(QSize size) const
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            m_connection,
            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0,
                          uint16_t(size.width()), uint16_t(size.height()), ~0u),
            nullptr);
        if (!reply)
            return QImage();
        const QImage view(xcb_get_image_data(reply), size.width(), size.height(),
                          size.width() * 4, QImage::Format_RGB32);
        QImage picture = view.copy();
        free(reply);
        return picture;
    }

    // The cursor the server shows now, or a null image.
    XCursor cursor() const
    {
        // XFixes answers only clients that have told it their version.
        free(xcb_xfixes_query_version_reply(
            m_connection, xcb_xfixes_query_version(m_connection, 4, 0), nullptr));
        xcb_xfixes_get_cursor_image_reply_t *reply = xcb_xfixes_get_cursor_image_reply(
            m_connection, xcb_xfixes_get_cursor_image(m_connection), nullptr);
        if (!reply)
            return {};
        const QImage view(
            reinterpret_cast<const uchar *>(xcb_xfixes_get_cursor_image_cursor_image(reply)),
            reply->width, reply->height, reply->width * 4, QImage::Format_ARGB32_Premultiplied);
        XCursor cursor{view.copy(), QPoint(reply->xhot, reply->yhot)};
        free(reply);
        return cursor;
    }

private:
    xcb_connection_t *m_connection;
};

static bool run(const QString &program, const QStringList &arguments,
                const QString &display = QString())
{
    QProcess process;
    if (!display.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    const bool ok = process.waitForFinished(WaitMs) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (!ok)
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(arguments.join(' ')),
                 process.readAllStandardError().constData());
    return ok;
}

// The first pixel where the window does not show the desktop with the cursor
// drawn at pointer minus hotspot; empty when all agree. The RFB cursor has no
// partial transparency, so pixels of a themed cursor's soft edge may go
// either way.
static QString mismatch(const QImage &shown, const QImage &desktop, const XCursor &cursor,
                        QPoint pointer)
{
    if (shown.size() != desktop.size())
        return QStringLiteral("the window is %1x%2").arg(shown.width()).arg(shown.height());
    const QRect drawn(pointer - cursor.hotspot, cursor.image.size());
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            QRgb expected = desktop.pixel(x, y);
            if (drawn.contains(x, y)) {
                const QRgb pixel = cursor.image.pixel(QPoint(x, y) - drawn.topLeft());
                if (qAlpha(pixel) == 255)
                    expected = pixel;
                else if (qAlpha(pixel) != 0)
                    continue;
            }
            if (shown.pixel(x, y) != expected)
                return QStringLiteral("(%1, %2) shows %3, expected %4")
                    .arg(x)
                    .arg(y)
                    .arg(shown.pixel(x, y), 8, 16, QLatin1Char('0'))
                    .arg(expected, 8, 16, QLatin1Char('0'));
        }
    }
    return QString();
}

static int opaquePixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) == 255;
    return count;
}

class TestCursorEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void desktopCursorAtThePointer_data();
    void desktopCursorAtThePointer();

private:
    bool moveTo(QPoint pos);
    QImage windowPicture() const;

    XvncProcess m_xvnc{DesktopSize};
    std::unique_ptr<ViewerProcess> m_viewer;
    QString m_window; // X window id of the viewer, as xdotool prints it
};

void TestCursorEndToEnd::initTestCase()
{
    QVERIFY2(m_xvnc.start(), qPrintable(m_xvnc.errorString()));
    const QString title =
        QStringLiteral("quillfrost-e2e-cursor-%1").arg(QCoreApplication::applicationPid());
    m_viewer = std::make_unique<ViewerProcess>(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(m_viewer->start({QStringLiteral("127.0.0.1"), QString::number(m_xvnc.port()),
                             QStringLiteral("--title"), title}));
    QTRY_COMPARE_WITH_TIMEOUT(ViewerProcess::windowSize(title), DesktopSize, WaitMs);
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {"search", "--onlyvisible", "--name", '^' + title + '$'});
    QVERIFY(search.waitForFinished(WaitMs));
    m_window = QString::fromLatin1(search.readAllStandardOutput().trimmed());
    QVERIFY(!m_window.isEmpty() && !m_window.contains('\n'));
}

void TestCursorEndToEnd::cleanupTestCase()
{
    m_viewer.reset();
    m_xvnc.stop();
}

bool TestCursorEndToEnd::moveTo(QPoint pos)
{
    return run(QStringLiteral("xdotool"), {"mousemove", "--sync", "--window", m_window,
                                           QString::number(pos.x()), QString::number(pos.y())});
}

QImage TestCursorEndToEnd::windowPicture() const
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(m_window.toULongLong())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

void TestCursorEndToEnd::desktopCursorAtThePointer_data()
{
    QTest::addColumn<QString>("cursorName");

    QTest::newRow("hand2") << QStringLiteral("hand2");
    QTest::newRow("xterm (I-beam)") << QStringLiteral("xterm");
    QTest::newRow("crosshair") << QStringLiteral("crosshair");
}

// The window shows the desktop with its cursor at the pointer, and nowhere
// else, wherever the pointer goes.
void TestCursorEndToEnd::desktopCursorAtThePointer()
{
    QFETCH(QString, cursorName);

    QVERIFY(run(QStringLiteral("xsetroot"), {"-cursor_name", cursorName}, m_xvnc.display()));
    const XConnection xvnc(m_xvnc.display());
    QVERIFY(xvnc.isValid());
    const XCursor cursor = xvnc.cursor();
    QVERIFY(opaquePixels(cursor.image) > 10);
    const QImage desktop = xvnc.rootPicture(DesktopSize);
    QVERIFY(!desktop.isNull());

    for (const QPoint pointer : {QPoint(100, 90), QPoint(280, 210), QPoint(3, 2)}) {
        QVERIFY(moveTo(pointer));
        QTRY_COMPARE_WITH_TIMEOUT(mismatch(windowPicture(), desktop, cursor, pointer), QString(),
                                  WaitMs);
    }
}

QTEST_MAIN(TestCursorEndToEnd)
#include "e2e_cursor.moc"

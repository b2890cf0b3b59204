// The real viewer on the X display against TigerVNC's Xvnc: the X cursor of
// the remote desktop, set with xsetroot, is drawn in the viewer's window at
// the local pointer (moved with xdotool). The cursor Xvnc itself shows is
// read through XFixes on its display; the window's pixels are grabbed from
// the local X server.
#include "support/childprocess.h"
#include "support/viewerprocess.h"
#include "support/xdisplay.h"
#include "support/xvncprocess.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <memory>

static const int WaitMs = 30000;
static const QSize DesktopSize(400, 300);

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
    const quint32 window = ViewerProcess::windowId(title);
    QVERIFY(window != 0);
    m_window = QString::number(window);
}

void TestCursorEndToEnd::cleanupTestCase()
{
    m_viewer.reset();
    m_xvnc.stop();
}

bool TestCursorEndToEnd::moveTo(QPoint pos)
{
    return ChildProcess::succeeds(QStringLiteral("xdotool"),
                                  {"mousemove", "--sync", "--window", m_window,
                                   QString::number(pos.x()), QString::number(pos.y())},
                                  WaitMs);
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

    QVERIFY(ChildProcess::succeeds(QStringLiteral("xsetroot"), {"-cursor_name", cursorName},
                                   WaitMs, m_xvnc.display()));
    const XDisplay xvnc(m_xvnc.display());
    QVERIFY(xvnc.isValid());
    const XCursor cursor = xvnc.cursor();
    QVERIFY(opaquePixels(cursor.image) > 10);
    const QImage desktop = xvnc.picture();
    QVERIFY(!desktop.isNull());

    for (const QPoint pointer : {QPoint(100, 90), QPoint(280, 210), QPoint(3, 2)}) {
        QVERIFY(moveTo(pointer));
        QTRY_COMPARE_WITH_TIMEOUT(cursorMismatch(windowPicture(), desktop, cursor, pointer),
                                  QString(), WaitMs);
    }
}

QTEST_MAIN(TestCursorEndToEnd)
#include "e2e_cursor.moc"

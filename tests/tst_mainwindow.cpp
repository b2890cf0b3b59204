// The main window around the viewer, set up as the program sets it up: its
// size before and after the server's is known, and how it ends when the
// viewer gives up.
#include "app/mainwindow.h"
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "testaccess.h"

#include <QMainWindow>
#include <QRegularExpression>
#include <QTest>

namespace {

const int Timeout = 30000;
const QString Loopback = QStringLiteral("127.0.0.1");

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void startsAt1024x768ThenTakesTheServerSize();
    void givingUpWritesOneLineAndClosesTheWindow();
};

void TestMainWindow::startsAt1024x768ThenTakesTheServerSize()
{
    TestServer server(640, 480);
    QVERIFY(server.start());
    QMainWindow window;
    auto *viewer = new VncWidget(Loopback, server.port(), QString(), &window);
    setUpMainWindow(window, viewer);
    window.show();
    // The server's size reaches the window only through queued calls, which
    // the event loop has not delivered yet.
    QCOMPARE(window.size(), QSize(1024, 768));
    QCOMPARE(window.centralWidget(), viewer);

    QTRY_COMPARE_WITH_TIMEOUT(window.size(), QSize(640, 480), Timeout);
    QVERIFY(window.isVisible());
}

void TestMainWindow::givingUpWritesOneLineAndClosesTheWindow()
{
    const RefusingPort refusing;
    const int port = refusing.port();
    QVERIFY(port > 0);
    const QByteArray line = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): "
                            + couldNotConnect(Loopback, port).toUtf8();
    QTest::ignoreMessage(QtWarningMsg, line.constData());
    QTest::failOnWarning(QRegularExpression(QStringLiteral("gave up reconnecting")));

    QMainWindow window;
    auto *viewer = new VncWidget(Loopback, port, QString(), &window);
    setUpMainWindow(window, viewer);
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), Timeout);
    QVERIFY(VncWidgetTestAccess::thread(viewer)->wait(Timeout));
    QTest::qWait(VncWidget::ReconnectDelayMs + 500); // a retry would have begun: no second line
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"

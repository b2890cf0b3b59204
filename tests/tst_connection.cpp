// The viewer widget's connection lifecycle against the real test server:
// connecting and publishing the client, the ways a connection ends (refused,
// impossible port, dropped by the server, closed, destroyed), a retry series
// inside the expect-reconnect window that reaches the server again (giving
// up after eight retries is tst_reconnectsignal's), and what repeated
// connections leave behind.
#include "support/forwardingproxy.h"
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "testaccess.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

#include <dirent.h>
#include <sys/inotify.h>

namespace {

using Access = VncWidgetTestAccess;

// Generous: the machine is shared and the sanitizer build is slow.
const int Timeout = 30000;
// A retry starts 1500 ms after a connection end has been handled: this long
// after the end was seen, one would have begun.
const int LongerThanRetryDelayMs = VncWidget::ReconnectDelayMs + 500;
const QString Loopback = QStringLiteral("127.0.0.1");

int entriesIn(const char *directory)
{
    DIR *dir = opendir(directory);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

int openDescriptors() { return entriesIn("/proc/self/fd"); }
int runningThreads() { return entriesIn("/proc/self/task"); }

// What the widget tells the world. `connected` is emitted on the connection
// thread, so it is counted there.
struct WidgetSignals
{
    explicit WidgetSignals(VncWidget *widget)
        : disconnected(widget, &VncWidget::disconnected),
          sizes(widget, &VncWidget::serverSizeChanged)
    {
        QObject::connect(widget, &VncWidget::connected, widget, [this] { ++connected; },
                         Qt::DirectConnection);
    }

    QString reason() const
    {
        return disconnected.isEmpty() ? QString() : disconnected.last().at(0).toString();
    }

    QSignalSpy disconnected;
    QSignalSpy sizes;
    std::atomic<int> connected{0};
};

// Publishing a client queues the closing of the expect-reconnect window and
// then a resize onto the GUI thread; once the resize has arrived, a window
// opened from here on belongs to the time after this connection was made.
void waitUntilPublished(VncWidget *widget, const WidgetSignals &signals_, int connections)
{
    QTRY_VERIFY_WITH_TIMEOUT(Access::hasClient(widget), Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(signals_.sizes.count(), 2 * connections, Timeout);
}

// Reports whether anything opened or read a file since the watch began.
class FileAccessWatch
{
public:
    explicit FileAccessWatch(const QString &path)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~FileAccessWatch() { close(m_fd); }
    FileAccessWatch(const FileAccessWatch &) = delete;
    FileAccessWatch &operator=(const FileAccessWatch &) = delete;

    bool touched() const
    {
        char events[4096];
        return read(m_fd, events, sizeof(events)) > 0;
    }

private:
    const int m_fd;
};

} // namespace

class TestConnection : public QObject
{
    Q_OBJECT

private slots:
    void connectsAndPublishesTheClient();
    void refusedConnectionGivesUp();
    void portOutsideRangeNeverReachesTheLibrary_data();
    void portOutsideRangeNeverReachesTheLibrary();
    void serverDropGivesUpWithoutRetry();
    void closeStopsTheThreadQuietly();
    void destroyStopsTheThread_data();
    void destroyStopsTheThread();
    void retrySeriesReconnectsWhenTheServerReturns();
    void repeatedConnectionsLeaveNothingBehind();

private:
    void connectAndEnd(TestServer &server, int how);
};

void TestConnection::connectsAndPublishesTheClient()
{
    TestServer server(800, 600);
    QVERIFY(server.start());
    VncWidget widget(Loopback, server.port(), QString());
    WidgetSignals signals_(&widget);
    QVERIFY(Access::thread(&widget)); // started by the constructor

    QTRY_VERIFY_WITH_TIMEOUT(Access::hasClient(&widget), Timeout);
    QCOMPARE(Access::clientFrameSize(&widget), QSize(800, 600));
    QTRY_COMPARE_WITH_TIMEOUT(signals_.connected.load(), 1, Timeout);
    // Once from the framebuffer allocation, once from the publication.
    QTRY_COMPARE_WITH_TIMEOUT(signals_.sizes.count(), 2, Timeout);
    for (const QList<QVariant> &size : std::as_const(signals_.sizes))
        QCOMPARE(size, (QList<QVariant>{800, 600}));
    QCOMPARE(widget.size(), QSize(800, 600));
    QCOMPARE(server.clientCount(), 1);
    QCOMPARE(Access::reconnectAttempt(&widget), 0);
    QVERIFY(signals_.disconnected.isEmpty());
}

void TestConnection::refusedConnectionGivesUp()
{
    const RefusingPort refusing;
    const int port = refusing.port();
    QVERIFY(port > 0);
    VncWidget widget(Loopback, port, QString());
    WidgetSignals signals_(&widget);

    QTRY_COMPARE_WITH_TIMEOUT(signals_.disconnected.count(), 1, Timeout);
    QCOMPARE(signals_.reason(), couldNotConnect(Loopback, port));
    QCOMPARE(signals_.connected.load(), 0);
    QVERIFY(signals_.sizes.isEmpty());
    QVERIFY(!Access::hasClient(&widget));
    QCOMPARE(Access::reconnectAttempt(&widget), 0);
}

// The library would wrap a port above 65535 to 16 bits and connect there,
// and with -1 it would replay a session recording from the file named by the
// host. Neither may happen: such a port fails like a refused connection.
void TestConnection::portOutsideRangeNeverReachesTheLibrary_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("hostIsFile");
    QTest::addColumn<bool>("addServerPort");

    QTest::newRow("0") << 0 << false << false;
    QTest::newRow("-1, host names a file") << -1 << true << false;
    QTest::newRow("70000") << 70000 << false << false;
    QTest::newRow("65536 + the server's port") << 65536 << false << true;
}

void TestConnection::portOutsideRangeNeverReachesTheLibrary()
{
    QFETCH(int, port);
    QFETCH(bool, hostIsFile);
    QFETCH(bool, addServerPort);

    TestServer server;
    QVERIFY(server.start());
    if (addServerPort)
        port += server.port();
    QTemporaryFile recording;
    QVERIFY(recording.open());
    recording.write("vncLog0.0");
    recording.flush();
    const FileAccessWatch recordingWatch(recording.fileName());
    const QString host = hostIsFile ? recording.fileName() : Loopback;

    VncWidget widget(host, port, QString());
    WidgetSignals signals_(&widget);
    QTRY_COMPARE_WITH_TIMEOUT(signals_.disconnected.count(), 1, Timeout);
    QCOMPARE(signals_.reason(), couldNotConnect(host, port));
    QCOMPARE(signals_.connected.load(), 0);
    QVERIFY(signals_.sizes.isEmpty());
    QVERIFY(Access::thread(&widget)->wait(Timeout));
    QCOMPARE(server.totalConnections(), 0);
    QVERIFY(!recordingWatch.touched());
}

void TestConnection::serverDropGivesUpWithoutRetry()
{
    TestServer server;
    QVERIFY(server.start());
    VncWidget widget(Loopback, server.port(), QString());
    WidgetSignals signals_(&widget);
    QTRY_VERIFY_WITH_TIMEOUT(Access::hasClient(&widget), Timeout);

    server.dropClients();
    QTRY_COMPARE_WITH_TIMEOUT(signals_.disconnected.count(), 1, Timeout);
    const QStringList serverEnds{QStringLiteral("Server closed the connection"),
                                 QStringLiteral("Connection lost")};
    QVERIFY2(serverEnds.contains(signals_.reason()), qPrintable(signals_.reason()));
    QVERIFY(Access::thread(&widget)->wait(Timeout));
    QVERIFY(!Access::hasClient(&widget));

    // The expect-reconnect window is closed: no retry follows.
    QTest::qWait(LongerThanRetryDelayMs);
    QCOMPARE(server.totalConnections(), 1);
    QCOMPARE(signals_.disconnected.count(), 1);
    QCOMPARE(Access::reconnectAttempt(&widget), 0);
}

void TestConnection::closeStopsTheThreadQuietly()
{
    TestServer server;
    QVERIFY(server.start());
    VncWidget widget(Loopback, server.port(), QString());
    WidgetSignals signals_(&widget);
    widget.show();
    QTRY_VERIFY_WITH_TIMEOUT(Access::hasClient(&widget), Timeout);
    VncThread *thread = Access::thread(&widget);

    QVERIFY(widget.close());
    QVERIFY(thread->wait(Timeout));
    QVERIFY(!Access::hasClient(&widget));
    QVERIFY(server.waitForClients(0, Timeout));

    QTest::qWait(LongerThanRetryDelayMs);
    QVERIFY(signals_.disconnected.isEmpty());
    QCOMPARE(server.totalConnections(), 1);
    QCOMPARE(Access::thread(&widget), thread);
}

// The destructor must stop the thread and wait for it, however far the
// connection has come; under AddressSanitizer any later use of the widget by
// the thread is an error.
void TestConnection::destroyStopsTheThread_data()
{
    QTest::addColumn<QString>("stage");
    QTest::newRow("connecting, server silent") << "silent";
    QTest::newRow("connecting, just started") << "started";
    QTest::newRow("connected") << "connected";
}

void TestConnection::destroyStopsTheThread()
{
    QFETCH(QString, stage);
    TestServer server;
    QVERIFY(server.start());
    ForwardingProxy proxy(server.port());
    QVERIFY(proxy.start());
    if (stage == QLatin1String("silent"))
        proxy.holdServerBytes();

    auto widget = std::make_unique<VncWidget>(Loopback, proxy.port(), QString());
    if (stage == QLatin1String("silent"))
        QTRY_VERIFY_WITH_TIMEOUT(proxy.isForwarding(), Timeout);
    if (stage == QLatin1String("connected"))
        QTRY_VERIFY_WITH_TIMEOUT(Access::hasClient(widget.get()), Timeout);

    widget.reset();
    QVERIFY(server.waitForClients(0, Timeout));
    QCoreApplication::processEvents(); // nothing may still be queued for the widget
}

void TestConnection::retrySeriesReconnectsWhenTheServerReturns()
{
    TestServer server;
    QVERIFY(server.start());
    const int port = server.port();
    VncWidget widget(Loopback, port, QString());
    WidgetSignals signals_(&widget);
    waitUntilPublished(&widget, signals_, 1);

    Access::openExpectReconnectWindow(&widget);
    server.stop();
    QTRY_VERIFY_WITH_TIMEOUT(Access::reconnectAttempt(&widget) >= 2, Timeout);
    QVERIFY(server.start(port));
    waitUntilPublished(&widget, signals_, 2);
    QCOMPARE(Access::reconnectAttempt(&widget), 0);
    QVERIFY(!Access::expectReconnect(&widget));
    QVERIFY(signals_.disconnected.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(signals_.connected.load(), 2, Timeout);

    // The reconnection closed the window: the next loss gives up at once.
    server.dropClients();
    QTRY_COMPARE_WITH_TIMEOUT(signals_.disconnected.count(), 1, Timeout);
    QCOMPARE(Access::reconnectAttempt(&widget), 0);
    QTest::qWait(LongerThanRetryDelayMs);
    QCOMPARE(server.totalConnections(), 1);
}

// Ends one connection: the server drops it (0), the widget is closed (1), or
// the widget is destroyed while connected (2).
void TestConnection::connectAndEnd(TestServer &server, int how)
{
    auto widget = std::make_unique<VncWidget>(Loopback, server.port(), QString());
    QSignalSpy disconnected(widget.get(), &VncWidget::disconnected);
    QTRY_VERIFY_WITH_TIMEOUT(Access::hasClient(widget.get()), Timeout);
    if (how == 0) {
        server.dropClients();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, Timeout);
    } else if (how == 1) {
        widget->close();
        QVERIFY(Access::thread(widget.get())->wait(Timeout));
    }
    widget.reset();
    QVERIFY(server.waitForClients(0, Timeout));
}

// Descriptors and threads are counted before and after. Leaked memory of
// our own, a framebuffer block or a client record, fails the sanitizer
// build: LeakSanitizer checks the heap when the test ends.
void TestConnection::repeatedConnectionsLeaveNothingBehind()
{
    TestServer server;
    QVERIFY(server.start());
    for (int how = 0; how < 3; ++how) // Qt and the library set up what they keep
        connectAndEnd(server, how);
    const int descriptors = openDescriptors();
    const int threads = runningThreads();

    for (int cycle = 0; cycle < 21; ++cycle)
        connectAndEnd(server, cycle % 3);

    // Fewer is fine: a server thread of an earlier client may still have been
    // on its way out when the baseline was taken, holding its thread and the
    // pipe libvncserver closes after reporting the client gone.
    QTRY_VERIFY2_WITH_TIMEOUT(openDescriptors() <= descriptors,
                              qPrintable(QStringLiteral("%1 descriptors open, %2 before")
                                             .arg(openDescriptors()).arg(descriptors)),
                              Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(runningThreads() <= threads, Timeout);
}

QTEST_MAIN(TestConnection)
#include "tst_connection.moc"

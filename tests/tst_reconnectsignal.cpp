// SIGUSR1 and the retry series: a connection lost while the expect-reconnect
// window is open is retried, any other loss ends the viewer. The signal is
// raised for real in this process; the viewer talks to the real test server.
#include "support/rfbwire.h"
#include "support/scriptedserver.h"
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "testaccess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace {

const QRgb FrameColour = 0x2080c0; // compared without the alpha byte
const QSize ServerSize(640, 480);
// Generous bounds: two shared cores, sanitizer builds.
const int ConnectTimeoutMs = 20000;
const int SeriesTimeoutMs = 90000;
// A retry starts 1500 ms after a connection end has been handled: this long
// after the end was seen, one would have begun.
const int NothingFollowsMs = VncWidget::ReconnectDelayMs + 500;

using Access = VncWidgetTestAccess;

int openDescriptorCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
}

QRgb centrePixel(VncWidget *widget)
{
    const QImage image = grabbed(widget);
    return image.pixel(image.width() / 2, image.height() / 2) & 0xffffff;
}

bool isConnected(VncWidget *widget)
{
    return Access::hasClient(widget) && Access::reconnectAttempt(widget) == 0;
}

bool windowClosed(VncWidget *widget)
{
    return !Access::expectReconnect(widget) && !Access::expectReconnectTimerActive(widget);
}

// A server that starts the RFB handshake with one viewer and then keeps it
// there: after the version it offers 255 security types, one byte every
// 100 ms. libvncclient reads each type with a read of its own, whose timeout
// starts afresh, so the viewer waits as long as the bytes come (up to 25 s),
// whatever its read timeout. Once it holds the viewer it no longer listens,
// so a real server can take the port; destroying it ends the handshake.
Script handshakeHeld()
{
    using namespace wire;
    return {step::send(version(3, 8) + u8(255)), step::stopListening(), step::send(u8(200)),
            step::reached(), step::drip(QByteArray(254, char(200)), std::chrono::milliseconds(100))};
}

} // namespace

class TestReconnectSignal : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VncWidget> connectedViewer(TestServer &server);
    bool openWindow(VncWidget *widget);

private slots:
    void init();
    void cleanup();

    void resizeDropIsRetriedThenNextDropGivesUp();
    void serverGoneGivesUpAfterEightRetries();
    void signalBeforeFirstConnectionRetriesIt();
    void signalJustAfterConnectingIsKept();
    void retryPendingWhenWidgetGoes_data();
    void retryPendingWhenWidgetGoes();
    void secondWidgetSharesThePipe();
    void noDescriptorLostAcrossReconnects();
    void burstOfSignalsOpensOneWindowClosingAfterTheLast();

private:
    std::unique_ptr<TestServer> m_server;
};

void TestReconnectSignal::init()
{
    m_server = std::make_unique<TestServer>(ServerSize.width(), ServerSize.height());
    m_server->fill(FrameColour);
    QVERIFY(m_server->start());
}

void TestReconnectSignal::cleanup()
{
    m_server.reset();
}

std::unique_ptr<VncWidget> TestReconnectSignal::connectedViewer(TestServer &server)
{
    auto widget = std::make_unique<VncWidget>(QStringLiteral("127.0.0.1"), server.port(), QString());
    widget->show();
    if (!QTest::qWaitFor([&] { return centrePixel(widget.get()) == FrameColour; }, ConnectTimeoutMs))
        return nullptr;
    return widget;
}

// Raises SIGUSR1 in this process and waits until the widget's window is open.
bool TestReconnectSignal::openWindow(VncWidget *widget)
{
    raise(SIGUSR1);
    return QTest::qWaitFor([&] { return Access::expectReconnect(widget); }, ConnectTimeoutMs);
}

void TestReconnectSignal::resizeDropIsRetriedThenNextDropGivesUp()
{
    auto viewer = connectedViewer(*m_server);
    QVERIFY(viewer);
    QSignalSpy gaveUp(viewer.get(), &VncWidget::disconnected);
    const int port = m_server->port();

    QVERIFY(openWindow(viewer.get()));
    m_server->stop();
    // Two retries fail against the missing server (about 3 s), then it is back.
    QTRY_VERIFY_WITH_TIMEOUT(Access::reconnectAttempt(viewer.get()) >= 3, SeriesTimeoutMs);
    QVERIFY(!Access::hasClient(viewer.get()));
    QCOMPARE(grabbed(viewer.get()).pixel(0, 0) & 0xffffff, 0u); // the status screen
    QVERIFY(m_server->start(port));

    QTRY_COMPARE_WITH_TIMEOUT(centrePixel(viewer.get()), FrameColour, SeriesTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(isConnected(viewer.get()) && windowClosed(viewer.get()), ConnectTimeoutMs);
    QCOMPARE(gaveUp.count(), 0);

    // The window closed with that connection: the next drop is a real logout.
    VncThread *lastThread = Access::thread(viewer.get());
    const int connections = m_server->totalConnections();
    m_server->dropClients();
    QTRY_COMPARE_WITH_TIMEOUT(gaveUp.count(), 1, ConnectTimeoutMs);
    QCOMPARE(gaveUp.at(0).at(0).toString(), QStringLiteral("Server closed the connection"));
    QCOMPARE(Access::reconnectAttempt(viewer.get()), 0);
    QTest::qWait(NothingFollowsMs); // a retry would have started by now
    QCOMPARE(Access::thread(viewer.get()), lastThread);
    QCOMPARE(m_server->totalConnections(), connections);
    QCOMPARE(gaveUp.count(), 1);
}

void TestReconnectSignal::serverGoneGivesUpAfterEightRetries()
{
    auto viewer = connectedViewer(*m_server);
    QVERIFY(viewer);
    QSignalSpy gaveUp(viewer.get(), &VncWidget::disconnected);
    const int port = m_server->port();

    QVERIFY(openWindow(viewer.get()));
    // Counted from before the loss, so that every time seen below is at
    // least as long after it as the behaviour demands, however late it is seen.
    QElapsedTimer sinceLoss;
    sinceLoss.start();
    m_server->stop();

    // Watch the counter from here (it only changes on this thread), and look
    // at the status line of every attempt once the lost client is withdrawn.
    QList<int> attempts;
    QList<qint64> seenAt;
    QSet<int> textChecked;
    while (gaveUp.isEmpty() && sinceLoss.elapsed() < SeriesTimeoutMs) {
        const int attempt = Access::reconnectAttempt(viewer.get());
        if (attempt != (attempts.isEmpty() ? 0 : attempts.last())) {
            attempts << attempt;
            seenAt << sinceLoss.elapsed();
        }
        if (attempt > 0 && !textChecked.contains(attempt) && !Access::hasClient(viewer.get())) {
            QCOMPARE(grabbed(viewer.get()), statusScreen(viewer.get(), reconnectingText(port, attempt)));
            textChecked << attempt;
        }
        QTest::qWait(10);
    }
    const qint64 gaveUpAt = sinceLoss.elapsed();

    QCOMPARE(gaveUp.count(), 1);
    QCOMPARE(gaveUp.at(0).at(0).toString(), couldNotConnect(QStringLiteral("127.0.0.1"), port));
    QCOMPARE(attempts, QList<int>({1, 2, 3, 4, 5, 6, 7, 8}));
    QCOMPARE(textChecked.size(), 8);
    seenAt << gaveUpAt;
    // The counter shows attempt n once n - 1 retries have each waited their
    // 1500 ms (a coarse timer may fire 5 % early); giving up follows the 8th.
    // No upper bound: a busy machine may be slow to retry and to look.
    for (int retriesDone = 0; retriesDone < seenAt.size(); ++retriesDone) {
        const qint64 least = qint64(retriesDone) * VncWidget::ReconnectDelayMs * 95 / 100;
        QVERIFY2(seenAt[retriesDone] >= least,
                 qPrintable(QStringLiteral("after %1 retries at %2 ms, expected %3 ms or later")
                                .arg(retriesDone).arg(seenAt[retriesDone]).arg(least)));
    }
    QCOMPARE(Access::reconnectAttempt(viewer.get()), 8);
    QVERIFY(Access::thread(viewer.get())->wait(ConnectTimeoutMs));
    QTest::qWait(NothingFollowsMs); // no retry follows the give-up
    QCOMPARE(gaveUp.count(), 1);
    QVERIFY(Access::thread(viewer.get())->isFinished());
}

// The first connection is held in its handshake, and the signal arrives
// meanwhile. That attempt then fails, is retried inside the window, and
// reaches the real server on the same port.
void TestReconnectSignal::signalBeforeFirstConnectionRetriesIt()
{
    m_server->stop();
    auto holder = std::make_unique<ScriptedServer>(handshakeHeld());
    QVERIFY(holder->start());
    const int port = holder->port();

    VncWidget viewer(QStringLiteral("127.0.0.1"), port, QString());
    viewer.show();
    QSignalSpy gaveUp(&viewer, &VncWidget::disconnected);
    QTRY_VERIFY_WITH_TIMEOUT(holder->reached(), ConnectTimeoutMs);
    QVERIFY(m_server->start(port));
    QVERIFY(openWindow(&viewer));
    QVERIFY(!Access::hasClient(&viewer));

    holder.reset();
    QTRY_COMPARE_WITH_TIMEOUT(Access::reconnectAttempt(&viewer), 1, ConnectTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(centrePixel(&viewer), FrameColour, SeriesTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(isConnected(&viewer) && windowClosed(&viewer), ConnectTimeoutMs);
    QCOMPARE(gaveUp.count(), 0);
}

// The connection thread has published the client, but the GUI thread has not
// yet run its part of connecting (which closes an earlier window) when the
// signal comes: the window it opens is for the reconnect still to come.
void TestReconnectSignal::signalJustAfterConnectingIsKept()
{
    VncWidget viewer(QStringLiteral("127.0.0.1"), m_server->port(), QString());
    viewer.show();
    QSignalSpy gaveUp(&viewer, &VncWidget::disconnected);
    // No events are processed meanwhile, so the GUI thread's part stays queued.
    const QDeadlineTimer deadline(ConnectTimeoutMs);
    while (!Access::hasClient(&viewer) && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVERIFY(Access::hasClient(&viewer));
    Access::openExpectReconnectWindow(&viewer);
    QCoreApplication::sendPostedEvents(&viewer);
    QVERIFY(Access::expectReconnect(&viewer));

    const int connections = m_server->totalConnections();
    m_server->dropClients();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->totalConnections() > connections && isConnected(&viewer),
                             SeriesTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(centrePixel(&viewer), FrameColour, ConnectTimeoutMs);
    QCOMPARE(gaveUp.count(), 0);
}

void TestReconnectSignal::retryPendingWhenWidgetGoes_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::newRow("closed") << false;
    QTest::newRow("destroyed") << true;
}

// The server keeps listening, so a retry that did run would show up as a new connection.
void TestReconnectSignal::retryPendingWhenWidgetGoes()
{
    QFETCH(bool, destroy);
    auto viewer = connectedViewer(*m_server);
    QVERIFY(viewer);
    QSignalSpy gaveUp(viewer.get(), &VncWidget::disconnected);
    QVERIFY(openWindow(viewer.get()));

    const int connections = m_server->totalConnections();
    m_server->dropClients();
    QTRY_COMPARE_WITH_TIMEOUT(Access::reconnectAttempt(viewer.get()), 1, ConnectTimeoutMs);
    VncThread *endedThread = Access::thread(viewer.get());
    if (destroy)
        viewer.reset();
    else
        viewer->close();

    QTest::qWait(NothingFollowsMs); // past the moment the retry was due
    QCOMPARE(m_server->totalConnections(), connections);
    QCOMPARE(m_server->clientCount(), 0);
    if (!destroy) {
        QCOMPARE(Access::thread(viewer.get()), endedThread);
        QCOMPARE(gaveUp.count(), 0);
    }
}

void TestReconnectSignal::secondWidgetSharesThePipe()
{
    auto first = connectedViewer(*m_server);
    QVERIFY(first);
    const int readEnd = Access::sigPipeReadEnd();
    QVERIFY(readEnd >= 0);
    struct sigaction handlerBefore = {};
    sigaction(SIGUSR1, nullptr, &handlerBefore);

    auto second = connectedViewer(*m_server);
    QVERIFY(second);
    QCOMPARE(Access::sigPipeReadEnd(), readEnd);
    struct sigaction handlerAfter = {};
    sigaction(SIGUSR1, nullptr, &handlerAfter);
    QCOMPARE(reinterpret_cast<void *>(handlerAfter.sa_handler),
             reinterpret_cast<void *>(handlerBefore.sa_handler));

    const auto firstNotifier = first->findChild<QSocketNotifier *>();
    const auto secondNotifier = second->findChild<QSocketNotifier *>();
    QVERIFY(firstNotifier && secondNotifier);
    QVERIFY(firstNotifier != secondNotifier);
    QCOMPARE(int(secondNotifier->socket()), readEnd);

    raise(SIGUSR1);
    QTRY_VERIFY_WITH_TIMEOUT(Access::expectReconnect(first.get()) && Access::expectReconnect(second.get()),
                             ConnectTimeoutMs);
}

// Every cycle goes through a lost connection, a retry and a new connection
// thread; what one cycle loses shows after the first. The sanitizer build
// checks memory at exit.
void TestReconnectSignal::noDescriptorLostAcrossReconnects()
{
    auto viewer = connectedViewer(*m_server);
    QVERIFY(viewer);
    QSignalSpy gaveUp(viewer.get(), &VncWidget::disconnected);
    const int descriptorsBefore = openDescriptorCount();

    for (int cycle = 0; cycle < 4; ++cycle) {
        QVERIFY(openWindow(viewer.get()));
        const int connections = m_server->totalConnections();
        m_server->dropClients();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->totalConnections(), connections + 1, SeriesTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(isConnected(viewer.get()) && windowClosed(viewer.get()), ConnectTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(centrePixel(viewer.get()), FrameColour, ConnectTimeoutMs);
    }
    QCOMPARE(gaveUp.count(), 0);
    // A socket of the last cycle may still be on its way out.
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptorCount(), descriptorsBefore, ConnectTimeoutMs);
}

// Takes about 25 s: the window is 20 s long. The only long wait in this file.
void TestReconnectSignal::burstOfSignalsOpensOneWindowClosingAfterTheLast()
{
    auto connected = connectedViewer(*m_server);
    QVERIFY(connected);
    VncWidget &viewer = *connected;
    auto *notifier = viewer.findChild<QSocketNotifier *>();
    QVERIFY(notifier);
    QSignalSpy wakeUps(notifier, &QSocketNotifier::activated);

    for (int i = 0; i < 5; ++i)
        raise(SIGUSR1);
    QTRY_VERIFY_WITH_TIMEOUT(Access::expectReconnect(&viewer), ConnectTimeoutMs);
    QTest::qWait(4000);
    QCOMPARE(wakeUps.count(), 1); // the first wake-up drained all five bytes

    QElapsedTimer sinceLastBurst;
    sinceLastBurst.start();
    for (int i = 0; i < 5; ++i)
        raise(SIGUSR1);
    QTRY_COMPARE_WITH_TIMEOUT(wakeUps.count(), 2, ConnectTimeoutMs);
    QVERIFY(Access::expectReconnect(&viewer));

    QTRY_VERIFY_WITH_TIMEOUT(!Access::expectReconnect(&viewer),
                             VncWidget::ExpectReconnectWindowMs + 20000);
    // Counted from the last burst, not the first (4 s earlier); a coarse timer
    // may fire up to 5 % early.
    QVERIFY2(sinceLastBurst.elapsed() >= VncWidget::ExpectReconnectWindowMs * 95 / 100,
             qPrintable(QString::number(sinceLastBurst.elapsed())));
    QCOMPARE(wakeUps.count(), 2);
    QVERIFY(isConnected(&viewer));

    // With the window closed by its timer, a lost connection is a logout.
    QSignalSpy gaveUp(&viewer, &VncWidget::disconnected);
    m_server->dropClients();
    QTRY_COMPARE_WITH_TIMEOUT(gaveUp.count(), 1, ConnectTimeoutMs);
    QCOMPARE(Access::reconnectAttempt(&viewer), 0);
}

QTEST_MAIN(TestReconnectSignal)
#include "tst_reconnectsignal.moc"

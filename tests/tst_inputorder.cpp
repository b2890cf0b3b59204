// The order of what the viewer sends. Pointer and key events come from the
// GUI thread and update requests from the connection thread; each goes out at
// once from the thread that gives it when the socket has room, and through
// the writer's thread when the socket is full or something is queued before
// it. Whichever way, the server must read every event once, in the order it
// was given, between intact update requests.
#include "support/forwardingproxy.h"
#include "support/testserver.h"
#include "testaccess.h"
#include "viewer/vncwidget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

// Keeps the server's picture changing, so that the viewer keeps asking for
// updates while input goes out.
class ChangingPicture
{
public:
    explicit ChangingPicture(TestServer &server)
        : m_thread([this, &server] {
              for (int i = 0; !m_stop && i < 60000; ++i) {
                  server.fillRect(QRect(0, 0, 16, 16), qRgb(i % 256, 0, 0));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~ChangingPicture()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestInputOrder : public QObject
{
    Q_OBJECT

private slots:
    void everyEventOnceAndInOrder();

private:
    void sendBurst(VncWidget &widget, int count);

    std::vector<TestServer::PointerEvent> m_moves;
    std::vector<TestServer::KeyEvent> m_keys;
    std::string m_kinds; // 'p' and 'k' in the order given
};

// `count` moves, each to a position of its own, with a key press after every
// third move and its release after the next.
void TestInputOrder::sendBurst(VncWidget &widget, int count)
{
    for (int i = 0; i < count; ++i) {
        const int n = int(m_moves.size());
        const QPoint pos(n % 300, (n / 300) % 200);
        QMouseEvent move(QEvent::MouseMove, pos, widget.mapToGlobal(QPointF(pos)), Qt::NoButton, {}, {});
        QApplication::sendEvent(&widget, &move);
        m_moves.push_back({pos.x(), pos.y(), 0});
        m_kinds += 'p';
        if (n % 3 == 0 || n % 3 == 1) {
            const bool down = n % 3 == 0;
            const int letter = (n / 3) % 26;
            QKeyEvent key(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_A + letter,
                          Qt::NoModifier, QString(QChar('a' + letter)));
            QApplication::sendEvent(&widget, &key);
            m_keys.push_back({uint32_t('a' + letter), down});
            m_kinds += 'k';
        }
    }
}

// A burst while the socket has room, one while the server has stopped
// reading for a moment (the socket fills and the rest queues), and one
// after it has caught up, all with the picture changing.
void TestInputOrder::everyEventOnceAndInOrder()
{
    TestServer server(400, 300);
    server.setUpdateDelay(0);
    QVERIFY(server.start());
    ForwardingProxy proxy(server.port(), ForwardingProxy::smallViewerBuffers(88));
    QVERIFY(proxy.start());
    VncWidget widget(QStringLiteral("127.0.0.1"), proxy.port(), QString());
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasClient(&widget), 20000);
    server.clearEvents();

    {
        const ChangingPicture changing(server);
        sendBurst(widget, 3000);
        // The pause is short of the viewer's stall limit however slow the burst.
        proxy.pauseReadingViewer(true);
        std::thread resume([&proxy] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            proxy.pauseReadingViewer(false);
        });
        sendBurst(widget, 6000);
        resume.join();
        sendBurst(widget, 3000);
        QVERIFY(server.waitForPointerEvents(m_moves.size(), 60000));
        QVERIFY(server.waitForKeyEvents(m_keys.size(), 60000));
    }

    QVERIFY(server.pointerEvents() == m_moves);
    QVERIFY(server.keyEvents() == m_keys);
    std::string kinds = server.messageKinds();
    const size_t firstInput = kinds.find_first_not_of('u');
    const size_t lastInput = kinds.find_last_not_of('u');
    const std::string during = kinds.substr(firstInput, lastInput - firstInput + 1);
    QVERIFY2(during.find('u') != std::string::npos, "no update request came between the events");
    kinds.erase(std::remove(kinds.begin(), kinds.end(), 'u'), kinds.end());
    QVERIFY(kinds == m_kinds);
    QCOMPARE(server.clientCount(), 1);
}

QTEST_MAIN(TestInputOrder)
#include "tst_inputorder.moc"

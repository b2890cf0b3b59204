// Pointer input: moves, buttons and the wheel, as handed to libvncclient and
// as received by a real RFB server.
#include "support/testserver.h"
#include "testaccess.h"
#include "viewer/vncwidget.h"

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <mutex>

#include <dlfcn.h>

#include <rfb/rfbclient.h>

// What the viewer hands to the library, on its writer thread. This
// definition in the test executable takes precedence over the shared
// library's symbol; it records each call and passes it on unchanged. Each
// call is recorded before its event can reach the server.
static std::mutex s_handedMutex;
// Each entry reads "x,y,mask", the same format received() builds from the server's events, so the
// two lists compare directly. The entries are written on the writer thread and read on the test
// thread, hence the mutex.
static QStringList s_handed;

extern "C" rfbBool SendPointerEvent(rfbClient *client, int x, int y, int buttonMask)
{
    using Send = rfbBool (*)(rfbClient *, int, int, int);
    // The library's own function is looked up once, the first time, with RTLD_NEXT. A
    // function-local static is initialised once even if threads race for it.
    static const auto librarySend = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "SendPointerEvent"));
    {
        std::lock_guard<std::mutex> lock(s_handedMutex);
        // The call is recorded under the lock before it is passed on.
        s_handed << QStringLiteral("%1,%2,%3").arg(x).arg(y).arg(buttonMask);
    }
    return librarySend(client, x, y, buttonMask);
}

// Returns a copy taken under the lock, so the caller never reads the list while the writer thread
// appends to it.
static QStringList handedEvents()
{
    std::lock_guard<std::mutex> lock(s_handedMutex);
    return s_handed;
}

static void forgetHanded()
{
    std::lock_guard<std::mutex> lock(s_handedMutex);
    s_handed.clear();
}

// Formats the server's events the way SendPointerEvent records them, e.g. "10,20,1".
static QStringList received(const TestServer &server)
{
    QStringList events;
    for (const TestServer::PointerEvent &e : server.pointerEvents())
        events << QStringLiteral("%1,%2,%3").arg(e.x).arg(e.y).arg(e.buttonMask);
    return events;
}

// One scripted input. The position is widget-local and may be fractional; the button is used by
// Press and Release, and angleDelta only by Wheel.
struct Step {
    enum Kind { Press, Release, Move, Wheel } kind;
    QPointF pos;
    Qt::MouseButton button = Qt::NoButton;
    // Measured in eighths of a degree, as Qt reports it: 120 is one notch.
    QPoint angleDelta;
};
using Steps = QList<Step>;
Q_DECLARE_METATYPE(Steps)

static Step press(Qt::MouseButton button, qreal x, qreal y)
{
    return {Step::Press, {x, y}, button, {}};
}
static Step release(Qt::MouseButton button, qreal x, qreal y)
{
    return {Step::Release, {x, y}, button, {}};
}
static Step move(qreal x, qreal y) { return {Step::Move, {x, y}, Qt::NoButton, {}}; }
// By default the wheel turns at 10,20, where most wheel rows expect their events. The dx parameter
// is the horizontal part.
static Step wheel(int dy, qreal x = 10, qreal y = 20, int dx = 0)
{
    return {Step::Wheel, {x, y}, Qt::NoButton, QPoint(dx, dy)};
}
// Copies of one step, e.g. seven 15-unit wheel events.
static Steps repeated(const Step &step, int times) { return Steps(times, step); }

class TestPointer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void events_data();
    void events();
    void doubleClick();
    void pressWithoutClientCarriesIntoNextConnection();

private:
    void deliver(const Step &step);

    TestServer m_server{400, 300};
    // One widget and one connection serve every case.
    std::unique_ptr<VncWidget> m_widget;
    // The buttons the constructed events claim are down. deliver keeps this in step with the
    // presses and releases, and init clears it.
    Qt::MouseButtons m_held;
};

void TestPointer::initTestCase()
{
    QVERIFY(m_server.start());
    m_widget = std::make_unique<VncWidget>(QStringLiteral("127.0.0.1"), m_server.port(), QString());
    m_widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));
    QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasClient(m_widget.get()), 20000);
}

// Starts each case with no recorded events and no held buttons.
void TestPointer::init()
{
    m_server.clearEvents();
    forgetHanded();
    m_held = {};
}

void TestPointer::cleanup()
{
    // A case that leaves a button in the viewer's mask fails here, not in the next case's first
    // event.
    QCOMPARE(VncWidgetTestAccess::buttonMask(m_widget.get()), 0u);
}

// Constructed events: positions between pixels and the extra buttons and the
// wheel are out of QTest's reach.
void TestPointer::deliver(const Step &step)
{
    const QPointF global = m_widget->mapToGlobal(step.pos);
    switch (step.kind) {
    case Step::Press:
    case Step::Release: {
        // The flag is set before the event is built, so a press lists its own button among the
        // held buttons and a release no longer does.
        m_held.setFlag(step.button, step.kind == Step::Press);
        const auto type =
            step.kind == Step::Press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease;
        QMouseEvent event(type, step.pos, global, step.button, m_held, Qt::NoModifier);
        QApplication::sendEvent(m_widget.get(), &event);
        break;
    }
    case Step::Move: {
        QMouseEvent event(QEvent::MouseMove, step.pos, global, Qt::NoButton, m_held,
                          Qt::NoModifier);
        QApplication::sendEvent(m_widget.get(), &event);
        break;
    }
    case Step::Wheel: {
        // Only angleDelta is given; the pixel delta is empty.
        QWheelEvent event(step.pos, global, QPoint(), step.angleDelta, m_held, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(m_widget.get(), &event);
        break;
    }
    }
}

void TestPointer::events_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QStringList>("handed");
    // What the server receives where it differs from what was handed over:
    // the library clamps negative coordinates to 0 and cuts them to 16 bits.
    QTest::addColumn<QStringList>("arrived");

    const auto L = Qt::LeftButton, M = Qt::MiddleButton, R = Qt::RightButton;
    // When arrived is left empty, the server is expected to receive exactly what was handed over.
    const auto row = [](const char *name, const Steps &steps, const QString &handed,
                        const QString &arrived = QString()) {
        QTest::newRow(name) << steps << handed.split(' ')
                            << (arrived.isEmpty() ? handed : arrived).split(' ');
    };

    // RFB masks: left 1, middle 2, right 4. Left then right gives 1, then 1|4 = 5.
    row("left, right, left up, right up",
        {press(L, 10, 20), press(R, 10, 20), release(L, 10, 20), release(R, 10, 20)},
        "10,20,1 10,20,5 10,20,4 10,20,0");
    row("middle, left, middle up, left up",
        {press(M, 7, 8), press(L, 7, 8), release(M, 7, 8), release(L, 7, 8)},
        "7,8,2 7,8,3 7,8,1 7,8,0");
    row("right, middle, left, then up in press order",
        {press(R, 1, 2), press(M, 1, 2), press(L, 1, 2), release(R, 1, 2), release(M, 1, 2),
         release(L, 1, 2)},
        "1,2,4 1,2,6 1,2,7 1,2,3 1,2,1 1,2,0");
    // Back and forward add no bit to the mask. Each of their presses and releases still sends an
    // event carrying just the left bit.
    row("back and forward while left is held",
        {press(L, 5, 6), press(Qt::BackButton, 5, 6), release(Qt::BackButton, 5, 6),
         press(Qt::ForwardButton, 5, 6), release(Qt::ForwardButton, 5, 6), release(L, 5, 6)},
        "5,6,1 5,6,1 5,6,1 5,6,1 5,6,1 5,6,0");
    row("back alone", {press(Qt::BackButton, 30, 40), release(Qt::BackButton, 30, 40)},
        "30,40,0 30,40,0");

    // One notch becomes a press of bit 8 (up) or bit 16 (down), followed at once by its release.
    row("wheel up", {wheel(120)}, "10,20,8 10,20,0");
    row("wheel down", {wheel(-120)}, "10,20,16 10,20,0");
    row("wheel up, left held", {press(L, 10, 20), wheel(120), release(L, 10, 20)},
        "10,20,1 10,20,9 10,20,1 10,20,0");
    // Held buttons stay in the wheel's events: right and middle make 6, and 6 + 16 gives 22.
    row("wheel down, right and middle held",
        {press(R, 10, 20), press(M, 10, 20), wheel(-120), release(M, 10, 20), release(R, 10, 20)},
        "10,20,4 10,20,6 10,20,22 10,20,6 10,20,4 10,20,0");
    // At 15 per event, 120 takes eight events. Seven send nothing, the move goes out first, the
    // eighth sends a click. The next eight send a second click.
    row("high-resolution wheel, 15 per event: one click per 8 events",
        repeated(wheel(15), 7) + Steps{move(1, 1), wheel(15), move(2, 2)}
            + repeated(wheel(15), 8),
        "1,1,0 10,20,8 10,20,0 2,2,0 10,20,8 10,20,0");
    row("high-resolution wheel down, 15 per event",
        repeated(wheel(-15), 7) + Steps{move(1, 1), wheel(-15)}, "1,1,0 10,20,16 10,20,0");
    // 360 is three notches, so three press-release pairs are sent from the one event.
    row("three notches in one event", {wheel(360, 50, 60)},
        "50,60,8 50,60,0 50,60,8 50,60,0 50,60,8 50,60,0");
    // 180 sends one click and keeps 60. The next 60 reaches 120 and sends a second click.
    row("the rest of an event is kept", {wheel(180), move(1, 1), wheel(60)},
        "10,20,8 10,20,0 1,1,0 10,20,8 10,20,0");
    // The -60 discards the 90 up and starts from -60. The second -60 reaches -120, which gives one
    // click down, after the move.
    row("a change of direction starts afresh", {wheel(90), wheel(-60), move(1, 1), wheel(-60)},
        "1,1,0 10,20,16 10,20,0");
    row("purely horizontal wheel sends nothing", {wheel(0, 10, 20, 120), move(1, 1)}, "1,1,0");
    row("horizontal part is ignored", {wheel(-120, 10, 20, 240)}, "10,20,16 10,20,0");

    // 12.5 gives 13, -0.5 gives -1, -0.4 gives 0, 3.49 gives 3 and 319.6 gives 320. The server
    // then sees every negative value as 0.
    row("coordinates round half away from zero",
        {move(12.5, 7.5), move(-0.5, 7.5), move(-0.4, 7.5), move(3.49, 7.5), move(319.6, 7.5),
         move(5, -0.5), move(-2.5, -1.5)},
        "13,8,0 -1,8,0 0,8,0 3,8,0 320,8,0 5,-1,0 -3,-2,0",
        "13,8,0 0,8,0 0,8,0 3,8,0 320,8,0 5,0,0 0,0,0");
    row("press and wheel at fractional positions",
        {press(L, 12.5, 3.49), wheel(120, -0.5, 319.6), release(L, 12.5, 3.49)},
        "13,3,1 -1,320,9 -1,320,1 13,3,0", "13,3,1 0,320,9 0,320,1 13,3,0");
    row("drag past the left edge",
        {press(L, 5, 50), move(-3, 50), move(-40.6, 50), release(L, -41, 50)},
        "5,50,1 -3,50,1 -41,50,1 -41,50,0", "5,50,1 0,50,1 0,50,1 0,50,0");
    // 70000.4 rounds to 70000, which arrives as 70000 - 65536 = 4464; 65536 arrives as 0.
    row("beyond 16 bits", {move(70000.4, 65536)}, "70000,65536,0", "4464,0,0");
}

void TestPointer::events()
{
    QFETCH(Steps, steps);
    QFETCH(QStringList, handed);
    QFETCH(QStringList, arrived);

    for (const Step &step : std::as_const(steps))
        deliver(step);

    // Each call is recorded before its event is sent. Once the server has all of arrived, the
    // handed list is therefore complete too.
    QVERIFY(m_server.waitForPointerEvents(size_t(arrived.size()), 20000));
    QCOMPARE(handedEvents(), handed);
    QCOMPARE(received(m_server), arrived);
}

// Through the platform's input path, where the toolkit turns the second press
// into a double-click event.
void TestPointer::doubleClick()
{
    QWindow *window = m_widget->windowHandle();
    // The move is sent first, so that the press at a new position brings no move of its own.
    QTest::mouseMove(window, QPoint(30, 40)); // the press at a new position would bring a move
    QVERIFY(m_server.waitForPointerEvents(1, 20000));
    // Forgets that move on both sides, so only the clicks are compared.
    init();

    QTest::mouseDClick(window, Qt::LeftButton, {}, QPoint(30, 40));
    // Both presses go out as ordinary presses with mask 1, each followed by its release.
    const QStringList expected = {"30,40,1", "30,40,0", "30,40,1", "30,40,0"};
    QVERIFY(m_server.waitForPointerEvents(4, 20000));
    QCOMPARE(handedEvents(), expected);
    QCOMPARE(received(m_server), expected);
}

// The mask is not reset when a connection ends: the first event to the next
// server carries the buttons held in between.
void TestPointer::pressWithoutClientCarriesIntoNextConnection()
{
    QSignalSpy disconnected(m_widget.get(), &VncWidget::disconnected);
    m_server.dropClients();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!VncWidgetTestAccess::hasClient(m_widget.get()), 20000);

    // Without a client, the press only changes the mask, to 1.
    deliver(press(Qt::LeftButton, 3, 4));
    // The wheel sends nothing and leaves no bit behind; the mask stays at the left button's 1.
    deliver(wheel(120));
    QCOMPARE(VncWidgetTestAccess::buttonMask(m_widget.get()), 1u);
    QVERIFY(handedEvents().isEmpty());

    m_widget->attemptReconnect();
    QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasClient(m_widget.get()), 20000);
    // The first event after reconnecting carries the left button held since the drop: "7,8,1".
    deliver(move(7, 8));
    deliver(release(Qt::LeftButton, 7, 8));
    const QStringList expected = {"7,8,1", "7,8,0"};
    QVERIFY(m_server.waitForPointerEvents(2, 20000));
    QCOMPARE(handedEvents(), expected);
    QCOMPARE(received(m_server), expected);
}

QTEST_MAIN(TestPointer)
#include "tst_pointer.moc"

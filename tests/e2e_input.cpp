// The real viewer on the X display, driven by real X input (xdotool), against
// the test server: pointer moves, buttons and the wheel, typed text, Control
// shortcuts, Tab and Shift+Tab, modifiers released early, focus changes.
#include "support/childprocess.h"
#include "support/testserver.h"
#include "support/viewerprocess.h"
#include "support/xconnection.h"

#include <QApplication>
#include <QSet>
#include <QTest>
#include <QWidget>

#include <xcb/xinput.h>

#include <csignal>
#include <cstdlib>

static const int WaitMs = 30000;
// Where the viewer's window is put, so that the pointer can leave it on the left.
static const QPoint WindowPos(200, 150);

// Watches the pointer moves that the X server delivers on a window, through
// a connection of its own. Qt takes them as XInput 2 events, and the server
// delivers a move as such to every client that asked, but then to none that
// asked for core events on the same window: so XInput 2 it is here too.
class MotionWatch
{
public:
    explicit MotionWatch(uint32_t window)
        : m_extension(xcb_get_extension_data(m_x.connection(), &xcb_input_id)->major_opcode)
    {
        free(xcb_input_xi_query_version_reply(
            m_x.connection(), xcb_input_xi_query_version(m_x.connection(), 2, 2), nullptr));
        struct {
            xcb_input_event_mask_t head;
            uint32_t bits;
        } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_MOTION};
        xcb_input_xi_select_events(m_x.connection(), window, 1, &mask.head);
        m_x.roundTrip();
    }

    // Every move so far, as "x,y,0"; a round trip first makes sure that all
    // the server sent before has arrived.
    QStringList positions()
    {
        m_x.roundTrip();
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_x.connection())) {
            record(event);
            free(event);
        }
        return m_positions;
    }

private:
    void record(const xcb_generic_event_t *event)
    {
        const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC || generic->extension != m_extension
            || generic->event_type != XCB_INPUT_MOTION)
            return;
        const auto *motion = reinterpret_cast<const xcb_input_motion_event_t *>(event);
        // 16.16 fixed point
        m_positions << QStringLiteral("%1,%2,0").arg(motion->event_x >> 16).arg(motion->event_y >> 16);
    }

    const XConnection m_x;
    const uint8_t m_extension;
    QStringList m_positions;
};

struct XdoCommands {
    QList<QStringList> commands;
};
Q_DECLARE_METATYPE(XdoCommands)

static QByteArray xdotool(const QStringList &arguments)
{
    const ChildProcess::Outcome xdotool =
        ChildProcess::run(QStringLiteral("xdotool"), arguments, WaitMs);
    if (!xdotool.ok)
        qWarning("xdotool %s failed: %s", qPrintable(arguments.join(' ')),
                 xdotool.errors.constData());
    return xdotool.output;
}

static QString describe(const TestServer::PointerEvent &e)
{
    return QStringLiteral("%1,%2,%3").arg(e.x).arg(e.y).arg(e.buttonMask);
}

static QString describe(const TestServer::KeyEvent &e)
{
    return QStringLiteral("%1%2").arg(e.down ? '+' : '-').arg(e.keysym, 0, 16);
}

template<typename Event>
static QString describe(const std::vector<Event> &events)
{
    QStringList parts;
    for (const Event &e : events)
        parts << describe(e);
    return parts.join(' ');
}

// The keysyms a series of key events leaves pressed.
static QSet<quint32> stillDown(const std::vector<TestServer::KeyEvent> &events)
{
    QSet<quint32> down;
    for (const TestServer::KeyEvent &e : events) {
        if (e.down)
            down.insert(e.keysym);
        else
            down.remove(e.keysym);
    }
    return down;
}

class TestInputEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void pointer_data();
    void pointer();
    void keys_data();
    void keys();
    void focusChangeReleasesHeldKeys();
    void everyMoveOfABurstArrives();

private:
    void run(const QList<QStringList> &commands);
    bool moveTo(int x, int y);
    QString keysUpToMarker();
    bool focus(WId window);

    TestServer m_server{400, 300};
    std::unique_ptr<ViewerProcess> m_viewer;
    QString m_window; // X window id of the viewer, as xdotool prints it
    int m_markerX = 0;
};

void TestInputEndToEnd::initTestCase()
{
    QVERIFY(m_server.start());
    const QString title =
        QStringLiteral("quillfrost-e2e-input-%1").arg(QCoreApplication::applicationPid());
    // everyMoveOfABurstArrives stops the viewer for a moment; Qt must then not
    // hold a grab of the X server, which would stop the display with it.
    qputenv("QT_XCB_NO_GRAB_SERVER", "1");
    m_viewer = std::make_unique<ViewerProcess>(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(m_viewer->start({QStringLiteral("127.0.0.1"), QString::number(m_server.port()),
                             QStringLiteral("--title"), title}));
    QVERIFY(m_server.waitForClients(1, WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(ViewerProcess::windowSize(title), QSize(400, 300), WaitMs);
    const quint32 window = ViewerProcess::windowId(title);
    QVERIFY(window != 0);
    m_window = QString::number(window);
    xdotool({"windowmove", "--sync", m_window, QString::number(WindowPos.x()),
             QString::number(WindowPos.y())});
}

// Every case starts with the viewer focused and the pointer at (10, 20).
void TestInputEndToEnd::init()
{
    QVERIFY(focus(m_window.toULongLong()));
    QVERIFY(moveTo(10, 20));
    m_server.clearEvents();
}

void TestInputEndToEnd::run(const QList<QStringList> &commands)
{
    for (QStringList command : commands) {
        command.replaceInStrings(QStringLiteral("WINDOW"), m_window);
        xdotool(command);
    }
}

bool TestInputEndToEnd::focus(WId window)
{
    xdotool({"windowfocus", "--sync", QString::number(window)});
    return QString::fromLatin1(xdotool({"getwindowfocus"}).trimmed()).toULongLong() == window;
}

// True once the server has received the move to (x, y).
bool TestInputEndToEnd::moveTo(int x, int y)
{
    xdotool({"mousemove", "--window", m_window, QString::number(x), QString::number(y)});
    return QTest::qWaitFor(
        [&] {
            const auto events = m_server.pointerEvents();
            return !events.empty() && events.back().x == x && events.back().y == y;
        },
        WaitMs);
}

// The viewer forwards X events in order on one connection: once a later
// pointer move has arrived, every key event before it has too.
QString TestInputEndToEnd::keysUpToMarker()
{
    m_markerX = m_markerX % 50 + 1;
    if (!moveTo(300 + m_markerX, 250))
        return QStringLiteral("(the closing pointer move did not arrive)");
    return describe(m_server.keyEvents());
}

void TestInputEndToEnd::pointer_data()
{
    QTest::addColumn<XdoCommands>("input");
    QTest::addColumn<QString>("received");

    const auto row = [](const char *name, const QList<QStringList> &commands,
                        const char *received) {
        QTest::newRow(name) << XdoCommands{commands} << QString::fromLatin1(received);
    };
    row("move", {{"mousemove", "--window", "WINDOW", "50", "60"}}, "50,60,0");
    row("left, right, left up, right up",
        {{"mousedown", "1"}, {"mousedown", "3"}, {"mouseup", "1"}, {"mouseup", "3"}},
        "10,20,1 10,20,5 10,20,4 10,20,0");
    row("middle click", {{"click", "2"}}, "10,20,2 10,20,0");
    row("double click", {{"click", "--repeat", "2", "--delay", "50", "1"}},
        "10,20,1 10,20,0 10,20,1 10,20,0");
    row("wheel up and down", {{"click", "4"}, {"click", "5"}},
        "10,20,8 10,20,0 10,20,16 10,20,0");
    row("wheel down with the left button held",
        {{"mousedown", "1"}, {"click", "5"}, {"mouseup", "1"}}, "10,20,1 10,20,17 10,20,1 10,20,0");
    row("drag",
        {{"mousedown", "1"}, {"mousemove", "--window", "WINDOW", "30", "40"}, {"mouseup", "1"}},
        "10,20,1 30,40,1 30,40,0");
    // Left of the window the viewer sends negative x, which the library clamps to 0.
    row("drag past the left edge",
        {{"mousedown", "1"},
         {"mousemove", "--window", "WINDOW", "--", "-25", "40"},
         {"mouseup", "1"}},
        "10,20,1 0,40,1 0,40,0");
}

void TestInputEndToEnd::pointer()
{
    QFETCH(XdoCommands, input);
    QFETCH(QString, received);

    run(input.commands);
    QVERIFY(moveTo(300, 250)); // closes the case: all before it has arrived
    QCOMPARE(describe(m_server.pointerEvents()), received + QStringLiteral(" 300,250,0"));
}

void TestInputEndToEnd::keys_data()
{
    QTest::addColumn<XdoCommands>("input");
    QTest::addColumn<QString>("received");

    const auto row = [](const char *name, const QList<QStringList> &commands,
                        const char *received) {
        QTest::newRow(name) << XdoCommands{commands} << QString::fromLatin1(received);
    };
    // xdotool lets go of the modifiers before the key itself, so each release
    // below comes with other modifiers than its press.
    row("type", {{"type", "aB1"}}, "+61 -61 +ffe1 +42 -ffe1 -42 +31 -31");
    row("Control+C", {{"key", "ctrl+c"}}, "+ffe3 +63 -ffe3 -63");
    row("Control+Shift+C", {{"key", "ctrl+shift+c"}}, "+ffe3 +ffe1 +43 -ffe1 -ffe3 -43");
    row("Tab", {{"key", "Tab"}}, "+ff09 -ff09");
    row("Shift+Tab", {{"key", "shift+Tab"}}, "+ffe1 +ff09 -ffe1 -ff09");
    row("Return and keypad Enter", {{"key", "Return", "KP_Enter"}}, "+ff0d -ff0d +ff0d -ff0d");
    row("Shift released before the letter",
        {{"keydown", "shift"}, {"keydown", "a"}, {"keyup", "shift"}, {"keyup", "a"}},
        "+ffe1 +41 -ffe1 -41");
    row("Shift pressed while the letter is held",
        {{"keydown", "a"}, {"keydown", "shift"}, {"keyup", "a"}, {"keyup", "shift"}},
        "+61 +ffe1 -61 -ffe1");
}

void TestInputEndToEnd::keys()
{
    QFETCH(XdoCommands, input);
    QFETCH(QString, received);

    run(input.commands);
    QCOMPARE(keysUpToMarker(), received);
    QCOMPARE(stillDown(m_server.keyEvents()), QSet<quint32>());
}

// Keys held while the focus goes to another window are released on the
// server; their X releases then go to that window.
void TestInputEndToEnd::focusChangeReleasesHeldKeys()
{
    QWidget other;
    other.setWindowTitle(QStringLiteral("quillfrost-e2e-input-other"));
    other.resize(100, 100);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));

    run({{"keydown", "ctrl"}, {"keydown", "a"}});
    QVERIFY(m_server.waitForKeyEvents(2, WaitMs));
    QVERIFY(focus(other.winId()));
    QVERIFY(m_server.waitForKeyEvents(4, WaitMs));
    run({{"keyup", "a"}, {"keyup", "ctrl"}});

    const QStringList keys = keysUpToMarker().split(' ');
    QCOMPARE(keys.mid(0, 2), QStringList({"+ffe3", "+61"}));
    QCOMPARE(QSet<QString>(keys.begin() + 2, keys.end()), QSet<QString>({"-ffe3", "-61"}));
}

// Qt merges pointer moves that queue up faster than the program handles
// them; drawing programs on the remote side need every one. The viewer is
// stopped while a burst of moves comes in, so that all of them wait for it at
// once, then let go: each move the X server delivered (a second client of the
// display watches the same window) must reach the server.
void TestInputEndToEnd::everyMoveOfABurstArrives()
{
    MotionWatch watch(m_window.toUInt());
    const qint64 pid = m_viewer->processId();
    QVERIFY(kill(pid_t(pid), SIGSTOP) == 0);
    QStringList burst;
    for (int i = 0; i < 200; ++i)
        burst << "mousemove" << "--window" << m_window << QString::number(20 + i)
              << QString::number(30 + i % 7) << "sleep" << "0.002";
    run({burst});
    const QStringList delivered = watch.positions();
    QVERIFY(kill(pid_t(pid), SIGCONT) == 0);
    QVERIFY2(delivered.size() > 100, qPrintable(QString::number(delivered.size())));
    QVERIFY(moveTo(300, 250));
    QCOMPARE(describe(m_server.pointerEvents()), delivered.join(' ') + QStringLiteral(" 300,250,0"));
}

QTEST_MAIN(TestInputEndToEnd)
#include "e2e_input.moc"

// Keyboard input as received by a real RFB server: keysyms, releases that
// match their presses, Tab kept from focus navigation, focus loss.
#include "support/testserver.h"
#include "testaccess.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

// A key event as X11 delivers it: scan codes are the X key codes of a
// US/German pc105 keyboard (0 where a platform gives none); the keysym the
// layout gave the key is the native virtual key (0 where none is given).
struct KeyStep {
    QEvent::Type type;
    int key;
    QString text;
    quint32 scanCode;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    bool autoRepeat = false;
    quint32 keysym = 0;
};
using KeySteps = QList<KeyStep>;
Q_DECLARE_METATYPE(KeySteps)

static KeyStep down(int key, const QString &text, quint32 scanCode,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return {QEvent::KeyPress, key, text, scanCode, modifiers};
}
static KeyStep up(int key, const QString &text, quint32 scanCode,
                  Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return {QEvent::KeyRelease, key, text, scanCode, modifiers};
}
static KeyStep repeat(KeyStep step)
{
    step.autoRepeat = true;
    return step;
}
static KeyStep withKeysym(KeyStep step, quint32 keysym)
{
    step.keysym = keysym;
    return step;
}
// A press and release of a key without text, as X11 delivers it.
static KeySteps tap(int key, quint32 scanCode, quint32 keysym)
{
    return {withKeysym(down(key, {}, scanCode), keysym), withKeysym(up(key, {}, scanCode), keysym)};
}

static const quint32 ScanA = 38, ScanC = 54, ScanE = 26, ScanQ = 24, ScanShift = 50,
                     ScanControl = 37, ScanAltGr = 108, ScanTilde = 49, ScanAcute = 21;
static const Qt::KeyboardModifiers Shift = Qt::ShiftModifier;
static const Qt::KeyboardModifiers Control = Qt::ControlModifier;

static KeyStep shiftDown(quint32 scan = ScanShift) { return down(Qt::Key_Shift, {}, scan); }
static KeyStep shiftUp(quint32 scan = ScanShift) { return up(Qt::Key_Shift, {}, scan, Shift); }
static KeyStep controlDown() { return down(Qt::Key_Control, {}, ScanControl); }
static KeyStep controlUp() { return up(Qt::Key_Control, {}, ScanControl, Control); }

// "+61" for a press of 0x61, "-61" for its release.
static QString describe(const TestServer::KeyEvent &e)
{
    return QStringLiteral("%1%2").arg(e.down ? '+' : '-').arg(e.keysym, 0, 16);
}

class TestKeyboard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void sequences_data();
    void sequences();
    void keysWithoutKeysymGoToTheBaseClass();
    void tabAndBacktabReachTheServer();
    void focusLossReleasesHeldKeys();
    void keysWithoutClient();

private:
    void deliver(const KeyStep &step);
    QString receivedKeys();
    bool disconnectViewer(size_t keyEventsSent);
    bool reconnectViewer();
    QSet<quint32> pressedKeys() { return VncWidgetTestAccess::pressedKeys(m_viewer); }

    TestServer m_server{320, 240};
    QWidget m_window;
    VncWidget *m_viewer = nullptr;
    QLineEdit *m_otherField = nullptr;
    int m_syncX = 0;
};

// The viewer shares its window with a line edit, so that focus navigation and
// focus loss have somewhere to go.
void TestKeyboard::initTestCase()
{
    QVERIFY(m_server.start());
    m_viewer = new VncWidget(QStringLiteral("127.0.0.1"), m_server.port(), QString());
    m_otherField = new QLineEdit;
    auto *layout = new QHBoxLayout(&m_window);
    layout->addWidget(m_viewer);
    layout->addWidget(m_otherField);
    m_window.show();
    QVERIFY(QTest::qWaitForWindowActive(&m_window));
    QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasClient(m_viewer), 20000);
}

void TestKeyboard::init()
{
    m_viewer->setFocus();
    QTRY_VERIFY(m_viewer->hasFocus());
    m_server.clearEvents();
}

// Whatever a case left held is released by the focus loss.
void TestKeyboard::cleanup()
{
    m_otherField->setFocus();
    QTRY_VERIFY(m_otherField->hasFocus());
    QVERIFY(pressedKeys().isEmpty());
}

void TestKeyboard::deliver(const KeyStep &step)
{
    QKeyEvent event(step.type, step.key, step.modifiers, step.scanCode, step.keysym, 0, step.text,
                    step.autoRepeat);
    QApplication::sendEvent(m_viewer, &event);
}

// Every key event sent before a pointer event arrives before it: a move
// through the viewer marks the end of what a case sent.
QString TestKeyboard::receivedKeys()
{
    const size_t moves = m_server.pointerEvents().size() + 1;
    const QPointF pos(++m_syncX % 100, 1);
    QMouseEvent move(QEvent::MouseMove, pos, m_viewer->mapToGlobal(pos), Qt::NoButton, {}, {});
    QApplication::sendEvent(m_viewer, &move);
    const bool ok = m_server.waitForPointerEvents(moves, 20000);
    QStringList keys;
    for (const TestServer::KeyEvent &e : m_server.keyEvents())
        keys << describe(e);
    if (!ok)
        keys << QStringLiteral("(the server did not receive the closing pointer event)");
    return keys.join(' ');
}

// The drop would discard key events the server has not read yet, so it waits
// until the server has all `keyEventsSent` of this case first.
bool TestKeyboard::disconnectViewer(size_t keyEventsSent)
{
    if (!m_server.waitForKeyEvents(keyEventsSent, 20000))
        return false;
    QSignalSpy disconnected(m_viewer, &VncWidget::disconnected);
    m_server.dropClients();
    // The end is reported before the connection thread withdraws the client.
    return disconnected.wait(20000)
        && QTest::qWaitFor([this] { return !VncWidgetTestAccess::hasClient(m_viewer); }, 20000);
}

bool TestKeyboard::reconnectViewer()
{
    m_viewer->attemptReconnect();
    return QTest::qWaitFor([this] { return VncWidgetTestAccess::hasClient(m_viewer); }, 20000);
}

void TestKeyboard::sequences_data()
{
    QTest::addColumn<KeySteps>("steps");
    QTest::addColumn<QString>("received");

    const auto row = [](const char *name, const KeySteps &steps, const QString &received) {
        QTest::newRow(name) << steps << received;
    };
    const QString a = QStringLiteral("a"), A = QStringLiteral("A");

    row("Shift+a, released in reverse order",
        {shiftDown(), down(Qt::Key_A, A, ScanA, Shift), up(Qt::Key_A, A, ScanA, Shift), shiftUp()},
        "+ffe1 +41 -41 -ffe1");
    row("Shift released before the letter",
        {shiftDown(), down(Qt::Key_A, A, ScanA, Shift), shiftUp(), up(Qt::Key_A, a, ScanA)},
        "+ffe1 +41 -ffe1 -41");
    row("Shift pressed while the letter is held",
        {down(Qt::Key_A, a, ScanA), shiftDown(), up(Qt::Key_A, A, ScanA, Shift), shiftUp()},
        "+61 +ffe1 -61 -ffe1");
    row("Shift released before the letter, no scan codes",
        {shiftDown(0), down(Qt::Key_A, A, 0, Shift), shiftUp(0), up(Qt::Key_A, a, 0)},
        "+ffe1 +41 -ffe1 -41");
    row("Shift pressed while the letter is held, no scan codes",
        {down(Qt::Key_A, a, 0), shiftDown(0), up(Qt::Key_A, A, 0, Shift), shiftUp(0)},
        "+61 +ffe1 -61 -ffe1");
    // AltGr itself has no keysym; the q key reports another key code once AltGr is up.
    row("AltGr+q on a German layout, AltGr released first",
        {down(Qt::Key_AltGr, {}, ScanAltGr), down(Qt::Key_At, QStringLiteral("@"), ScanQ),
         up(Qt::Key_AltGr, {}, ScanAltGr), up(Qt::Key_Q, QStringLiteral("q"), ScanQ)},
        "+40 -40");
    row("Control+C",
        {controlDown(), down(Qt::Key_C, QString(QChar(3)), ScanC, Control),
         up(Qt::Key_C, QString(QChar(3)), ScanC, Control), controlUp()},
        "+ffe3 +63 -63 -ffe3");
    row("Control+Shift+C",
        {controlDown(), shiftDown(), down(Qt::Key_C, QString(QChar(3)), ScanC, Control | Shift),
         up(Qt::Key_C, QString(QChar(3)), ScanC, Control | Shift), shiftUp(), controlUp()},
        "+ffe3 +ffe1 +43 -43 -ffe1 -ffe3");
    row("Return and keypad Enter",
        {down(Qt::Key_Return, "\r", 36), up(Qt::Key_Return, "\r", 36),
         down(Qt::Key_Enter, "\r", 104, Qt::KeypadModifier),
         up(Qt::Key_Enter, "\r", 104, Qt::KeypadModifier)},
        "+ff0d -ff0d +ff0d -ff0d");
    row("auto-repeat as presses only",
        {down(Qt::Key_A, a, ScanA), repeat(down(Qt::Key_A, a, ScanA)),
         repeat(down(Qt::Key_A, a, ScanA)), up(Qt::Key_A, a, ScanA)},
        "+61 +61 +61 -61");
    row("auto-repeat as release and press pairs",
        {down(Qt::Key_A, a, ScanA), repeat(up(Qt::Key_A, a, ScanA)),
         repeat(down(Qt::Key_A, a, ScanA)), up(Qt::Key_A, a, ScanA)},
        "+61 -61 +61 -61");
    // The held key now repeats as the capital letter: the small one goes up first.
    row("auto-repeat after Shift went down",
        {down(Qt::Key_A, a, ScanA), shiftDown(), repeat(down(Qt::Key_A, A, ScanA, Shift)),
         up(Qt::Key_A, A, ScanA, Shift), shiftUp()},
        "+61 +ffe1 -61 +41 -41 -ffe1");
    row("keys without text or keysym send nothing",
        {down(Qt::Key_Menu, {}, 135), up(Qt::Key_Menu, {}, 135), down(Qt::Key_F13, {}, 191),
         up(Qt::Key_F13, {}, 191)},
        "");

    // Keys without text go out with the keysym of the layout.
    row("dead circumflex, then e (German layout)",
        tap(Qt::Key_Dead_Circumflex, ScanTilde, 0xfe52)
            + KeySteps{withKeysym(down(Qt::Key_E, "e", ScanE), 0x65),
                       withKeysym(up(Qt::Key_E, "e", ScanE), 0x65)},
        "+fe52 -fe52 +65 -65");
    // The key gives dead grave once Shift is down; its release is still dead acute's.
    row("dead acute, Shift pressed before its release",
        {withKeysym(down(Qt::Key_Dead_Acute, {}, ScanAcute), 0xfe51),
         withKeysym(shiftDown(), 0xffe1),
         withKeysym(up(Qt::Key_Dead_Grave, {}, ScanAcute, Shift), 0xfe50),
         withKeysym(shiftUp(), 0xffe1)},
        "+fe51 +ffe1 -fe51 -ffe1");
    row("AltGr+q on a German layout, AltGr released first, with keysyms",
        {withKeysym(down(Qt::Key_AltGr, {}, ScanAltGr), 0xfe03),
         withKeysym(down(Qt::Key_At, QStringLiteral("@"), ScanQ), 0x40),
         withKeysym(up(Qt::Key_AltGr, {}, ScanAltGr), 0xfe03),
         withKeysym(up(Qt::Key_Q, QStringLiteral("q"), ScanQ), 0x71)},
        "+fe03 +40 -fe03 -40");
    row("Menu, Print, Pause, Scroll Lock, Num Lock",
        tap(Qt::Key_Menu, 135, 0xff67) + tap(Qt::Key_Print, 107, 0xff61)
            + tap(Qt::Key_Pause, 127, 0xff13) + tap(Qt::Key_ScrollLock, 78, 0xff14)
            + tap(Qt::Key_NumLock, 77, 0xff7f),
        "+ff67 -ff67 +ff61 -ff61 +ff13 -ff13 +ff14 -ff14 +ff7f -ff7f");
    row("F13, F24, Compose, audio mute, brightness up",
        tap(Qt::Key_F13, 191, 0xffca) + tap(Qt::Key_F24, 202, 0xffd5)
            + tap(Qt::Key_Multi_key, 135, 0xff20) + tap(Qt::Key_VolumeMute, 121, 0x1008ff12)
            + tap(Qt::Key_MonBrightnessUp, 233, 0x1008ff02),
        "+ffca -ffca +ffd5 -ffd5 +ff20 -ff20 +1008ff12 -1008ff12 +1008ff02 -1008ff02");
    // Num Lock off: the keypad's navigation keys go out as the plain ones.
    row("keypad 7 and 5 with Num Lock off",
        {withKeysym(down(Qt::Key_Home, {}, 79, Qt::KeypadModifier), 0xff95),
         withKeysym(up(Qt::Key_Home, {}, 79, Qt::KeypadModifier), 0xff95),
         withKeysym(down(Qt::Key_Clear, {}, 84, Qt::KeypadModifier), 0xff9d),
         withKeysym(up(Qt::Key_Clear, {}, 84, Qt::KeypadModifier), 0xff9d)},
        "+ff50 -ff50 +ff9d -ff9d");
    row("right-hand Shift, Control, Alt and Super",
        tap(Qt::Key_Shift, 62, 0xffe2) + tap(Qt::Key_Control, 105, 0xffe4)
            + tap(Qt::Key_Alt, 108, 0xffea) + tap(Qt::Key_Super_R, 134, 0xffec),
        "+ffe1 -ffe1 +ffe3 -ffe3 +ffe9 -ffe9 +ffeb -ffeb");
}

void TestKeyboard::sequences()
{
    QFETCH(KeySteps, steps);
    QFETCH(QString, received);

    for (const KeyStep &step : std::as_const(steps))
        deliver(step);
    QCOMPARE(receivedKeys(), received);
    QCOMPARE(pressedKeys(), QSet<quint32>());
}

// Keys without a keysym go on to QWidget's handlers, which ignore them so that
// the parent sees them; mapped keys are consumed.
void TestKeyboard::keysWithoutKeysymGoToTheBaseClass()
{
    for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent unmapped(type, Qt::Key_Menu, Qt::NoModifier, QString());
        QApplication::sendEvent(m_viewer, &unmapped);
        QVERIFY(!unmapped.isAccepted());
        QKeyEvent mapped(type, Qt::Key_F1, Qt::NoModifier, QString());
        QApplication::sendEvent(m_viewer, &mapped);
        QVERIFY(mapped.isAccepted());
    }
    QCOMPARE(receivedKeys(), QStringLiteral("+ffbe -ffbe"));
}

// Through the platform's input path, where focus navigation would take Tab.
// Shift+Tab arrives as Backtab without text, as on X11.
void TestKeyboard::tabAndBacktabReachTheServer()
{
    QWindow *window = m_window.windowHandle();
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), m_viewer);
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), m_viewer);
    QCOMPARE(receivedKeys(), QStringLiteral("+ff09 -ff09 +ffe1 +ff09 -ff09 -ffe1"));
}

void TestKeyboard::focusLossReleasesHeldKeys()
{
    deliver(controlDown());
    deliver(down(Qt::Key_A, QString(QChar(1)), ScanA, Control));
    QCOMPARE(pressedKeys(), QSet<quint32>({0xffe3, 0x61}));

    m_otherField->setFocus();
    QTRY_VERIFY(m_otherField->hasFocus());
    QCOMPARE(pressedKeys(), QSet<quint32>());
    const QStringList keys = receivedKeys().split(' ');
    QCOMPARE(keys.size(), 4);
    QCOMPARE(keys.mid(0, 2), QStringList({"+ffe3", "+61"}));
    QCOMPARE(QSet<QString>(keys.begin() + 2, keys.end()), QSet<QString>({"-ffe3", "-61"}));
}

// A press without a client is dropped and not remembered; its release after
// the next connection is still sent. A focus loss without a client forgets
// what was held.
void TestKeyboard::keysWithoutClient()
{
    QVERIFY(disconnectViewer(0));
    deliver(down(Qt::Key_A, QStringLiteral("a"), ScanA));
    QVERIFY(pressedKeys().isEmpty());
    QVERIFY(reconnectViewer());
    deliver(up(Qt::Key_A, QStringLiteral("a"), ScanA));

    deliver(shiftDown());
    QCOMPARE(pressedKeys(), QSet<quint32>({0xffe1}));
    QVERIFY(disconnectViewer(2)); // -61 +ffe1
    m_otherField->setFocus();
    QTRY_VERIFY(m_otherField->hasFocus());
    QVERIFY(pressedKeys().isEmpty());
    QVERIFY(reconnectViewer());

    QCOMPARE(receivedKeys(), QStringLiteral("-61 +ffe1"));
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"

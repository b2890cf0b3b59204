// The real viewer on other keyboard layouts: its X display set to German and
// French layouts (setxkbmap), keys pressed by their physical key codes
// (XTest, through xdotool), as a keyboard does. Every key reaches the test
// server with the keysym the layout gives it, dead keys and keys without
// text included, its release with its press's keysym; typed into an xterm
// on TigerVNC's Xvnc, whose layout is the viewer's or US, the characters
// arrive: the remote desktop composes dead keys and Compose sequences; typed
// into an xterm on GNOME's desktop, what GNOME's US layout has arrives. Qt's
// compose input context is active on this display, and composes for the
// widgets that take input methods, never for the viewer.
#include "support/childprocess.h"
#include "support/gnomesession.h"
#include "support/testserver.h"
#include "support/viewerwindow.h"
#include "support/xvncprocess.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

static const int WaitMs = 30000;

// The X key codes of a pc105 keyboard (evdev), by their XKB names.
static int keycode(const QString &name)
{
    static const QHash<QString, int> codes = [] {
        QHash<QString, int> table = {
            {"TLDE", 49}, {"LSGT", 94},  {"SPCE", 65},  {"RTRN", 36},
            {"LFSH", 50}, {"RTSH", 62},  {"RCTL", 105}, {"RALT", 108}, {"RWIN", 134},
            {"MENU", 135}, {"PRSC", 107}, {"PAUS", 127}, {"SCLK", 78},  {"NMLK", 77},
            {"KP7", 79},  {"KP5", 84},   {"FK13", 191}, {"MUTE", 121}, {"I233", 233},
        };
        // The rows of digits and letters, from the left: AE01 is 10, AD01 24,
        // AC01 38, AB01 52.
        const struct {
            const char *row;
            int first;
            int keys;
        } rows[] = {{"AE", 10, 12}, {"AD", 24, 12}, {"AC", 38, 11}, {"AB", 52, 10}};
        for (const auto &row : rows) {
            for (int i = 0; i < row.keys; ++i) {
                const QString number = QStringLiteral("%1").arg(i + 1, 2, 10, QLatin1Char('0'));
                table.insert(QLatin1String(row.row) + number, row.first + i);
            }
        }
        return table;
    }();
    return codes.value(name);
}

// xdotool's arguments for keys written by their names: "key LFSH+AE12 AC01"
// becomes "key 50+21 38".
static QStringList keyCommands(const QString &input)
{
    QStringList arguments = input.split(QLatin1Char(' '));
    for (QString &argument : arguments) {
        QStringList keys = argument.split(QLatin1Char('+'));
        if (keycode(keys.first()) == 0)
            continue; // a command
        for (QString &key : keys)
            key = QString::number(keycode(key));
        argument = keys.join(QLatin1Char('+'));
    }
    return arguments;
}

// setxkbmap's arguments for a layout with its options: "us compose:menu".
static QStringList setxkbmapArguments(const QString &keyboard)
{
    const QStringList parts = keyboard.split(QLatin1Char(' '));
    QStringList arguments{QStringLiteral("-layout"), parts.first(), QStringLiteral("-option"),
                          QString()};
    for (const QString &option : parts.mid(1))
        arguments << QStringLiteral("-option") << option;
    return arguments;
}

static bool setKeyboard(const QString &keyboard, const QString &display = QString())
{
    return ChildProcess::succeeds(QStringLiteral("setxkbmap"), setxkbmapArguments(keyboard),
                                  WaitMs, display);
}

static const QSize DesktopSize(640, 480);

// An xterm on a remote desktop whose program writes what it reads, unchanged
// (a raw terminal), to a file: the text that the desktop's keyboard and
// Xlib's input method in xterm (which composes dead keys and Compose
// sequences by the locale's rules) made of the keys. The desktop is
// TigerVNC's Xvnc, or GNOME's own (see gnomesession.h) with the xterm under
// Xwayland. GNOME's compositor types each keysym a viewer sends with a key
// of its own layout, and drops a keysym that layout lacks; without GNOME
// Shell, which switches layouts, that layout is US.
class RemoteTerminal
{
public:
    explicit RemoteTerminal(const QString &server) : m_server(server) {}
    ~RemoteTerminal() { ChildProcess::end(m_xterm); }

    // Why the desktop cannot run here, or empty.
    QString unavailableReason() const;
    // The desktop, and the xterm on it with the keyboard focus.
    bool start();
    int port() const { return m_gnome ? m_gnome->port() : m_xvnc.port(); }
    QStringList viewerArguments() const;
    // GNOME's stays US.
    bool setKeyboard(const QString &layout);
    // The text that arrives from now on up to and including `end`; what
    // arrived by the timeout, when `end` does not.
    QString textUpTo(QChar end, int timeoutMs = WaitMs);

private:
    bool startDesktop();
    QString display() const { return m_gnome ? m_gnome->xDisplay() : m_xvnc.display(); }
    QString file() const { return m_dir.filePath(QStringLiteral("typed")); }
    QByteArray readNew();

    const QString m_server; // "Xvnc" or "GNOME"
    XvncProcess m_xvnc{DesktopSize};
    std::unique_ptr<GnomeSession> m_gnome;
    QString m_gnomePassword; // GNOME's server always asks for one
    QTemporaryDir m_dir;
    QProcess m_xterm;
    qint64 m_read = 0;
};

QString RemoteTerminal::unavailableReason() const
{
    return m_server == QLatin1String("GNOME") ? GnomeSession::unavailableReason() : QString();
}

bool RemoteTerminal::startDesktop()
{
    if (m_server != QLatin1String("GNOME"))
        return m_xvnc.start();
    m_gnome = std::make_unique<GnomeSession>(DesktopSize);
    m_gnomePassword = GnomeSession::randomPassword();
    if (m_gnome->start(m_gnomePassword))
        return true;
    qWarning("%s", qPrintable(m_gnome->errorString()));
    return false;
}

bool RemoteTerminal::setKeyboard(const QString &layout)
{
    if (m_gnome)
        return layout == QLatin1String("us");
    return ::setKeyboard(layout, m_xvnc.display());
}

QStringList RemoteTerminal::viewerArguments() const
{
    if (!m_gnome)
        return QStringList();
    return QStringList{QStringLiteral("--password"), m_gnomePassword};
}

bool RemoteTerminal::start()
{
    if (!m_dir.isValid() || !startDesktop())
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display());
    environment.remove(QStringLiteral("XMODIFIERS")); // Xlib's own input method
    m_xterm.setProcessEnvironment(environment);
    // "ready" once the terminal is raw.
    m_xterm.setProgram(QStringLiteral("xterm"));
    m_xterm.setArguments({QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("stty raw -echo && printf ready > \"$0\" && "
                                         "exec cat >> \"$0\""),
                          file()});
    ChildProcess::killWithTest(m_xterm);
    m_xterm.start();
    if (!QTest::qWaitFor([this] { return readNew() == "ready"; }, WaitMs))
        return false;
    return ChildProcess::succeeds(QStringLiteral("xdotool"),
                                  {QStringLiteral("search"), QStringLiteral("--sync"),
                                   QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                                   QStringLiteral("xterm"),
                                   QStringLiteral("windowfocus"), QStringLiteral("--sync")},
                                  WaitMs, display());
}

QByteArray RemoteTerminal::readNew()
{
    QFile typed(file());
    if (!typed.open(QIODevice::ReadOnly) || !typed.seek(m_read))
        return QByteArray();
    const QByteArray text = typed.readAll();
    m_read += text.size();
    return text;
}

QString RemoteTerminal::textUpTo(QChar end, int timeoutMs)
{
    QByteArray text;
    (void)QTest::qWaitFor(
        [&] {
            text += readNew();
            return text.endsWith(char(end.unicode()));
        },
        timeoutMs);
    return QString::fromUtf8(text);
}

// A remote desktop with an xterm, and the viewer that shows it.
struct DesktopView {
    explicit DesktopView(const QString &server) : terminal(server) {}
    RemoteTerminal terminal;
    ViewerWindow viewer{QStringLiteral(QUILLFROST_VIEWER_PATH)};
    QString keyboard; // the desktop's layout now
};

class TestKeyboardLayouts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void composeInputContextLeavesTheViewerAlone();
    void keysymsReachTheServer_data();
    void keysymsReachTheServer();
    void charactersArriveOnTheRemoteDesktop_data();
    void charactersArriveOnTheRemoteDesktop();

private:
    bool useKeyboard(const QString &keyboard);
    bool press(const QString &input) const;
    QString receivedUpToReturn();
    bool startViewer(ViewerWindow &viewer, int port, QSize size,
                     const QStringList &moreArguments = {});
    DesktopView *desktop(const QString &server);
    bool takesInput(DesktopView &desktop);

    TestServer m_server{400, 300};
    ViewerWindow m_serverViewer{QStringLiteral(QUILLFROST_VIEWER_PATH)};
    std::map<QString, std::unique_ptr<DesktopView>> m_desktops; // started when first used
    QString m_keyboard; // the layout of this display now
};

// The viewers log whether Qt's compose input context is theirs.
bool TestKeyboardLayouts::startViewer(ViewerWindow &viewer, int port, QSize size,
                                      const QStringList &moreArguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("qt.xkb.compose.debug=true"));
    viewer.process().setEnvironment(environment);
    return viewer.start(port, moreArguments)
           && QTest::qWaitFor([&] { return viewer.size() == size; }, WaitMs);
}

// The desktop of this server with its xterm, and its viewer; null when it
// did not start (the case has failed) or cannot run here (skipped).
DesktopView *TestKeyboardLayouts::desktop(const QString &server)
{
    std::unique_ptr<DesktopView> &view = m_desktops[server];
    if (view)
        return view.get();
    auto started = std::make_unique<DesktopView>(server);
    const QString unavailable = started->terminal.unavailableReason();
    if (!unavailable.isEmpty()) {
        QTest::qSkip(qPrintable(unavailable), __FILE__, __LINE__);
        return nullptr;
    }
    if (!started->terminal.start()
        || !startViewer(started->viewer, started->terminal.port(), DesktopSize,
                        started->terminal.viewerArguments())
        || !takesInput(*started)) {
        QTest::qFail(qPrintable(server + QStringLiteral(": the xterm did not get keys")),
                     __FILE__, __LINE__);
        return nullptr;
    }
    view = std::move(started);
    return view.get();
}

// GNOME's server drops input until its picture streams, and its compositor
// loses the first key press of each connection, whatever the viewer: the
// viewer sends Return until one arrives.
bool TestKeyboardLayouts::takesInput(DesktopView &desktop)
{
    return QTest::qWaitFor(
        [&] {
            return desktop.viewer.focus() && press(QStringLiteral("key RTRN"))
                   && desktop.terminal.textUpTo(QLatin1Char('\r'), 1000).endsWith(QLatin1Char('\r'));
        },
        WaitMs);
}

void TestKeyboardLayouts::initTestCase()
{
    QVERIFY(ChildProcess::isInstalled(QStringLiteral("setxkbmap")));
    if (!ChildProcess::isInstalled(QStringLiteral("xterm"))
        || !ChildProcess::isInstalled(QStringLiteral("Xvnc")))
        QSKIP("xterm or TigerVNC's Xvnc is not installed (scripts/install-deps.sh)");
    QVERIFY(m_server.start());
    QVERIFY(startViewer(m_serverViewer, m_server.port(), QSize(400, 300)));
}

bool TestKeyboardLayouts::useKeyboard(const QString &keyboard)
{
    if (keyboard == m_keyboard)
        return true;
    m_keyboard.clear();
    if (!setKeyboard(keyboard))
        return false;
    m_keyboard = keyboard;
    return true;
}

bool TestKeyboardLayouts::press(const QString &input) const
{
    return ChildProcess::succeeds(QStringLiteral("xdotool"), keyCommands(input), WaitMs);
}

// Return closes each case: once its release has arrived, so has every key
// event before it.
QString TestKeyboardLayouts::receivedUpToReturn()
{
    if (!press(QStringLiteral("key RTRN")))
        return QStringLiteral("(xdotool failed)");
    (void)QTest::qWaitFor(
        [this] {
            const auto events = m_server.keyEvents();
            return !events.empty() && events.back().keysym == 0xff0d && !events.back().down;
        },
        WaitMs);
    QStringList keys;
    for (const TestServer::KeyEvent &e : m_server.keyEvents())
        keys << QStringLiteral("%1%2").arg(e.down ? '+' : '-').arg(e.keysym, 0, 16);
    return keys.join(QLatin1Char(' '));
}

// A line edit of this program, which takes input methods, gets the dead
// circumflex and the e composed into one character by Qt's compose input
// context; the viewer has that input context too (it says so), and yet the
// dead key reaches the server.
void TestKeyboardLayouts::composeInputContextLeavesTheViewerAlone()
{
    QVERIFY(useKeyboard(QStringLiteral("de")));
    QLineEdit edit;
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    QVERIFY(ChildProcess::succeeds(QStringLiteral("xdotool"),
                                   {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                    QString::number(edit.winId())},
                                   WaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(edit.hasFocus(), WaitMs);
    QVERIFY(press(QStringLiteral("key TLDE AD03")));
    QTRY_COMPARE_WITH_TIMEOUT(edit.text(), QStringLiteral("ê"), WaitMs);

    QVERIFY(m_serverViewer.process().standardError().contains(
        "qt.xkb.compose: using xkb compose input context"));
    QVERIFY(m_serverViewer.focus());
    m_server.clearEvents();
    QVERIFY(press(QStringLiteral("key TLDE AD03")));
    QCOMPARE(receivedUpToReturn(), QStringLiteral("+fe52 -fe52 +65 -65 +ff0d -ff0d"));
}

void TestKeyboardLayouts::keysymsReachTheServer_data()
{
    QTest::addColumn<QString>("keyboard");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("received");

    // xdotool lets go of the modifiers of "LFSH+AE12" before the key itself:
    // the key's release still carries the keysym of its press.
    const auto row = [](const char *name, const char *keyboard, const char *input,
                        const char *received) {
        QTest::newRow(name) << keyboard << input << received;
    };
    row("Menu", "us", "key MENU", "+ff67 -ff67");
    row("Print", "us", "key PRSC", "+ff61 -ff61");
    row("Pause", "us", "key PAUS", "+ff13 -ff13");
    row("Scroll Lock", "us", "key SCLK", "+ff14 -ff14");
    row("Num Lock, twice", "us", "key NMLK NMLK", "+ff7f -ff7f +ff7f -ff7f");
    // X's evdev keymaps give the F13 key XF86Tools.
    row("F13 key", "us", "key FK13", "+1008ff81 -1008ff81");
    row("audio mute", "us", "key MUTE", "+1008ff12 -1008ff12");
    row("brightness up", "us", "key I233", "+1008ff02 -1008ff02");
    // Num Lock is off: keypad 7 is Home (sent as such), keypad 5 KP_Begin.
    row("keypad 7 and 5", "us", "key KP7 KP5", "+ff50 -ff50 +ff9d -ff9d");
    row("Compose on the Menu key", "us compose:menu", "key MENU", "+ff20 -ff20");
    row("right-hand Shift, Control, Alt and Super", "us", "key RTSH RCTL RALT RWIN",
        "+ffe1 -ffe1 +ffe3 -ffe3 +ffe9 -ffe9 +ffeb -ffeb");
    row("German dead acute and dead grave", "de", "key AE12 LFSH+AE12",
        "+fe51 -fe51 +ffe1 +fe50 -ffe1 -fe50");
    // The key gives dead grave once Shift is down; its release is dead acute's.
    row("German dead acute, Shift pressed before its release", "de",
        "keydown AE12 keydown LFSH keyup AE12 keyup LFSH", "+fe51 +ffe1 -fe51 -ffe1");
    row("German AltGr+q", "de", "key RALT+AD01", "+fe03 +40 -fe03 -40");
    row("French dead circumflex and dead diaeresis", "fr", "key AD11 LFSH+AD11",
        "+fe52 -fe52 +ffe1 +fe57 -ffe1 -fe57");
}

void TestKeyboardLayouts::keysymsReachTheServer()
{
    QFETCH(QString, keyboard);
    QFETCH(QString, input);
    QFETCH(QString, received);

    QVERIFY(useKeyboard(keyboard));
    QVERIFY(m_serverViewer.focus());
    m_server.clearEvents();
    QVERIFY(press(input));
    QCOMPARE(receivedUpToReturn(), received + QStringLiteral(" +ff0d -ff0d"));
}

void TestKeyboardLayouts::charactersArriveOnTheRemoteDesktop_data()
{
    QTest::addColumn<QString>("keyboard");
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<QString>("desktopKeyboard");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("text");

    // GNOME's compositor types with its US layout: it drops the dead keys,
    // the euro sign, umlauts and accented letters, which that layout lacks,
    // and the letter after a dead key arrives bare, as with every viewer. (It
    // also types a keysym with the modifiers held as they are: German
    // Shift+7, '/', arrives as '?', unshifted '/' under Shift.) A case
    // without GNOME's text is not typed there.
    struct Case {
        const char *name;
        const char *input;
        const char *text;
        const char *gnomeText;
    };
    const Case german[] = {
        {"dead circumflex, e", "key TLDE AD03", "ê", "e"},
        {"dead circumflex, Space", "key TLDE SPCE", "^", " "},
        {"dead acute, e", "key AE12 AD03", "é", "e"},
        {"dead grave, a", "key LFSH+AE12 AC01", "à", "a"},
        {"umlauts and sharp s", "key AC10 AC11 AD11 LFSH+AC11 AE11", "öäüÄß", nullptr},
        {"Shift", "key LFSH+AC01 LFSH+AE02 LFSH+AE07 LFSH+TLDE", "A\"/°", nullptr},
        {"AltGr", "key RALT+AD01 RALT+AD03 RALT+AE07 RALT+AE10 RALT+AE11 RALT+LSGT RALT+AD12",
         "@€{}\\|~", "@{}\\|~"},
        {"y and z", "key AD06 AB01", "zy", nullptr},
    };
    const Case french[] = {
        {"dead circumflex, e", "key AD11 AD03", "ê", "e"},
        {"dead diaeresis, i", "key LFSH+AD11 AD08", "ï", "i"},
        {"dead circumflex, Space", "key AD11 SPCE", "^", " "},
        {"accented letters", "key AE02 AE07 AE09 AE10 AC11", "éèçàù", nullptr},
        {"Shift", "key LFSH+AE01 LFSH+AE02 LFSH+AD01", "12A", nullptr},
        {"AltGr", "key RALT+AE10 RALT+AE03 RALT+AD03 RALT+AE04", "@#€{", "@#{"},
        {"a and q", "key AD01 AC01", "aq", nullptr},
    };
    const Case compose[] = {
        {"Compose, \", o", "key MENU LFSH+AC11 AD09", "ö", nullptr},
        {"Compose, comma, c", "key MENU AB08 AB03", "ç", nullptr},
    };
    const auto addRows = [](const char *keyboard, const char *desktopKeyboard, const auto &cases) {
        for (const Case &c : cases) {
            QTest::addRow("%s on %s: %s", keyboard, desktopKeyboard, c.name)
                << keyboard << "Xvnc" << desktopKeyboard << c.input << QString::fromUtf8(c.text);
        }
    };
    const auto addGnomeRows = [](const char *keyboard, const auto &cases) {
        for (const Case &c : cases) {
            if (c.gnomeText)
                QTest::addRow("%s on GNOME: %s", keyboard, c.name)
                    << keyboard << "GNOME" << "us" << c.input << QString::fromUtf8(c.gnomeText);
        }
    };
    addGnomeRows("de", german);
    addGnomeRows("fr", french);
    for (const char *desktopKeyboard : {"de", "us"})
        addRows("de", desktopKeyboard, german);
    for (const char *desktopKeyboard : {"fr", "us"})
        addRows("fr", desktopKeyboard, french);
    addRows("us compose:menu", "us", compose);
}

// Return closes each case.
void TestKeyboardLayouts::charactersArriveOnTheRemoteDesktop()
{
    QFETCH(QString, keyboard);
    QFETCH(QString, desktop);
    QFETCH(QString, desktopKeyboard);
    QFETCH(QString, input);
    QFETCH(QString, text);

    DesktopView *view = this->desktop(desktop);
    if (!view)
        return;
    QVERIFY(useKeyboard(keyboard));
    if (desktopKeyboard != view->keyboard) {
        QVERIFY(view->terminal.setKeyboard(desktopKeyboard));
        view->keyboard = desktopKeyboard;
    }
    QVERIFY(view->viewer.focus());
    QVERIFY(press(input + QStringLiteral(" RTRN")));
    QCOMPARE(view->terminal.textUpTo(QLatin1Char('\r')), text + QLatin1Char('\r'));
}

// As on users' desktops: a UTF-8 locale, in which Qt's compose input context
// composes, and no input method but that one. The viewers and xterm inherit it.
int main(int argc, char **argv)
{
    qputenv("LC_ALL", "C.UTF-8");
    qunsetenv("QT_IM_MODULE");
    QApplication app(argc, argv);
    TestKeyboardLayouts test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "e2e_keyboard_layouts.moc"

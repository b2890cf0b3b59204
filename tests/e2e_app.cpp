// The real executable on the X display in DISPLAY, and without any display:
// the usage error (message box, standard error, exit status), help and
// option errors on the terminal, the main window's title and size, how a run
// ends (window closed, connection refused, server gone), what it writes on
// standard error (the library's log only on request) and the password
// hidden from the process list. Windows are found and driven with xdotool;
// closing a window is asked for the way a window manager does, with
// WM_DELETE_WINDOW.
#include "support/childprocess.h"
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "support/xconnection.h"

#include <QFile>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

namespace {

const int Timeout = 30000;
const QString AppTitle = QStringLiteral("Quillfrost VNC Viewer");
const QByteArray GiveUpPrefix = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): ";
const QByteArray UsageLine = "Usage: quillfrost-vncviewer <host> <port> [--password PW]\n";
// The program's last resort when its connection outlives the window.
const QByteArray ExitWithoutCleanup = "the connection had not ended";
const QByteArray LibraryLogRule = "quillfrost.libvncclient.info=true";

QByteArray xdotool(const QStringList &arguments)
{
    const ChildProcess::Outcome xdotool =
        ChildProcess::run(QStringLiteral("xdotool"), arguments, Timeout);
    return xdotool.ok ? xdotool.output : QByteArray();
}

// The visible top-level windows of a viewer process (its X class instance
// is the executable's name).
QList<quint32> visibleWindows(qint64 pid)
{
    QList<quint32> windows;
    const QByteArray ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--pid"), QString::number(pid),
                                    QStringLiteral("--classname"),
                                    QStringLiteral("^quillfrost-vncviewer$")});
    for (const QByteArray &id : ids.split('\n')) {
        if (!id.trimmed().isEmpty())
            windows << id.trimmed().toUInt();
    }
    return windows;
}

// The title as the program set it. Qt puts it into WM_NAME unchanged, while
// _NET_WM_NAME (what xdotool reads) falls back to the application name for an
// empty title.
QString windowName(quint32 window)
{
    const ChildProcess::Outcome xprop = ChildProcess::run(
        QStringLiteral("xprop"),
        {QStringLiteral("-id"), QString::number(window), QStringLiteral("-notype"),
         QStringLiteral("WM_NAME")},
        Timeout);
    const QString line = QString::fromUtf8(xprop.output).trimmed();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^WM_NAME = \"(.*)\"$")).match(line);
    return match.hasMatch() ? match.captured(1) : QString();
}

QSize windowSize(quint32 window)
{
    const QString geometry = QString::fromLatin1(xdotool(
        {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)}));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)")).match(geometry);
    return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
}

// A real key press, through the X server's test extension, into the window.
void pressKey(quint32 window, const QString &key)
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)});
    xdotool({QStringLiteral("key"), key});
}

} // namespace

class TestE2eApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void usageErrorShowsMessageBox_data();
    void usageErrorShowsMessageBox();
    void commandLineOnTerminal_data();
    void commandLineOnTerminal();
    void libraryLogOnlyOnRequest_data();
    void libraryLogOnlyOnRequest();
    void windowTakesTitleAndServerSize_data();
    void windowTakesTitleAndServerSize();
    void refusedConnectionGivesUp();
    void serverDropGivesUp();
    void passwordHiddenFromProcessList();

private:
    QProcessEnvironment environment(bool display) const;
    bool startViewer(const QStringList &arguments,
                     const QProcessEnvironment &environment = QProcessEnvironment());
    quint32 waitForWindow(const QString &title);
    QByteArray standardError();
    QList<QByteArray> giveUpLines();
    bool endsWith(int exitCode);
    int startDemoServer(QProcess &demo);

    QTemporaryDir m_runtimeDir;
    QProcess m_viewer;
    QByteArray m_stderr;
};

void TestE2eApp::initTestCase()
{
    QVERIFY(m_runtimeDir.isValid());
}

// The test's environment, with a runtime directory of the viewer's own (Qt
// would say it is missing, as root), and without any display if asked.
QProcessEnvironment TestE2eApp::environment(bool display) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir.path());
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!display) {
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
    }
    return environment;
}

void TestE2eApp::cleanup()
{
    if (m_viewer.state() != QProcess::NotRunning) {
        m_viewer.kill();
        m_viewer.waitForFinished(Timeout);
    }
    m_stderr.clear();
}

bool TestE2eApp::startViewer(const QStringList &arguments,
                             const QProcessEnvironment &environment)
{
    m_viewer.setProcessEnvironment(environment.isEmpty() ? this->environment(true) : environment);
    m_viewer.start(QStringLiteral(QUILLFROST_VIEWER_PATH), arguments);
    return m_viewer.waitForStarted(Timeout);
}

// The one visible window of the viewer with this title, 0 if none appears.
quint32 TestE2eApp::waitForWindow(const QString &title)
{
    QList<quint32> windows;
    const bool found = QTest::qWaitFor([&] {
        windows.clear();
        for (quint32 window : visibleWindows(m_viewer.processId())) {
            if (windowName(window) == title)
                windows << window;
        }
        return !windows.isEmpty() || m_viewer.state() == QProcess::NotRunning;
    }, Timeout);
    return found && windows.size() == 1 ? windows.first() : 0;
}

QByteArray TestE2eApp::standardError()
{
    m_stderr += m_viewer.readAllStandardError();
    return m_stderr;
}

// libvncclient logs lines of its own; only ours are counted.
QList<QByteArray> TestE2eApp::giveUpLines()
{
    QList<QByteArray> lines;
    for (const QByteArray &line : standardError().split('\n')) {
        if (line.contains("gave up reconnecting"))
            lines << line;
    }
    return lines;
}

// Ended with that status, and not by the last resort.
bool TestE2eApp::endsWith(int exitCode)
{
    m_viewer.waitForFinished(Timeout);
    const bool ended = m_viewer.state() == QProcess::NotRunning;
    if (ended && m_viewer.exitStatus() == QProcess::NormalExit && m_viewer.exitCode() == exitCode
        && !standardError().contains(ExitWithoutCleanup))
        return true;
    qWarning("The viewer %s; it wrote:\n%s",
             ended ? qPrintable(QStringLiteral("ended with status %1").arg(m_viewer.exitCode()))
                   : "is still running",
             standardError().constData());
    return false;
}

void TestE2eApp::usageErrorShowsMessageBox_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("only a host") << QStringList{QStringLiteral("127.0.0.1")};
    QTest::newRow("port not a number")
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("notaport")};
}

void TestE2eApp::usageErrorShowsMessageBox()
{
    QFETCH(QStringList, arguments);
    QVERIFY(startViewer(arguments));
    const quint32 box = waitForWindow(AppTitle);
    QVERIFY2(box, standardError().constData());
    // The box is the only window: no main window is built for a usage error.
    QCOMPARE(visibleWindows(m_viewer.processId()), QList<quint32>{box});

    // The same box made here, away from the viewer's, looks the same pixel
    // for pixel: text, icon and button included.
    QMessageBox expected(QMessageBox::Critical, AppTitle,
                         QStringLiteral("Usage: quillfrost-vncviewer <host> <port> [--password PW]"),
                         QMessageBox::Ok);
    expected.move(0, 0);
    expected.show();
    QVERIFY(QTest::qWaitForWindowExposed(&expected));
    QTRY_COMPARE_WITH_TIMEOUT(windowSize(box), expected.size(), Timeout);
    QScreen *screen = QGuiApplication::primaryScreen();
    QTRY_COMPARE_WITH_TIMEOUT(screen->grabWindow(box).toImage(),
                              screen->grabWindow(expected.winId()).toImage(), Timeout);
    expected.close();

    pressKey(box, QStringLiteral("Return"));
    QVERIFY(endsWith(1));
    // Whoever started it from a terminal reads the same.
    QCOMPARE(standardError(), UsageLine);
}

void TestE2eApp::commandLineOnTerminal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out"); // what standard output holds, if anything
    QTest::addColumn<QByteArray>("err"); // what standard error holds, if anything

    const QByteArray help = "Minimal interactive VNC viewer (Quillfrost GNOME 51 over x2go)";
    const QByteArray unknown = "Quillfrost VNC Viewer: Unknown option 'bogus'.";
    const QStringList bogus{QStringLiteral("--bogus"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("5900")};
    for (const bool display : {true, false}) {
        const auto row = [display](const char *name) {
            return &QTest::addRow("%s, %s", name, display ? "display" : "no display");
        };
        *row("--help") << QStringList{QStringLiteral("--help")} << display << 0 << help
                       << QByteArray();
        *row("-h") << QStringList{QStringLiteral("-h")} << display << 0 << help << QByteArray();
        *row("unknown option") << bogus << display << 1 << QByteArray() << unknown;
    }
    // With a display these show the message box (usageErrorShowsMessageBox).
    const auto usage = [](const char *name, const QStringList &arguments) {
        QTest::newRow(name) << arguments << false << 1 << QByteArray() << UsageLine;
    };
    usage("no arguments, no display", {});
    usage("only a host, no display", {QStringLiteral("127.0.0.1")});
    usage("port not a number, no display",
          {QStringLiteral("127.0.0.1"), QStringLiteral("notaport")});
    usage("port beyond 32 bits, no display",
          {QStringLiteral("127.0.0.1"), QStringLiteral("4294967296")});
}

// Help, option errors and, without a display, usage errors are written on
// the terminal; no window is ever shown.
void TestE2eApp::commandLineOnTerminal()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QVERIFY(startViewer(arguments, environment(display)));
    QVERIFY(endsWith(status));
    const QByteArray output = m_viewer.readAllStandardOutput();
    QVERIFY2(out.isEmpty() ? output.isEmpty() : output.contains(out), output.constData());
    const QByteArray errors = standardError();
    QVERIFY2(err.isEmpty() ? errors.isEmpty() : errors.contains(err), errors.constData());
}

// The project's demo server, on a free port; its port, or 0.
int TestE2eApp::startDemoServer(QProcess &demo)
{
    ChildProcess::killWithTest(demo);
    demo.start(QStringLiteral(QUILLFROST_DEMO_SERVER_PATH),
               {QStringLiteral("--port"), QStringLiteral("0")});
    const QRegularExpression listening(
        QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    const bool listens = QTest::qWaitFor([&] {
        demo.waitForReadyRead(100);
        match = listening.match(QString::fromLatin1(demo.peek(4096)));
        return match.hasMatch() || demo.state() == QProcess::NotRunning;
    }, Timeout);
    return listens && match.hasMatch() ? match.captured(1).toInt() : 0;
}

void TestE2eApp::libraryLogOnlyOnRequest_data()
{
    QTest::addColumn<bool>("rule");
    QTest::newRow("by default") << false;
    QTest::newRow(LibraryLogRule.constData()) << true;
}

// A whole session with the demo server, until the server goes: by default
// the viewer writes its one line and nothing else; with the logging rule the
// library's lines come before it.
void TestE2eApp::libraryLogOnlyOnRequest()
{
    QFETCH(bool, rule);
    QProcess demo;
    const int port = startDemoServer(demo);
    QVERIFY(port > 0);
    QProcessEnvironment environment = this->environment(true);
    if (rule)
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QString::fromLatin1(LibraryLogRule));
    QVERIFY(startViewer({QStringLiteral("127.0.0.1"), QString::number(port)}, environment));
    const quint32 window = waitForWindow(AppTitle);
    QVERIFY2(window, standardError().constData());
    // The demo's picture is coloured all over; the status screen is black.
    QScreen *screen = QGuiApplication::primaryScreen();
    QTRY_VERIFY_WITH_TIMEOUT(
        screen->grabWindow(window).toImage().pixelColor(2, 2) != Qt::black, Timeout);

    ChildProcess::end(demo);
    QVERIFY(endsWith(0));
    const QList<QByteArray> lines = standardError().trimmed().split('\n');
    QVERIFY2(lines.last().startsWith(GiveUpPrefix), standardError().constData());
    if (rule) {
        QVERIFY2(standardError().contains("VNC server supports protocol version"),
                 standardError().constData());
        QVERIFY2(standardError().contains("Desktop name \"quillfrost test server\""),
                 standardError().constData());
    } else {
        QCOMPARE(lines.size(), 1);
    }
}

void TestE2eApp::windowTakesTitleAndServerSize_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("title");
    QTest::newRow("default title") << QStringList() << AppTitle;
    QTest::newRow("--title") << QStringList{QStringLiteral("--title"), QStringLiteral("Build host (x2go)")}
                             << QStringLiteral("Build host (x2go)");
    QTest::newRow("--title=") << QStringList{QStringLiteral("--title=Build host")}
                              << QStringLiteral("Build host");
    // Qt's X11 support would take a separate --title for itself and drop an
    // empty one.
    QTest::newRow("empty --title") << QStringList{QStringLiteral("--title"), QString()} << QString();
}

void TestE2eApp::windowTakesTitleAndServerSize()
{
    QFETCH(QStringList, options);
    QFETCH(QString, title);
    TestServer server(800, 600);
    QVERIFY(server.start());

    QVERIFY(startViewer(QStringList{QStringLiteral("127.0.0.1"), QString::number(server.port())}
                        + options));
    const quint32 window = waitForWindow(title);
    QVERIFY2(window, standardError().constData());
    QTRY_COMPARE_WITH_TIMEOUT(windowSize(window), QSize(800, 600), Timeout);
    QCOMPARE(server.clientCount(), 1);

    QVERIFY(askWindowToClose(window));
    QVERIFY(endsWith(0));
    QVERIFY(giveUpLines().isEmpty());
    QVERIFY(server.waitForClients(0, Timeout));
}

void TestE2eApp::refusedConnectionGivesUp()
{
    const RefusingPort refusing;
    const int port = refusing.port();
    QVERIFY(port > 0);
    QVERIFY(startViewer({QStringLiteral("127.0.0.1"), QString::number(port)}));
    QVERIFY(endsWith(0));
    QCOMPARE(giveUpLines(),
             QList<QByteArray>{GiveUpPrefix
                               + couldNotConnect(QStringLiteral("127.0.0.1"), port).toUtf8()});
}

void TestE2eApp::serverDropGivesUp()
{
    TestServer server(640, 480);
    QVERIFY(server.start());
    QVERIFY(startViewer({QStringLiteral("127.0.0.1"), QString::number(server.port())}));
    const quint32 window = waitForWindow(AppTitle);
    QVERIFY2(window, standardError().constData());
    QTRY_COMPARE_WITH_TIMEOUT(windowSize(window), QSize(640, 480), Timeout);

    server.dropClients();
    QVERIFY(endsWith(0));
    const QList<QByteArray> lines = giveUpLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first() == GiveUpPrefix + "Server closed the connection"
                 || lines.first() == GiveUpPrefix + "Connection lost",
             lines.first().constData());
}

// The password must work (it was read before being wiped) and must not be
// visible to other users of the machine.
void TestE2eApp::passwordHiddenFromProcessList()
{
    TestServer server(640, 480);
    server.setPassword("secret");
    QVERIFY(server.start());
    QVERIFY(startViewer({QStringLiteral("127.0.0.1"), QString::number(server.port()),
                         QStringLiteral("--password"), QStringLiteral("secret")}));
    const quint32 window = waitForWindow(AppTitle);
    QVERIFY2(window, standardError().constData());
    QTRY_COMPARE_WITH_TIMEOUT(windowSize(window), QSize(640, 480), Timeout);
    QCOMPARE(server.failedAuthentications(), 0);

    const QString pid = QString::number(m_viewer.processId());
    const ChildProcess::Outcome ps = ChildProcess::run(
        QStringLiteral("ps"), {QStringLiteral("-o"), QStringLiteral("args="), QStringLiteral("-p"), pid},
        Timeout);
    QVERIFY(ps.ok);
    const QByteArray listed = ps.output;
    QVERIFY2(listed.contains("--password"), listed.constData());
    QVERIFY2(!listed.contains("secret"), listed.constData());
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    QVERIFY(!cmdline.readAll().contains("secret"));

    QVERIFY(askWindowToClose(window));
    QVERIFY(endsWith(0));
}

QTEST_MAIN(TestE2eApp)
#include "e2e_app.moc"

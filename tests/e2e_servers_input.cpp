// The real viewer against independent VNC servers (x11vnc sharing an Xvfb,
// QEMU's built-in server, TigerVNC's Xvnc, GNOME's own on a headless GNOME
// compositor), driven with real X input (xdotool) on the X display in
// DISPLAY: pointer moves, buttons, the wheel and keys reach the server's
// desktop (an X client there records them, under Xwayland on GNOME; QEMU's
// guest logs them in its memory), and the server's cursor shape is drawn at
// the local pointer, and only there, while the local pointer itself is
// hidden; a cursor the desktop hides is not drawn.
#include "support/serversuite.h"

#include <QApplication>
#include <QTest>

using ServerSuite::addServerRows;
using ServerSuite::startDesktop;
using ServerSuite::startViewer;
using ServerSuite::unlike;
using ServerSuite::WaitMs;

struct XdoCommands {
    QList<QStringList> commands;
};
Q_DECLARE_METATYPE(XdoCommands)

// Where the pointer first enters the viewer's window in every case.
static const QPoint Entry(30, 40);

class ServersInputE2eTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void pointerMovesReachTheServer_data();
    void pointerMovesReachTheServer();
    void buttonsReachTheServer_data();
    void buttonsReachTheServer();
    void keysReachTheServer_data();
    void keysReachTheServer();
    void remoteCursorIsDrawnAtThePointer_data();
    void remoteCursorIsDrawnAtThePointer();
    void remoteCursorIsNotDrawnOutsideOrHidden_data();
    void remoteCursorIsNotDrawnOutsideOrHidden();

private:
    std::unique_ptr<RemoteDesktop> startWithViewer(const QString &server, ViewerWindow &viewer);
    static bool keysArrive(ViewerWindow &viewer, RemoteDesktop &desktop);
};

void ServersInputE2eTest::init()
{
    QVERIFY(ViewerWindow::parkPointer());
}

// The server's desktop recording input, and the viewer showing it; null when
// the case was skipped or failed. GNOME's server drops input until its
// picture streams.
std::unique_ptr<RemoteDesktop> ServersInputE2eTest::startWithViewer(const QString &server,
                                                                     ViewerWindow &viewer)
{
    std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return nullptr;
    if (!desktop->recordInput()) {
        QTest::qFail("the desktop records no input", __FILE__, __LINE__);
        return nullptr;
    }
    const QString wrong = startViewer(viewer, *desktop);
    if (!wrong.isEmpty()) {
        QTest::qFail(qPrintable(wrong), __FILE__, __LINE__);
        return nullptr;
    }
    return desktop;
}

void ServersInputE2eTest::pointerMovesReachTheServer_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("seen");

    // From the entry at (30, 40) to (160, 150). QEMU's guest sees a PS/2
    // mouse, which reports movements, with y growing upwards.
    QTest::newRow("x11vnc") << "x11vnc" << "at 160,150";
    QTest::newRow("QEMU") << "QEMU" << "moved 130,-110";
    QTest::newRow("Xvnc") << "Xvnc" << "at 160,150";
    QTest::newRow("GNOME") << "GNOME" << "at 160,150";
}

void ServersInputE2eTest::pointerMovesReachTheServer()
{
    QFETCH(QString, server);
    QFETCH(QString, seen);

    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    const std::unique_ptr<RemoteDesktop> desktop = startWithViewer(server, viewer);
    if (!desktop)
        return;
    QVERIFY(viewer.movePointer(Entry));
    QVERIFY(viewer.movePointer(QPoint(160, 150)));
    VERIFY_EVENTUALLY_RIGHT(unlike(desktop->pointer(), seen));
}

void ServersInputE2eTest::buttonsReachTheServer_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<XdoCommands>("input");
    QTest::addColumn<QString>("seen");

    const XdoCommands clicks{{{"click", "1"}, {"click", "2"}, {"click", "3"},
                              {"mousedown", "1"}, {"click", "3"}, {"mouseup", "1"}}};
    const XdoCommands wheel{{{"click", "4"}, {"click", "5"}, {"click", "5"}}};
    for (const char *server : {"x11vnc", "QEMU", "Xvnc", "GNOME"}) {
        QTest::addRow("%s, clicks", server)
            << server << clicks << "1+ 1- 2+ 2- 3+ 3- 1+ 3+ 3- 1-";
        // GNOME's server 43.3 scrolls once when a wheel button goes down and
        // once when it comes up again, so every click scrolls twice there,
        // whatever the viewer (TigerVNC's too).
        QTest::addRow("%s, wheel", server)
            << server << wheel
            << (server == QByteArray("GNOME")
                    ? "4+ 4- 4+ 4- 5+ 5- 5+ 5- 5+ 5- 5+ 5-"
                    : "4+ 4- 5+ 5- 5+ 5-");
    }
}

void ServersInputE2eTest::buttonsReachTheServer()
{
    QFETCH(QString, server);
    QFETCH(XdoCommands, input);
    QFETCH(QString, seen);

    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    const std::unique_ptr<RemoteDesktop> desktop = startWithViewer(server, viewer);
    if (!desktop)
        return;
    if (seen.startsWith(QLatin1Char('4')) && !desktop->wheelUnsupported().isEmpty())
        QSKIP(qPrintable(desktop->wheelUnsupported()));
    QVERIFY(viewer.movePointer(Entry));
    // GNOME drops the buttons that come right after the pointer has first
    // entered a window; a user would not click that fast. Desktops on an X
    // server say where the pointer is.
    if (desktop->pointer().startsWith(QLatin1String("at ")))
        VERIFY_EVENTUALLY_RIGHT(unlike(
            desktop->pointer(), QStringLiteral("at %1,%2").arg(Entry.x()).arg(Entry.y())));
    for (const QStringList &command : input.commands)
        QVERIFY(viewer.xdotool(command));
    VERIFY_EVENTUALLY_RIGHT(unlike(desktop->buttons(), seen));
}

// Throw-away Returns go until one arrives.
bool ServersInputE2eTest::keysArrive(ViewerWindow &viewer, RemoteDesktop &desktop)
{
    const auto returnArrives = [&] {
        return QTest::qWaitFor([&] { return desktop.typedText().endsWith(QLatin1Char('\r')); },
                               1000);
    };
    return QTest::qWaitFor([&] { return viewer.xdotool({"key", "Return"}) && returnArrives(); },
                           WaitMs);
}

void ServersInputE2eTest::keysReachTheServer_data()
{
    addServerRows();
}

// Letters in both cases, a digit, a shifted symbol, Tab and Return.
void ServersInputE2eTest::keysReachTheServer()
{
    QFETCH(QString, server);

    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    const std::unique_ptr<RemoteDesktop> desktop = startWithViewer(server, viewer);
    if (!desktop)
        return;
    QVERIFY(viewer.movePointer(Entry));
    QVERIFY(viewer.focus());
    if (desktop->losesFirstKeys())
        QVERIFY(keysArrive(viewer, *desktop));
    const QString before = desktop->typedText();
    QVERIFY(viewer.xdotool({"type", "aB1 !"}));
    QVERIFY(viewer.xdotool({"key", "Tab", "Return"}));
    VERIFY_EVENTUALLY_RIGHT(
        unlike(desktop->typedText().mid(before.size()), QStringLiteral("aB1 !\t\r")));
}

void ServersInputE2eTest::remoteCursorIsDrawnAtThePointer_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("sendsShape");

    QTest::newRow("x11vnc") << "x11vnc" << true;
    QTest::newRow("Xvnc") << "Xvnc" << true;
    QTest::newRow("GNOME") << "GNOME" << true;
    // QEMU sends a cursor shape only for display devices with a cursor of
    // their own, which the standard VGA has not: the window shows the
    // guest's screen alone, under the normal local pointer.
    QTest::newRow("QEMU") << "QEMU" << false;
}

// The desktop's cursor shape is drawn at the local pointer, wherever it goes,
// and the local pointer over the window is blank meanwhile; without a shape
// from the server it stays the normal one.
void ServersInputE2eTest::remoteCursorIsDrawnAtThePointer()
{
    QFETCH(QString, server);
    QFETCH(bool, sendsShape);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    const XCursor shape = desktop->setCursorShape();
    QCOMPARE(opaquePixels(shape.image) > 10, sendsShape);
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop));
    const QImage screen = desktop->screen();

    for (const QPoint pointer : {Entry, QPoint(200, 120), QPoint(2, 3)}) {
        QVERIFY(viewer.movePointer(pointer));
        VERIFY_EVENTUALLY_RIGHT(cursorMismatch(viewer.picture(), screen, shape, pointer));
        if (sendsShape)
            VERIFY_EVENTUALLY_RIGHT(unlike(opaquePixels(ViewerWindow::localCursor().image), 0));
        else
            QVERIFY(opaquePixels(ViewerWindow::localCursor().image) > 0);
    }
}

void ServersInputE2eTest::remoteCursorIsNotDrawnOutsideOrHidden_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("hiddenByTheDesktop");

    for (const char *server : {"x11vnc", "Xvnc", "GNOME"})
        QTest::addRow("%s, the pointer leaves", server) << server << false;
    QTest::newRow("GNOME, the desktop hides it") << "GNOME" << true;
}

// Not before the pointer has ever entered the window (the shape arrives with
// the first picture), and not after it has left. Nor while the desktop hides
// its cursor as an application does while the user types (GNOME's server
// then sends an empty cursor shape): the local pointer stays hidden over the
// window meanwhile, and the cursor is drawn again once it is back.
void ServersInputE2eTest::remoteCursorIsNotDrawnOutsideOrHidden()
{
    QFETCH(QString, server);
    QFETCH(bool, hiddenByTheDesktop);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    const XCursor shape = desktop->setCursorShape();
    QVERIFY(opaquePixels(shape.image) > 10);
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop));
    const QImage screen = desktop->screen();

    const QPoint inside(120, 90);
    QVERIFY(viewer.movePointer(inside));
    VERIFY_EVENTUALLY_RIGHT(cursorMismatch(viewer.picture(), screen, shape, inside));
    if (!hiddenByTheDesktop) {
        QVERIFY(ViewerWindow::parkPointer());
        VERIFY_EVENTUALLY_RIGHT(pictureMismatch(viewer.picture(), screen));
        return;
    }
    QVERIFY(desktop->setCursorHidden(true));
    VERIFY_EVENTUALLY_RIGHT(pictureMismatch(viewer.picture(), screen));
    QCOMPARE(opaquePixels(ViewerWindow::localCursor().image), 0);
    QVERIFY(desktop->setCursorHidden(false));
    VERIFY_EVENTUALLY_RIGHT(cursorMismatch(viewer.picture(), screen, shape, inside));
}

QTEST_MAIN(ServersInputE2eTest)
#include "e2e_servers_input.moc"

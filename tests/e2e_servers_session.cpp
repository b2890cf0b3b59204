// The real viewer against independent VNC servers (x11vnc sharing an Xvfb,
// QEMU's built-in server, TigerVNC's Xvnc, GNOME's own on a headless GNOME
// compositor), on the X display in DISPLAY: VNC authentication with the
// right and a wrong password, a server that is killed (the viewer gives up
// with one line and status 0), a resize-triggered reconnect announced with
// SIGUSR1 while the server is restarted on the same port; and GNOME's own
// ways: a size change of its monitor ends the session (with SIGUSR1 sent
// first the viewer reconnects at the new size, else it gives up), and it
// turns a second viewer away while one is connected.
#include "support/reconnectsignal.h"
#include "support/serversuite.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTest>

using ServerSuite::addServerRows;
using ServerSuite::startDesktop;
using ServerSuite::startViewer;
using ServerSuite::WaitMs;

static const QString ServerPassword = QStringLiteral("Zx81!pwd");
static const QString GiveUpPattern =
    QStringLiteral("^Quillfrost VNC Viewer: disconnected \\(gave up reconnecting\\): (.+)$");

// The reasons in the give-up lines the viewer wrote.
static QStringList giveUpReasons(ViewerProcess &viewer)
{
    const QRegularExpression line(GiveUpPattern, QRegularExpression::MultilineOption);
    QStringList reasons;
    QRegularExpressionMatchIterator it =
        line.globalMatch(QString::fromLocal8Bit(viewer.standardError()));
    while (it.hasNext())
        reasons << it.next().captured(1);
    return reasons;
}

class ServersSessionE2eTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void password_data();
    void password();
    void serverKilled_data();
    void serverKilled();
    void reconnectsAfterSignalAndRestart_data();
    void reconnectsAfterSignalAndRestart();
    void monitorSizeChange_data();
    void monitorSizeChange();
    void secondViewerIsTurnedAway_data();
    void secondViewerIsTurnedAway();

private:
    static void verifyGaveUp(ViewerProcess &viewer);
};

void ServersSessionE2eTest::init()
{
    QVERIFY(ViewerWindow::parkPointer());
}

void ServersSessionE2eTest::password_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("viewerPassword");
    QTest::addColumn<bool>("connects");

    for (const char *server : {"x11vnc", "QEMU", "Xvnc", "GNOME"}) {
        QTest::addRow("%s, right", server) << server << ServerPassword << true;
        QTest::addRow("%s, wrong", server) << server << QStringLiteral("Wr0ng?pw") << false;
    }
}

// The right password shows the desktop; a wrong one ends the viewer with the
// give-up line and status 0.
void ServersSessionE2eTest::password()
{
    QFETCH(QString, server);
    QFETCH(QString, viewerPassword);
    QFETCH(bool, connects);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server, ServerPassword);
    if (!desktop)
        return;
    const QStringList passwordArguments{QStringLiteral("--password"), viewerPassword};
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    if (connects) {
        VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop, passwordArguments));
        QVERIFY(viewer.process().isRunning());
        return;
    }
    QVERIFY(viewer.process().start(
        QStringList{QStringLiteral("127.0.0.1"), QString::number(desktop->port())}
        + passwordArguments));
    QVERIFY(viewer.process().waitForExit(WaitMs));
    QVERIFY(!viewer.process().crashed());
    QCOMPARE(viewer.process().exitCode(), 0);
    QCOMPARE(giveUpReasons(viewer.process()),
             QStringList{QStringLiteral("Could not connect to 127.0.0.1:%1").arg(desktop->port())});
}

// The viewer has ended by itself with status 0 and one give-up line.
void ServersSessionE2eTest::verifyGaveUp(ViewerProcess &viewer)
{
    QVERIFY(viewer.waitForExit(WaitMs));
    QVERIFY(!viewer.crashed());
    QCOMPARE(viewer.exitCode(), 0);
    const QStringList reasons = giveUpReasons(viewer);
    QCOMPARE(reasons.size(), 1);
    qInfo("gave up: %s", qPrintable(reasons.first()));
}

void ServersSessionE2eTest::serverKilled_data()
{
    addServerRows();
}

// One give-up line with the reason, and status 0.
void ServersSessionE2eTest::serverKilled()
{
    QFETCH(QString, server);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop));
    desktop->kill();
    verifyGaveUp(viewer.process());
}

void ServersSessionE2eTest::reconnectsAfterSignalAndRestart_data()
{
    addServerRows();
}

// SIGUSR1 announces the restart; the server goes away and is back on the
// same port a moment later (QEMU boots a new guest, Xvnc brings a new X
// server, x11vnc shares the same Xvfb again, GNOME's server comes back to
// the same desktop): the viewer shows the new screen and does not give up.
void ServersSessionE2eTest::reconnectsAfterSignalAndRestart()
{
    QFETCH(QString, server);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop));

    QVERIFY2(ReconnectSignal::signalViewer(viewer.process(), WaitMs),
             viewer.process().standardError().constData());
    desktop->kill();
    QVERIFY2(desktop->restart(), qPrintable(desktop->errorString()));
    QVERIFY(desktop->changeScreen());
    VERIFY_SHOWS_SCREEN(viewer, *desktop);
    QVERIFY(viewer.process().isRunning());
    QCOMPARE(giveUpReasons(viewer.process()), QStringList());
}

void ServersSessionE2eTest::monitorSizeChange_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("announced");

    QTest::newRow("GNOME, announced with SIGUSR1") << "GNOME" << true;
    QTest::newRow("GNOME, unannounced") << "GNOME" << false;
}

// GNOME's server, mirroring its monitor, ends the session when the monitor
// changes size (here: turned by 90 degrees), and the next connection gets
// the new size: the resize-triggered reconnect that SIGUSR1 announces.
// Unannounced, the end of the session is the end of the viewer.
void ServersSessionE2eTest::monitorSizeChange()
{
    QFETCH(QString, server);
    QFETCH(bool, announced);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    ViewerWindow viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(viewer, *desktop));

    if (announced)
        QVERIFY2(ReconnectSignal::signalViewer(viewer.process(), WaitMs),
             viewer.process().standardError().constData());
    const QSize size = desktop->changeSize();
    QVERIFY2(size.isValid(), qPrintable(desktop->errorString()));
    if (!announced) {
        verifyGaveUp(viewer.process());
        return;
    }
    QVERIFY(desktop->changeScreen());
    VERIFY_EVENTUALLY_RIGHT(ServerSuite::unlike(viewer.size(), size));
    VERIFY_SHOWS_SCREEN(viewer, *desktop);
    QVERIFY(viewer.process().isRunning());
    QCOMPARE(giveUpReasons(viewer.process()), QStringList());
}

void ServersSessionE2eTest::secondViewerIsTurnedAway_data()
{
    QTest::addColumn<QString>("server");

    QTest::newRow("GNOME") << "GNOME";
}

// GNOME's server takes one viewer at a time: a second one gives up with the
// usual line, and the first goes on showing the desktop.
void ServersSessionE2eTest::secondViewerIsTurnedAway()
{
    QFETCH(QString, server);

    const std::unique_ptr<RemoteDesktop> desktop = startDesktop(server);
    if (!desktop)
        return;
    ViewerWindow first(QStringLiteral(QUILLFROST_VIEWER_PATH));
    VERIFY_NOTHING_WRONG(startViewer(first, *desktop));

    ViewerProcess second(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(second.start(QStringList{QStringLiteral("127.0.0.1"), QString::number(desktop->port())}
                         + desktop->viewerArguments()));
    verifyGaveUp(second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(desktop->changeScreen());
    VERIFY_SHOWS_SCREEN(first, *desktop);
    QVERIFY(first.process().isRunning());
}

QTEST_MAIN(ServersSessionE2eTest)
#include "e2e_servers_session.moc"

// The real executable authenticates with the password from its command line:
// VNC authentication against the test server, user-and-password (Plain,
// TLSPlain) against TigerVNC's Xvnc. A refused password ends it with the
// give-up line, and the password never appears in what it writes.
#include "plainlogin.h"
#include "testserver.h"
#include "viewerprocess.h"
#include "xvncprocess.h"

#include <QCoreApplication>
#include <QTest>

#include <functional>

// Every wait in the file is capped by this: the window reaching the server's size, and the
// viewer's exit after a refusal or after the server stops.
static const int GenerousMs = 60000;
// Each ending of the viewer writes a line beginning with this. What follows it separates the
// cases: "Could not connect" marks a refused connection, and any other reason marks a connection
// that had succeeded.
static const QByteArray GiveUpPrefix =
    "Quillfrost VNC Viewer: disconnected (gave up reconnecting): ";

class CredentialsE2eTest : public QObject
{
    Q_OBJECT

private slots:
    void vncPassword_data();
    void vncPassword();
    void userAndPassword_data();
    void userAndPassword();

private:
    static QStringList viewerArguments(int port, const QStringList &passwordArguments,
                                       const QString &title);
    static void checkConnectedUntilServerStops(ViewerProcess &viewer, const QString &title,
                                               QSize serverSize,
                                               const std::function<void()> &stopServer);
    static void checkRefused(ViewerProcess &viewer, int port);
    static void checkPasswordNotShown(ViewerProcess &viewer, const QString &password);
};

QStringList CredentialsE2eTest::viewerArguments(int port, const QStringList &passwordArguments,
                                                const QString &title)
{
    return QStringList{QStringLiteral("127.0.0.1"), QString::number(port),
                       QStringLiteral("--title"), title}
           + passwordArguments;
}

// The window takes the server's size only once the viewer is past
// authentication; a connection that ends after that is not a failed connect.
void CredentialsE2eTest::checkConnectedUntilServerStops(ViewerProcess &viewer, const QString &title,
                                                        QSize serverSize,
                                                        const std::function<void()> &stopServer)
{
    // A viewer that gives up ends the wait, so that its reason shows.
    const bool settled = QTest::qWaitFor(
        [&] { return !viewer.isRunning() || ViewerProcess::windowSize(title) == serverSize; },
        GenerousMs);
    // Requiring the viewer to still be running means a viewer that gave up is reported with its
    // error output, not as a wrong window size.
    QVERIFY2(settled && viewer.isRunning(), viewer.standardError().constData());
    QCOMPARE(ViewerProcess::windowSize(title), serverSize);
    stopServer();
    QVERIFY(viewer.waitForExit(GenerousMs));
    const QByteArray stderrText = viewer.standardError();
    QVERIFY2(stderrText.contains(GiveUpPrefix), stderrText.constData());
    // The connection must end with a give-up line, but not the failed-connect one, which would
    // mean authentication never passed.
    QVERIFY2(!stderrText.contains(GiveUpPrefix + "Could not connect"), stderrText.constData());
}

void CredentialsE2eTest::checkRefused(ViewerProcess &viewer, int port)
{
    QVERIFY(viewer.waitForExit(GenerousMs));
    QVERIFY(!viewer.crashed());
    QCOMPARE(viewer.exitCode(), 0);
    const QByteArray line =
        GiveUpPrefix + "Could not connect to 127.0.0.1:" + QByteArray::number(port) + '\n';
    const QByteArray stderrText = viewer.standardError();
    QVERIFY2(stderrText.contains(line), stderrText.constData());
}

void CredentialsE2eTest::checkPasswordNotShown(ViewerProcess &viewer, const QString &password)
{
    // The "missing" and "empty" rows have no password, so there is nothing to search for in the
    // output.
    if (password.isEmpty())
        return;
    const QByteArray stderrText = viewer.standardError();
    QVERIFY2(!stderrText.contains(password.toUtf8()), stderrText.constData());
}

void CredentialsE2eTest::vncPassword_data()
{
    QTest::addColumn<QStringList>("passwordArguments");
    QTest::addColumn<bool>("connects");

    // The server's password is "Zx81!pwd".
    const QString option = QStringLiteral("--password");
    QTest::newRow("right") << QStringList{option, QStringLiteral("Zx81!pwd")} << true;
    QTest::newRow("wrong") << QStringList{option, QStringLiteral("Wr0ng?pw")} << false;
    // "missing" passes no option and "empty" passes the option with no value. The server has a
    // password, so both must be refused.
    QTest::newRow("missing") << QStringList() << false;
    QTest::newRow("empty") << QStringList{option, QString()} << false;
}

void CredentialsE2eTest::vncPassword()
{
    QFETCH(QStringList, passwordArguments);
    QFETCH(bool, connects);

    TestServer server(640, 480);
    // This must match the "right" row's password.
    server.setPassword("Zx81!pwd");
    QVERIFY(server.start());
    const QString title =
        QStringLiteral("credentials-vnc-%1").arg(QCoreApplication::applicationPid());
    ViewerProcess viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(viewer.start(viewerArguments(server.port(), passwordArguments, title)));

    if (connects)
        checkConnectedUntilServerStops(viewer, title, QSize(640, 480),
                                       [&server] { server.stop(); });
    else
        checkRefused(viewer, server.port());
    // A failed QVERIFY in a helper returns only from that helper, so the test stops here itself.
    if (QTest::currentTestFailed())
        return;
    // value(1) is the password, or an empty string for the "missing" row, which has no second
    // element.
    checkPasswordNotShown(viewer, passwordArguments.value(1));
}

void CredentialsE2eTest::userAndPassword_data()
{
    // A QSKIP in the data function skips every row of this test.
    const QString reason = PlainLogin::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));

    QTest::addColumn<QString>("securityType");
    QTest::addColumn<QString>("viewerPassword");
    QTest::addColumn<bool>("connects");

    // The account's password is "Grüße-ñ-€" (UTF-8).
    for (const QString &type : {QStringLiteral("Plain"), QStringLiteral("TLSPlain")}) {
        // This gives row names such as "Plain, right" and "TLSPlain, wrong".
        QTest::newRow(qPrintable(type + QStringLiteral(", right")))
            << type << QStringLiteral("Grüße-ñ-€") << true;
        QTest::newRow(qPrintable(type + QStringLiteral(", wrong")))
            << type << QStringLiteral("Wr0ng?pw") << false;
    }
}

void CredentialsE2eTest::userAndPassword()
{
    QFETCH(QString, securityType);
    QFETCH(QString, viewerPassword);
    QFETCH(bool, connects);

    // The account's password is the UTF-8 bytes of the "right" rows' password. Non-ASCII
    // characters check that the viewer's encoding matches the server's.
    const PlainLogin::PrivateAccount account(QStringLiteral("x2go"),
                                             QStringLiteral("Grüße-ñ-€").toUtf8());
    QVERIFY2(account.isValid(), qPrintable(account.errorString()));
    XvncProcess xvnc(QSize(800, 600));
    // Xvnc is given the account's child setup before it starts.
    xvnc.setChildSetUp(account.childSetUp());
    QVERIFY2(xvnc.start(PlainLogin::xvncArguments(securityType, QStringLiteral("x2go"))),
             qPrintable(xvnc.errorString()));
    const QString title =
        QStringLiteral("credentials-plain-%1").arg(QCoreApplication::applicationPid());
    ViewerProcess viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(viewer.start(
        viewerArguments(xvnc.port(), {QStringLiteral("--password"), viewerPassword}, title)));

    if (connects)
        checkConnectedUntilServerStops(viewer, title, QSize(800, 600), [&xvnc] { xvnc.stop(); });
    else
        checkRefused(viewer, xvnc.port());
    if (QTest::currentTestFailed())
        return;
    checkPasswordNotShown(viewer, viewerPassword);
}

// The viewer takes the password from its command line in the local 8-bit
// encoding; it inherits this UTF-8 locale.
int main(int argc, char **argv)
{
    // This is set before anything runs, so every viewer process started later inherits the UTF-8
    // locale through its environment.
    qputenv("LC_ALL", "C.UTF-8");
    QCoreApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    CredentialsE2eTest test;
    // Passing argc and argv lets the command line select test functions and rows.
    return QTest::qExec(&test, argc, argv);
}

#include "e2e_credentials.moc"

// The credential hooks: what they hand to libvncclient when called directly,
// and what real servers make of it: VNC password authentication against the
// test server, user-and-password authentication (Plain, TLSPlain) against
// TigerVNC's Xvnc, which checks the login through PAM.
#include "connection/clientcallbacks.h"
#include "hookedclient.h"
#include "plainlogin.h"
#include "testaccess.h"
#include "testhelpers.h"
#include "testserver.h"
#include "viewer/vncwidget.h"
#include "xvncprocess.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <memory>

static const int GenerousMs = 20000;

// Asks the credential hooks as the library does during a VeNCrypt login,
// the one security type whose user-and-password requests the viewer answers.
struct CredentialClient : HookedClient {
    explicit CredentialClient(VncWidget *widget) : HookedClient(widget)
    {
        client->authScheme = rfbVeNCrypt;
    }
    char *password() { return client->GetPassword(client); }
    rfbCredential *credential(int type) { return client->GetCredential(client, type); }
};

// Frees a credential record the way the library does after use.
struct CredentialDeleter {
    void operator()(rfbCredential *credential) const
    {
        free(credential->userCredential.username);
        free(credential->userCredential.password);
        free(credential);
    }
};
using CredentialPtr = std::unique_ptr<rfbCredential, CredentialDeleter>;

struct CStringDeleter {
    void operator()(char *text) const { free(text); }
};
using CStringPtr = std::unique_ptr<char, CStringDeleter>;

class CredentialsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // The hooks themselves.
    void hooksAnswerWithThePasswordBytes_data();
    void hooksAnswerWithThePasswordBytes();
    void hooksWithoutWidgetAnswerEmptyPassword();
    void eachCallIsAFreshAllocation();
    void userRequestsOfOtherSecurityTypesGetNull_data();
    void userRequestsOfOtherSecurityTypesGetNull();

    // Against real servers, through the connection thread and rfbInitClient.
    void vncPasswordAuthentication_data();
    void vncPasswordAuthentication();
    void userAndPasswordAuthentication_data();
    void userAndPasswordAuthentication();

private:
    // The widget whose "__vncPassword" the hooks read. Its port is 0, so its
    // connection thread gives up at once without touching the network.
    std::unique_ptr<VncWidget> m_owner;
};

void CredentialsTest::initTestCase()
{
    m_owner = std::make_unique<VncWidget>(QStringLiteral("127.0.0.1"), 0, QString());
    QVERIFY(VncWidgetTestAccess::thread(m_owner.get())->wait(GenerousMs));
}

void CredentialsTest::cleanupTestCase()
{
    m_owner.reset();
}

void CredentialsTest::hooksAnswerWithThePasswordBytes_data()
{
    QTest::addColumn<QVariant>("property");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("ASCII") << QVariant(QStringLiteral("s3cret!")) << QByteArray("s3cret!");
    QTest::newRow("empty") << QVariant(QString()) << QByteArray("");
    QTest::newRow("property not set") << QVariant() << QByteArray("");
    QTest::newRow("non-ASCII as UTF-8")
        << QVariant(QStringLiteral("Grüße-ñ-€-密码"))
        << QByteArray("Gr\xc3\xbc\xc3\x9f" "e-\xc3\xb1-\xe2\x82\xac-\xe5\xaf\x86\xe7\xa0\x81");
    QTest::newRow("ends at a zero character")
        << QVariant(QStringLiteral("ab") + QChar(0) + QStringLiteral("cd")) << QByteArray("ab");
}

void CredentialsTest::hooksAnswerWithThePasswordBytes()
{
    QFETCH(QVariant, property);
    QFETCH(QByteArray, expected);
    m_owner->setProperty("__vncPassword", property);
    CredentialClient hooked(m_owner.get());

    const CStringPtr password(hooked.password());
    QVERIFY(password); // never null, not even for an empty password
    QCOMPARE(QByteArray(password.get()), expected);

    const CredentialPtr credential(hooked.credential(rfbCredentialTypeUser));
    QVERIFY(credential);
    QCOMPARE(QByteArray(credential->userCredential.username), QByteArray("x2go"));
    QVERIFY(credential->userCredential.password);
    QCOMPARE(QByteArray(credential->userCredential.password), expected);
}

void CredentialsTest::hooksWithoutWidgetAnswerEmptyPassword()
{
    CredentialClient hooked(nullptr);

    const CStringPtr password(hooked.password());
    QVERIFY(password);
    QCOMPARE(QByteArray(password.get()), QByteArray(""));

    const CredentialPtr credential(hooked.credential(rfbCredentialTypeUser));
    QVERIFY(credential);
    QCOMPARE(QByteArray(credential->userCredential.username), QByteArray("x2go"));
    QVERIFY(credential->userCredential.password);
    QCOMPARE(QByteArray(credential->userCredential.password), QByteArray(""));
}

// The library frees what it gets, so nothing may be shared between answers
// (the sanitizer build reports any use of freed memory below).
void CredentialsTest::eachCallIsAFreshAllocation()
{
    m_owner->setProperty("__vncPassword", QStringLiteral("twice"));
    CredentialClient hooked(m_owner.get());

    CStringPtr first(hooked.password());
    const CStringPtr second(hooked.password());
    QVERIFY(first.get() != second.get());
    first.reset();
    QCOMPARE(QByteArray(second.get()), QByteArray("twice"));

    CredentialPtr one(hooked.credential(rfbCredentialTypeUser));
    const CredentialPtr other(hooked.credential(rfbCredentialTypeUser));
    QVERIFY(one.get() != other.get());
    QVERIFY(one->userCredential.username != other->userCredential.username);
    QVERIFY(one->userCredential.password != other->userCredential.password);
    one.reset();
    QCOMPARE(QByteArray(other->userCredential.username), QByteArray("x2go"));
    QCOMPARE(QByteArray(other->userCredential.password), QByteArray("twice"));
}

void CredentialsTest::userRequestsOfOtherSecurityTypesGetNull_data()
{
    QTest::addColumn<int>("securityType");
    QTest::newRow("MS-Logon") << int(rfbMSLogon);
    QTest::newRow("MS-Logon II") << int(rfbUltraMSLogonII);
    QTest::newRow("Apple remote desktop") << int(rfbARD);
    QTest::newRow("none yet") << 0;
}

// A server that dictates one of these (RFB 3.3 names the type itself) gets
// no answer, so the library stops before its key exchange.
void CredentialsTest::userRequestsOfOtherSecurityTypesGetNull()
{
    QFETCH(int, securityType);
    m_owner->setProperty("__vncPassword", QStringLiteral("unused"));
    CredentialClient hooked(m_owner.get());
    hooked.client->authScheme = uint32_t(securityType);
    QVERIFY(!hooked.credential(rfbCredentialTypeUser));
}

void CredentialsTest::vncPasswordAuthentication_data()
{
    QTest::addColumn<QByteArray>("serverPassword");
    QTest::addColumn<QString>("viewerPassword");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<int>("refusedByServer");

    // VNC authentication uses the first 8 bytes of the password.
    QTest::newRow("right password")
        << QByteArray("Zx81!pwd") << QStringLiteral("Zx81!pwd") << true << 0;
    QTest::newRow("wrong password")
        << QByteArray("Zx81!pwd") << QStringLiteral("wrong") << false << 1;
    // libvncclient gives up on an empty password before answering the server.
    QTest::newRow("no password") << QByteArray("Zx81!pwd") << QString() << false << 0;
    QTest::newRow("non-ASCII, sent as UTF-8")
        << QByteArray("p\xc3\xa4\xe2\x82\xac") << QStringLiteral("pä€") << true << 0;
    QTest::newRow("non-ASCII, not sent as Latin-1")
        << QByteArray("p\xe4") << QStringLiteral("pä") << false << 1;
}

void CredentialsTest::vncPasswordAuthentication()
{
    QFETCH(QByteArray, serverPassword);
    QFETCH(QString, viewerPassword);
    QFETCH(bool, connects);
    QFETCH(int, refusedByServer);

    TestServer server(320, 240);
    server.setPassword(serverPassword);
    QVERIFY(server.start());
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), viewerPassword);
    QSignalSpy gaveUp(&widget, &VncWidget::disconnected);

    if (connects) {
        QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasClient(&widget), GenerousMs);
        QCOMPARE(VncWidgetTestAccess::clientFrameSize(&widget), QSize(320, 240));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(gaveUp.count(), 1, GenerousMs);
        QCOMPARE(gaveUp.at(0).at(0).toString(),
                 couldNotConnect(QStringLiteral("127.0.0.1"), server.port()));
        QVERIFY(!VncWidgetTestAccess::hasClient(&widget));
    }
    QCOMPARE(server.failedAuthentications(), refusedByServer);
}

void CredentialsTest::userAndPasswordAuthentication_data()
{
    const QString reason = PlainLogin::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));

    QTest::addColumn<QString>("securityType");
    QTest::addColumn<QByteArray>("accountPassword");
    QTest::addColumn<QString>("viewerPassword");
    QTest::addColumn<bool>("connects");

    const QByteArray ascii("Quill-test-7");
    const QByteArray utf8("Gr\xc3\xbc\xc3\x9f" "e-\xc3\xb1-\xe2\x82\xac");
    const QString nonAscii = QStringLiteral("Grüße-ñ-€");
    for (const QString &type : {QStringLiteral("Plain"), QStringLiteral("TLSPlain")}) {
        const auto row = [&type](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(type + QStringLiteral(", ") + QLatin1String(name)));
        };
        row("right password") << type << ascii << QString::fromLatin1(ascii) << true;
        row("wrong password") << type << ascii << QStringLiteral("wrong") << false;
        row("empty password") << type << ascii << QString() << false;
        row("non-ASCII password") << type << utf8 << nonAscii << true;
    }
    QTest::newRow("Plain, non-ASCII, not sent as Latin-1")
        << QStringLiteral("Plain") << QStringLiteral("Grüße").toLatin1() << QStringLiteral("Grüße")
        << false;
}

// -PlainUsers x2go lets only the user x2go in, and PAM checks the password of
// Xvnc's own throwaway x2go account, so a connection shows that the viewer
// logged in as x2go with the password's exact bytes.
void CredentialsTest::userAndPasswordAuthentication()
{
    QFETCH(QString, securityType);
    QFETCH(QByteArray, accountPassword);
    QFETCH(QString, viewerPassword);
    QFETCH(bool, connects);

    const PlainLogin::PrivateAccount account(QStringLiteral("x2go"), accountPassword);
    QVERIFY2(account.isValid(), qPrintable(account.errorString()));
    XvncProcess xvnc(QSize(800, 600));
    xvnc.setChildSetUp(account.childSetUp());
    QVERIFY2(xvnc.start(PlainLogin::xvncArguments(securityType, QStringLiteral("x2go"))),
             qPrintable(xvnc.errorString()));
    VncWidget widget(QStringLiteral("127.0.0.1"), xvnc.port(), viewerPassword);
    QSignalSpy gaveUp(&widget, &VncWidget::disconnected);

    if (connects) {
        QTRY_VERIFY_WITH_TIMEOUT(VncWidgetTestAccess::hasClient(&widget), GenerousMs);
        QCOMPARE(VncWidgetTestAccess::clientFrameSize(&widget), QSize(800, 600));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(gaveUp.count(), 1, GenerousMs);
        QCOMPARE(gaveUp.at(0).at(0).toString(),
                 couldNotConnect(QStringLiteral("127.0.0.1"), xvnc.port()));
        // The server got an answer and refused it (an empty password too:
        // the hook answered with an empty string, which the library sent).
        QTRY_VERIFY_WITH_TIMEOUT(xvnc.log().contains("Authentication failure"), GenerousMs);
    }
}

// Passwords reach the server in the local 8-bit encoding, so the test runs
// under a UTF-8 locale (QApplication takes it from the environment).
int main(int argc, char **argv)
{
    qputenv("LC_ALL", "C.UTF-8");
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    CredentialsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_credentials.moc"

#include "hostilecases.h"

#include "childprocess.h"
#include "rfbwire.h"

#include <QDeadlineTimer>
#include <QtCore/qtestsupport_core.h>

using namespace std::chrono_literals;
using namespace wire;
using Ending = HostileCase::Ending;

void HostileCase::playInput(quint32 window) const
{
    for (QStringList command : input) {
        command.replaceInStrings(QStringLiteral("WINDOW"), QString::number(window));
        ChildProcess::run(QStringLiteral("xdotool"), command, 60000);
    }
}

quint32 waitForHostilePart(const ScriptedServer &server, const ViewerProcess &viewer,
                           const QString &title, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    if (!QTest::qWaitFor([&] { return server.reached() || !viewer.isRunning(); }, timeoutMs))
        return 0;
    quint32 window = 0;
    (void)QTest::qWaitFor([&] {
        window = viewer.isRunning() ? ViewerProcess::windowId(title) : 0;
        return window || !viewer.isRunning();
    }, int(deadline.remainingTime()));
    return window;
}

QList<QStringList> inputMeanwhile()
{
    return {
        {"mousemove", "--window", "WINDOW", "10", "10"},
        {"mousemove", "--window", "WINDOW", "20", "20"},
        {"windowfocus", "WINDOW"},
        {"key", "a", "b", "Return"},
    };
}

std::vector<HostileCase> hostileCases()
{
    std::vector<HostileCase> cases = setUpCases();
    for (HostileCase &c : sessionCases())
        cases.push_back(std::move(c));
    for (HostileCase &c : updateFlowCases())
        cases.push_back(std::move(c));
    for (HostileCase &c : floodAndUnaskedCases())
        cases.push_back(std::move(c));
    return cases;
}

namespace {

// RFB 3.3: the server names the security type itself, and sends the key
// material in the same write, so that the viewer can read both at once.
Script dictating(quint32 type, const QByteArray &key)
{
    return {step::send(version(3, 3)), step::expect(12), step::send(u32(type) + key)};
}

// Apple Diffie-Hellman: generator, key length, modulus and public key.
QByteArray appleDhKey(int keyLength, char modulusByte)
{
    return u16(2) + u16(quint16(keyLength)) + QByteArray(keyLength, modulusByte)
        + QByteArray(keyLength, '\5');
}

// MS-Logon and MS-Logon II: generator, modulus and public key, 8 bytes each.
QByteArray msLogonKeyWithZeroModulus()
{
    return u64(2) + u64(0) + u64(5);
}

// Key exchanges that trust the server's numbers.
std::vector<HostileCase> keyExchangeCases()
{
    return {
        {"Apple DH (30), key length 0",
         offering(security::AppleDh) << step::send(appleDhKey(0, 0))},
        {"Apple DH (30), zero modulus",
         offering(security::AppleDh) << step::send(appleDhKey(128, 0))},
        {"MS-Logon II (113), zero modulus",
         offering(security::MsLogonII) << step::send(msLogonKeyWithZeroModulus())},
        {"RFB 3.3 dictates Apple DH (30), key length 0",
         dictating(security::AppleDh, appleDhKey(0, 0))},
        {"RFB 3.3 dictates MS-Logon, zero modulus",
         dictating(security::MsLogon, msLogonKeyWithZeroModulus())},
        {"RFB 3.3 dictates MS-Logon II (113), zero modulus",
         dictating(security::MsLogonII, msLogonKeyWithZeroModulus())},
        // An exchange that would compute for minutes: offered or dictated,
        // the type is refused before it runs, while the server waits.
        {"Apple DH (30), 65535-byte modulus",
         offering(security::AppleDh) << step::send(appleDhKey(65535, '\xff')) << step::stall()},
        {"RFB 3.3 dictates Apple DH (30), 65535-byte modulus",
         dictating(security::AppleDh, appleDhKey(65535, '\xff')) << step::stall()},
    };
}

// The viewer's TLS handshake (after its choice) is read and never answered.
Script tlsNeverAnswered(Script toHandshake)
{
    return toHandshake << step::expect(1) << step::reached() << step::stall();
}

// Set-ups that never finish.
std::vector<HostileCase> endlessSetUpCases()
{
    const QByteArray unknownTypes(254, char(200));
    const QByteArray serverInit = wire::serverInit(64, 64);
    return {
        {"255 security types at one byte a second",
         {step::send(version(3, 8)), step::expect(12), step::send(u8(255) + u8(200)),
          step::reached(), step::drip(unknownTypes, 1s)},
         Ending::Close},
        // Offered alone, anonymous TLS is refused: it is not among the usable types.
        {"anonymous TLS (18), handshake never answered",
         tlsNeverAnswered(offering(security::AnonymousTls))},
        {"VeNCrypt TLSNone, handshake never answered", tlsNeverAnswered(veNCryptTlsNoneUpToTls()),
         Ending::Close},
        // One read of the library that lasts too long, or the set-up deadline,
        // ends the attempt whatever arrives meanwhile.
        {"ServerInit at one byte a second",
         openingUpToServerInit() << step::drip(serverInit.left(2), 1s) << step::reached()
                                 << step::drip(serverInit.mid(2), 1s)},
        {"stalls before ServerInit", openingUpToServerInit() << step::stall()},
    };
}

// Malformed set-ups that the library refuses.
std::vector<HostileCase> refusedSetUpCases()
{
    return {
        {"not an RFB server", {step::send("HTTP/1.1 400 Bad Request\r\n\r\n")}},
        {"closes after the version", {step::send(version(3, 8))}},
        {"truncated list of security types",
         {step::send(version(3, 8)), step::expect(12), step::send(u8(5) + u8(security::None))}},
        {"no security types, reason over the library's limit",
         {step::send(version(3, 8)), step::expect(12), step::send(u8(0) + u32(0xffffffff))}},
        {"security failure, reason over the library's limit",
         offering(security::None) << step::send(securityResult(1) + u32(0xffffffff))},
        {"desktop name over the library's limit",
         openingUpToServerInit() << step::send(serverInitWithoutName(64, 64, (1u << 20) + 1))},
        {"truncated ServerInit",
         openingUpToServerInit() << step::send(serverInit(64, 64).left(10))},
        {"ServerInit 0 x 0", opening(0, 0)},
        {"ServerInit 65535 x 65535", opening(65535, 65535)},
        {"ServerInit 16385 x 16", opening(16385, 16)},
    };
}

} // namespace

std::vector<HostileCase> setUpCases()
{
    std::vector<HostileCase> cases = keyExchangeCases();
    for (auto *group : {&endlessSetUpCases, &refusedSetUpCases}) {
        for (HostileCase &c : group())
            cases.push_back(std::move(c));
    }
    return cases;
}

// Shared steps of the end-to-end suite against independent VNC servers
// (tests/e2e_servers_*.cpp): each case starts the server of its row and the
// real viewer, and ends both. Header only; the tests link QtTest.
#pragma once

#include "picturedifference.h"
#include "remotedesktop.h"
#include "viewerwindow.h"

#include <QTest>

#include <functional>
#include <memory>

namespace ServerSuite {

// Generous: QEMU boots its guest, and everything may run under sanitizers
// on a busy machine.
const int WaitMs = 60000;

// The servers every case runs against, one row each.
inline void addServerRows()
{
    QTest::addColumn<QString>("server");
    for (const char *server : {"x11vnc", "QEMU", "Xvnc", "GNOME"})
        QTest::newRow(server) << QString::fromLatin1(server);
}

// The server of the current row, started; null when the case was skipped
// (the server cannot run here, or QUILLFROST_E2E_SERVERS, a comma-separated
// list of servers, leaves it out) or failed (it did not start).
inline std::unique_ptr<RemoteDesktop> startDesktop(const QString &server,
                                                   const QString &password = QString())
{
    const QString chosen = qEnvironmentVariable("QUILLFROST_E2E_SERVERS");
    if (!chosen.isEmpty() && !chosen.split(QLatin1Char(',')).contains(server)) {
        QTest::qSkip("not among QUILLFROST_E2E_SERVERS", __FILE__, __LINE__);
        return nullptr;
    }
    std::unique_ptr<RemoteDesktop> desktop = RemoteDesktop::create(server);
    if (!desktop) {
        QTest::qFail(qPrintable(QStringLiteral("no such server: %1").arg(server)), __FILE__,
                     __LINE__);
        return nullptr;
    }
    const QString reason = desktop->unavailableReason();
    if (!reason.isEmpty()) {
        QTest::qSkip(qPrintable(reason), __FILE__, __LINE__);
        return nullptr;
    }
    if (!desktop->start(password)) {
        QTest::qFail(qPrintable(desktop->errorString()), __FILE__, __LINE__);
        return nullptr;
    }
    qInfo("%s: %s", qPrintable(server), qPrintable(desktop->version()));
    return desktop;
}

// An empty string when the values are equal, else both.
template<typename T>
QString unlike(const T &actual, const T &expected)
{
    if (actual == expected)
        return QString();
    const std::unique_ptr<char[]> actualText(QTest::toString(actual));
    const std::unique_ptr<char[]> expectedText(QTest::toString(expected));
    return QStringLiteral("got %1, expected %2")
        .arg(QString::fromUtf8(actualText.get()), QString::fromUtf8(expectedText.get()));
}

// Waits until `mismatch` (a description of what is still wrong) comes back
// empty; returns its last answer.
inline QString waitUntilRight(const std::function<QString()> &mismatch)
{
    QString wrong;
    if (QTest::qWaitFor([&] { return (wrong = mismatch()).isEmpty(); }, WaitMs))
        return QString();
    return wrong;
}

// Waits until the viewer's window shows the desktop's screen (within the
// tolerance, see pictureMismatch()); returns what was still wrong.
inline QString waitForScreen(ViewerWindow &viewer, RemoteDesktop &desktop, int maxError = 0,
                             double maxMeanError = 0)
{
    QString wrong = waitUntilRight([&] {
        return pictureMismatch(viewer.picture(), desktop.screen(), maxError, maxMeanError);
    });
    if (!wrong.isEmpty() && !viewer.process().isRunning())
        wrong += QStringLiteral("; the viewer has ended, its last words: ")
                 + QString::fromLocal8Bit(viewer.process().standardError())
                       .trimmed()
                       .section(QLatin1Char('\n'), -3);
    return wrong;
}

// Starts the viewer against the desktop and waits until it shows the
// desktop's screen; returns what went wrong, or an empty string.
inline QString startViewer(ViewerWindow &viewer, RemoteDesktop &desktop,
                           const QStringList &moreArguments = {})
{
    if (!viewer.start(desktop.port(), desktop.viewerArguments() + moreArguments))
        return QStringLiteral("the viewer's window did not show");
    return waitForScreen(viewer, desktop);
}

} // namespace ServerSuite

// Fails the case with what is wrong unless `wrong`, an expression that
// describes it, is empty.
#define VERIFY_NOTHING_WRONG(wrong)                                                                \
    do {                                                                                           \
        const QString wrong_ = (wrong);                                                            \
        QVERIFY2(wrong_.isEmpty(), qPrintable(wrong_));                                            \
    } while (false)

// Fails the case with what was still wrong unless `mismatch`, an expression
// that describes what is wrong, comes to be empty.
#define VERIFY_EVENTUALLY_RIGHT(mismatch)                                                          \
    VERIFY_NOTHING_WRONG(ServerSuite::waitUntilRight([&] { return (mismatch); }))

// Fails the case unless the viewer's window comes to show the desktop's
// screen (exactly, or within a tolerance: see ServerSuite::waitForScreen).
#define VERIFY_SHOWS_SCREEN(viewer, ...)                                                           \
    VERIFY_NOTHING_WRONG(ServerSuite::waitForScreen(viewer, __VA_ARGS__))

// The real executable survives a resize-triggered reconnect announced with
// `kill -USR1`, and ends cleanly when the server does not come back.
#include "support/testserver.h"
#include "support/viewerprocess.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const int StartTimeoutMs = 30000;
// Eight retries 1500 ms apart take about 12 s; leave room for a busy machine.
const int SeriesTimeoutMs = 90000;
// libvncclient's log line for each connection attempt that found no server.
const QByteArray FailedConnectLine = "Unable to connect to VNC server";
const QString Title = QStringLiteral("quillfrost-e2e-reconnect");
const QRgb FrameColour = 0x409030;
const QRgb NoColour = 0xff000000; // no window to look at

// A pixel near the top left corner of the viewer's window, clear of the
// centred status line: the frame's colour once connected, black while the
// viewer reconnects.
QRgb viewerPixel()
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                              QStringLiteral("--name"), QLatin1Char('^') + Title + QLatin1Char('$')});
    if (!xdotool.waitForFinished(StartTimeoutMs) || xdotool.exitCode() != 0)
        return NoColour;
    const QList<QByteArray> ids = xdotool.readAllStandardOutput().trimmed().split('\n');
    const WId window = ids.size() == 1 ? ids.first().toULongLong() : 0;
    if (window == 0)
        return NoColour;
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(window, 0, 0, 20, 20).toImage();
    return image.isNull() ? NoColour : image.pixel(10, 10) & 0xffffff;
}

QStringList openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System);
}

// A child would otherwise inherit the test server's listening socket and keep
// the port answering after the server stopped.
void keepDescriptorsFromChildren()
{
    for (const QString &entry : openDescriptors(getpid())) {
        const int fd = entry.toInt();
        if (fd > 2)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

bool signalPending(qint64 pid, int signalNumber)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const quint64 bit = quint64(1) << (signalNumber - 1);
    for (const QByteArray &line : status.readAll().split('\n')) {
        const bool pendingMask = line.startsWith("SigPnd:") || line.startsWith("ShdPnd:");
        if (pendingMask && (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit))
            return true;
    }
    return false;
}

// Bytes waiting in the pipes of a process, other than its standard streams.
// Each pipe is opened again through /proc and measured with FIONREAD, so
// nothing is taken out of it.
int bytesWaitingInPipes(qint64 pid)
{
    int waiting = 0;
    for (const QString &entry : openDescriptors(pid)) {
        if (entry.toInt() <= 2)
            continue;
        const QByteArray path = QFile::encodeName(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(entry));
        char link[64] = {};
        if (::readlink(path.constData(), link, sizeof link - 1) <= 0 || qstrncmp(link, "pipe:", 5) != 0)
            continue;
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            continue;
        int available = 0;
        if (::ioctl(fd, FIONREAD, &available) == 0)
            waiting += available;
        ::close(fd);
    }
    return waiting;
}

// kill -USR1, then wait until the signal has been taken and the viewer's GUI
// thread has drained its self-pipe: from then on its expect-reconnect window
// is open.
bool signalViewer(ViewerProcess &viewer)
{
    const qint64 pid = viewer.processId();
    if (pid <= 0 || ::kill(pid_t(pid), SIGUSR1) != 0)
        return false;
    return QTest::qWaitFor([&] { return !signalPending(pid, SIGUSR1) && bytesWaitingInPipes(pid) == 0; },
                           StartTimeoutMs);
}

} // namespace

class TestE2eReconnect : public QObject
{
    Q_OBJECT

private slots:
    void survivesResizeReconnectThenGivesUpWhenServerIsGone();
};

void TestE2eReconnect::survivesResizeReconnectThenGivesUpWhenServerIsGone()
{
    TestServer server(800, 600);
    server.fill(FrameColour);
    QVERIFY(server.start());
    const int port = server.port();
    keepDescriptorsFromChildren();
    ViewerProcess viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    QVERIFY(viewer.start({QStringLiteral("127.0.0.1"), QString::number(port), QStringLiteral("--title"), Title}));
    // The frame is painted only after the connection was published, which
    // also closed any expect-reconnect window: a signal from now on counts.
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), FrameColour, StartTimeoutMs);

    // A resize: the signal, then the server drops the viewer and is back
    // after two failed retries, about 3 s later.
    QVERIFY(signalViewer(viewer));
    server.stop();
    QTRY_VERIFY_WITH_TIMEOUT(viewer.standardError().count(FailedConnectLine) >= 2, SeriesTimeoutMs);
    QVERIFY(viewer.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), 0u, StartTimeoutMs); // the reconnecting screen
    QVERIFY(server.start(port));
    QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, SeriesTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), FrameColour, StartTimeoutMs);
    QVERIFY(viewer.isRunning());
    QVERIFY(!viewer.standardError().contains("gave up reconnecting"));

    // Another signal, and this time the server is gone for good.
    const int failedBefore = viewer.standardError().count(FailedConnectLine);
    QVERIFY(signalViewer(viewer));
    server.stop();
    QVERIFY(viewer.waitForExit(SeriesTimeoutMs));
    QVERIFY(!viewer.crashed());
    QCOMPARE(viewer.exitCode(), 0);
    const QByteArray errors = viewer.standardError();
    QCOMPARE(errors.count(FailedConnectLine) - failedBefore, 8);
    const QByteArray giveUpLine = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): "
                                  "Could not connect to 127.0.0.1:"
                                  + QByteArray::number(port) + '\n';
    QVERIFY2(errors.contains(giveUpLine), errors.constData());
    QCOMPARE(errors.count("gave up reconnecting"), 1);
}

QTEST_MAIN(TestE2eReconnect)
#include "e2e_reconnect.moc"

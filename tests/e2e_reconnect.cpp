// The real executable survives a resize-triggered reconnect announced with
// `kill -USR1`, and ends cleanly when the server does not take it back.
#include "support/testserver.h"
#include "support/viewerprocess.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSet>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const int StartTimeoutMs = 30000;
// Eight retries 1500 ms apart take about 12 s; leave room for a busy machine.
const int SeriesTimeoutMs = 90000;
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

// A child would otherwise inherit this process's descriptors: the test
// server's sockets, and pipes that would pass for the viewer's own.
void keepDescriptorsFromChildren()
{
    for (const QString &entry : openDescriptors(getpid())) {
        const int fd = entry.toInt();
        if (fd > 2)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

// The pipes of a process other than its standard streams, opened again
// through /proc (a new descriptor on the same pipe). The viewer has one: its
// SIGUSR1 self-pipe.
QList<QByteArray> pipePaths(qint64 pid)
{
    QList<QByteArray> paths;
    for (const QString &entry : openDescriptors(pid)) {
        if (entry.toInt() <= 2)
            continue;
        const QByteArray path = QFile::encodeName(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(entry));
        char link[64] = {};
        if (::readlink(path.constData(), link, sizeof link - 1) > 0 && qstrncmp(link, "pipe:", 5) == 0)
            paths << path;
    }
    return paths;
}

// Bytes waiting in the process's pipes, measured with FIONREAD, so nothing
// is taken out of them.
int bytesWaitingInPipes(qint64 pid)
{
    int waiting = 0;
    for (const QByteArray &path : pipePaths(pid)) {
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

// A signal mask line of /proc/<pid>/status, e.g. "SigBlk:", has this signal.
bool maskHas(const QByteArray &status, const QByteArray &field, int signalNumber)
{
    const quint64 bit = quint64(1) << (signalNumber - 1);
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().toULongLong(nullptr, 16) & bit;
    }
    return false;
}

// The signal's state in every thread of the process: is it pending anywhere,
// and which threads block it. A thread blocks a signal while it runs its
// handler, so a thread that blocks it now and did not before is inside it.
struct SignalState
{
    bool pending = false;
    QSet<QString> blockingThreads;
    bool operator==(const SignalState &o) const
    {
        return pending == o.pending && blockingThreads == o.blockingThreads;
    }
};

SignalState signalState(qint64 pid, int signalNumber)
{
    SignalState state;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + thread + QStringLiteral("/status"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray status = file.readAll();
        state.pending = state.pending || maskHas(status, "SigPnd:", signalNumber)
                        || maskHas(status, "ShdPnd:", signalNumber);
        if (maskHas(status, "SigBlk:", signalNumber))
            state.blockingThreads << thread;
    }
    return state;
}

// kill -USR1, then wait until the signal handler has run and the viewer's
// GUI thread has drained the byte it wrote into the self-pipe: from then on
// the expect-reconnect window is open. Handled means: pending nowhere, and
// no thread inside the handler (blocking the signal as it did not before);
// seen twice in a row, so that a thread just taking the signal is not missed.
bool signalViewer(ViewerProcess &viewer)
{
    const qint64 pid = viewer.processId();
    const SignalState before = signalState(pid, SIGUSR1);
    if (pid <= 0 || before.pending || ::kill(pid_t(pid), SIGUSR1) != 0)
        return false;
    int handledSeen = 0;
    return QTest::qWaitFor(
        [&] {
            const bool handled = signalState(pid, SIGUSR1) == before && bytesWaitingInPipes(pid) == 0;
            handledSeen = handled ? handledSeen + 1 : 0;
            return handledSeen >= 2;
        },
        StartTimeoutMs);
}

} // namespace

class TestE2eReconnect : public QObject
{
    Q_OBJECT

private slots:
    void survivesResizeReconnectThenGivesUpWhenServerRefuses();
};

void TestE2eReconnect::survivesResizeReconnectThenGivesUpWhenServerRefuses()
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

    // A resize: the signal, then the server drops the viewer and turns away
    // two retries (about 3 s) before it takes the viewer back. A server that
    // refuses rather than one that is gone: the attempts are counted there.
    QVERIFY(signalViewer(viewer));
    server.setRefusingClients(true);
    server.dropClients();
    QTRY_VERIFY_WITH_TIMEOUT(server.refusedConnections() >= 2, SeriesTimeoutMs);
    QVERIFY(viewer.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), 0u, StartTimeoutMs); // the reconnecting screen
    server.setRefusingClients(false);
    QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, SeriesTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(viewerPixel(), FrameColour, StartTimeoutMs);
    QVERIFY(viewer.isRunning());
    QVERIFY(!viewer.standardError().contains("gave up reconnecting"));

    // Another signal, and this time the server turns every retry away.
    const int refusedBefore = server.refusedConnections();
    QVERIFY(signalViewer(viewer));
    server.setRefusingClients(true);
    server.dropClients();
    QVERIFY(viewer.waitForExit(SeriesTimeoutMs));
    QVERIFY(!viewer.crashed());
    QCOMPARE(viewer.exitCode(), 0);
    QCOMPARE(server.refusedConnections() - refusedBefore, 8);
    const QByteArray errors = viewer.standardError();
    const QByteArray giveUpLine = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): "
                                  "Could not connect to 127.0.0.1:"
                                  + QByteArray::number(port) + '\n';
    QVERIFY2(errors.contains(giveUpLine), errors.constData());
    QCOMPARE(errors.count("gave up reconnecting"), 1);
}

QTEST_MAIN(TestE2eReconnect)
#include "e2e_reconnect.moc"

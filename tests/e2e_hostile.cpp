// The real executable against scripted broken and hostile servers, one row
// per server (tests/support/hostilecases.h). Against each the viewer must
// end with exit status 0: by itself with exactly one give-up line, or, where
// the server never finishes, on a close request (the window manager's
// WM_DELETE_WINDOW), which must end its connection at once (the program's
// last resort, leaving 500 ms after the window closed without the connection
// having ended, says so in a line that must not appear). It must not crash
// or hang, write no sanitizer report, and stay under a bound of peak resident
// memory. The viewer runs under a launcher that reports how it ended and its
// peak (tests/support/peakmemory.cpp). Where a row says what the viewer must
// have sent, the server's record of it is checked too.
#include "support/hostilecases.h"
#include "support/viewerprocess.h"
#include "support/xconnection.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Ending = HostileCase::Ending;

// Generous limits, so that a hung viewer fails its row instead of hanging the
// suite. None of them says how fast the viewer must be.
// Until the server plays its hostile part: drips take seconds, and in the
// sanitizer build on a loaded machine each of the size flood's 8192 x 8192
// pictures can take a second (the sanitizer marks up 32 MiB for each).
const int ReachWait = 120000;
const int GiveUpWait = 30000; // until a viewer that gives up by itself has ended
const int CloseWait = 10000;  // from the close request to the end of the process

// Peak resident memory allowed against any of these servers, whose desktops
// are 64 x 64 pixels (but where a row sets its own): Qt, the X connection
// and, in the sanitizer build, the sanitizer's own shadow memory and
// quarantine take most of it.
const long PeakMemoryBoundKiB = 512 * 1024;

const QByteArray GiveUpPrefix = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): ";
const QByteArray ExitWithoutCleanup = "the connection had not ended";
const QList<QByteArray> SanitizerReports = {"ERROR: AddressSanitizer", "runtime error:",
                                            "LeakSanitizer"};

// What the launcher reports once the viewer has ended.
struct Ended
{
    QByteArray how; // "exit-status N" or "signal N"; empty if there is no report
    long peakKiB = -1;
};

Ended readReport(const QString &path)
{
    QFile file(path);
    Ended ended;
    if (!file.open(QIODevice::ReadOnly))
        return ended;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("peak-kib "))
            ended.peakKiB = line.mid(9).toLong();
        else if (!line.isEmpty())
            ended.how = line;
    }
    return ended;
}

QList<QByteArray> giveUpLines(const QByteArray &errors)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : errors.split('\n')) {
        // The library's log does not always end its lines.
        const int at = int(line.indexOf(GiveUpPrefix));
        if (at >= 0)
            lines << line.mid(at);
    }
    return lines;
}

// The end of what the viewer wrote, for a failure message.
QByteArray lastLines(const QByteArray &errors, int count)
{
    const QList<QByteArray> lines = errors.trimmed().split('\n');
    return lines.mid(qMax(0, int(lines.size()) - count)).join('\n');
}

QByteArray readProc(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// The children of a process, as process ids.
QList<QByteArray> childrenOf(const QByteArray &pid)
{
    return readProc(QStringLiteral("/proc/%1/task/%1/children").arg(QString::fromLatin1(pid)))
        .split(' ');
}

// Each thread of a process: its name, state and what it waits in.
QByteArray describeThreads(const QByteArray &pid)
{
    QByteArray threads;
    const QString taskDir = QStringLiteral("/proc/%1/task/").arg(QString::fromLatin1(pid));
    for (const QString &task : QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray stat = readProc(taskDir + task + QStringLiteral("/stat"));
        // The state follows the name, which is in parentheses.
        const QByteArray state = stat.mid(stat.lastIndexOf(')') + 2, 1);
        threads += readProc(taskDir + task + QStringLiteral("/comm")) + ' ' + state + ' '
            + readProc(taskDir + task + QStringLiteral("/wchan")) + '\n';
    }
    return threads;
}

// The viewer (the launcher's child) and any process it started, thread by
// thread: for the failure message of a viewer that does not end.
QByteArray describeViewer(qint64 launcherPid)
{
    QByteArray description;
    for (const QByteArray &viewer : childrenOf(QByteArray::number(launcherPid))) {
        description += describeThreads(viewer);
        for (const QByteArray &child : childrenOf(viewer)) {
            if (!child.isEmpty())
                description += "child process " + child + ":\n" + describeThreads(child);
        }
    }
    return description;
}

} // namespace

class TestE2eHostile : public QObject
{
    Q_OBJECT

private slots:
    void survives_data();
    void survives();

private:
    QString playOnceReached(const HostileCase &hostile, const ScriptedServer &server,
                            const ViewerProcess &viewer, const QString &title);
    void checkEnding(const HostileCase &hostile, ViewerProcess &viewer, const QString &reportPath);
    void checkSent(const HostileCase &hostile, const ScriptedServer &server);

    QTemporaryDir m_reports;
    int m_runs = 0;
};

void TestE2eHostile::survives_data()
{
    QTest::addColumn<HostileCase>("hostile");
    for (const HostileCase &hostile : hostileCases())
        QTest::newRow(hostile.name.constData()) << hostile;
}

void TestE2eHostile::survives()
{
    QFETCH(HostileCase, hostile);
    ScriptedServer server(hostile.script);
    QVERIFY(server.start(hostile.buffers));

    const QString title = QStringLiteral("quillfrost-hostile-%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(++m_runs);
    const QString reportPath = m_reports.filePath(QString::number(m_runs));
    ViewerProcess viewer(QStringLiteral(QUILLFROST_PEAKMEMORY_PATH));
    QVERIFY(viewer.start({reportPath, QStringLiteral(QUILLFROST_VIEWER_PATH),
                          QStringLiteral("127.0.0.1"), QString::number(server.port()),
                          QStringLiteral("--title"), title}));

    if (hostile.ending == Ending::Close || !hostile.input.isEmpty()) {
        const QString failure = playOnceReached(hostile, server, viewer, title);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    const bool ended = viewer.waitForExit(hostile.ending == Ending::Close ? CloseWait : GiveUpWait);
    if (!ended) {
        const QByteArray threads = describeViewer(viewer.processId());
        viewer.kill();
        QFAIL(("The viewer is still running; its threads, their states and where they wait:\n"
               + threads + "It wrote:\n" + lastLines(viewer.standardError(), 20))
                  .constData());
    }
    checkEnding(hostile, viewer, reportPath);
    checkSent(hostile, server);
}

// Once the server plays its hostile part: the row's input, then, for a
// server that never finishes, the close request. Nothing to do if the viewer
// has already ended. Returns what went wrong, or nothing.
QString TestE2eHostile::playOnceReached(const HostileCase &hostile, const ScriptedServer &server,
                                        const ViewerProcess &viewer, const QString &title)
{
    const quint32 window = waitForHostilePart(server, viewer, title, ReachWait);
    if (!viewer.isRunning())
        return QString();
    if (!window) {
        return server.reached() ? QStringLiteral("The viewer's window did not show")
                                : QStringLiteral("The server's hostile part was never reached");
    }
    hostile.playInput(window);
    if (hostile.ending == Ending::Close && !askWindowToClose(window))
        return QStringLiteral("The X display could not be reached");
    return QString();
}

void TestE2eHostile::checkEnding(const HostileCase &hostile, ViewerProcess &viewer,
                                 const QString &reportPath)
{
    const QByteArray errors = viewer.standardError();
    const Ended ended = readReport(reportPath);
    const QList<QByteArray> lines = giveUpLines(errors);
    qInfo("%s, peak %ld KiB, %s", ended.how.constData(), ended.peakKiB,
          lines.isEmpty() ? "no give-up line" : lines.first().mid(GiveUpPrefix.size()).constData());

    const QByteArray wrote = "; the viewer wrote:\n" + lastLines(errors, 20);
    QVERIFY2(ended.how == "exit-status 0", (ended.how + wrote).constData());
    for (const QByteArray &report : SanitizerReports)
        QVERIFY2(!errors.contains(report), ("A sanitizer report" + wrote).constData());
    QVERIFY2(!errors.contains(ExitWithoutCleanup),
             ("The connection outlived the window" + wrote).constData());
    if (hostile.ending == Ending::GiveUp)
        QVERIFY2(lines.size() == 1, ("Not exactly one give-up line" + wrote).constData());
    else
        QVERIFY2(lines.size() <= 1, ("More than one give-up line" + wrote).constData());
    const long boundKiB =
        hostile.peakMemoryBoundMiB > 0 ? hostile.peakMemoryBoundMiB * 1024 : PeakMemoryBoundKiB;
    QVERIFY2(ended.peakKiB > 0 && ended.peakKiB < boundKiB,
             qPrintable(QStringLiteral("Peak resident memory %1 KiB, bound %2 KiB")
                            .arg(ended.peakKiB)
                            .arg(boundKiB)));
}

void TestE2eHostile::checkSent(const HostileCase &hostile, const ScriptedServer &server)
{
    if (!hostile.checkSent)
        return;
    const QString wrong = hostile.checkSent(clientMessages(server.viewerMessages(), 0));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

QTEST_GUILESS_MAIN(TestE2eHostile)
#include "e2e_hostile.moc"

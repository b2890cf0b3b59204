/*
 * Runs test peers as child processes and cleans up after them: killWithTest ties a child's life to
 * the test's, end escalates from SIGTERM to SIGKILL, and run, succeeds and firstOutputLine run a
 * program to its end under a time limit. freeLoopbackPort lets the kernel choose a port, and
 * launchOnFreePort retries a launch on fresh ports, since each port is released before the child
 * binds it.
 */
#include "childprocess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <csignal>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ChildProcess {

void killWithTest(QProcess &process, const std::function<void()> &alsoInChild)
{
    // Runs in the child between fork and exec. The signal comes when the
    // thread that started the child ends: use one thread for all children.
    process.setChildProcessModifier([alsoInChild] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (alsoInChild)
            alsoInChild();
    });
}

void end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // After 10 s without an exit it falls through to kill, which waits with no limit.
    if (!process.waitForFinished(10000))
        kill(process);
}

void kill(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(-1);
}

QString readDisplayNumber(QProcess &process, const QDeadlineTimer &deadline)
{
    // A deadline that never expires gives a remaining time of -1, which these waits take as no
    // limit.
    if (!process.waitForStarted(int(deadline.remainingTime())))
        return QString();
    // Waits in steps of at most a second, so the loop rechecks whether the server ended or the
    // deadline passed; a partial line keeps it waiting.
    while (!process.canReadLine() && process.state() == QProcess::Running
           && !deadline.hasExpired())
        process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
    if (!process.canReadLine())
        return QString();
    return QString::fromLatin1(process.readLine()).trimmed();
}

Outcome run(const QString &program, const QStringList &arguments, int timeoutMs,
            const QString &display, const QByteArray &input)
{
    QProcess process;
    if (!display.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    // All input is written up front and the channel closed, so the program sees end of input; with
    // empty input it gets end of input at once.
    process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(timeoutMs);
    // A killed process still yields what it printed so far, with ok false.
    if (!finished)
        kill(process);
    Outcome outcome;
    outcome.ok = finished && process.exitStatus() == QProcess::NormalExit
                 && process.exitCode() == 0;
    outcome.output = process.readAllStandardOutput();
    outcome.errors = process.readAllStandardError();
    return outcome;
}

bool succeeds(const QString &program, const QStringList &arguments, int timeoutMs,
              const QString &display)
{
    const Outcome outcome = run(program, arguments, timeoutMs, display);
    if (!outcome.ok)
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(arguments.join(' ')),
                 outcome.errors.constData());
    return outcome.ok;
}

QString firstOutputLine(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000))
        kill(process);
    return QString::fromLocal8Bit(process.readAll()).trimmed().section(QLatin1Char('\n'), 0, 0);
}

bool isInstalled(const QString &program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Port zero from value-initialisation makes bind pick any free port; any failure returns 0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // Closing releases the port, so another process may take it before the caller binds it.
    close(fd);
    return port;
}

bool launchOnFreePort(const QDeadlineTimer &deadline, const std::function<bool(int port)> &launch)
{
    for (int attempt = 0; attempt < 5 && !deadline.hasExpired(); ++attempt) {
        if (launch(freeLoopbackPort()))
            return true;
    }
    return false;
}

} // namespace ChildProcess

// Small pieces shared by the helpers that run test peers (X servers, VNC
// servers, QEMU) as child processes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QDeadlineTimer;
class QProcess;

namespace ChildProcess {

// Makes the process, once started, die with the test: killed when the test
// process ends, however it ends (a crash, the test runner's time limit).
// `alsoInChild`, if set, runs in the child too, between fork and exec.
void killWithTest(QProcess &process, const std::function<void()> &alsoInChild = {});

// Asks the process to end (SIGTERM), gives it 10 s, then kills it; returns
// once it has ended. Does nothing to a process that is not running.
void end(QProcess &process);

// Kills the process (SIGKILL) and waits until it has ended.
void kill(QProcess &process);

// For an X server started with "-displayfd 1": the display number it prints
// on standard output once it accepts connections, or an empty string when
// it ended or the deadline passed first.
QString readDisplayNumber(QProcess &process, const QDeadlineTimer &deadline);

struct Outcome {
    bool ok = false; // ended by itself with status 0
    QByteArray output;
    QByteArray errors;
};

// Runs `program arguments` to its end, killing it after timeoutMs. With a
// display it runs on that X display instead of the test's own; `input` is
// all of its standard input.
Outcome run(const QString &program, const QStringList &arguments, int timeoutMs,
            const QString &display = QString(), const QByteArray &input = QByteArray());

// Runs it as run() does; when it fails, says so with what it printed on
// standard error (a warning in the test's output).
bool succeeds(const QString &program, const QStringList &arguments, int timeoutMs,
              const QString &display = QString());

// The first line of what `program arguments` prints (on either stream), e.g.
// a version line; empty when it cannot be run.
QString firstOutputLine(const QString &program, const QStringList &arguments);

// True when the program is on the PATH.
bool isInstalled(const QString &program);

// A loopback TCP port that nothing listened on a moment ago.
int freeLoopbackPort();

// Calls `launch` with free loopback ports until it returns true: another
// process may take a free port first. At most five tries, while the deadline
// has not passed.
bool launchOnFreePort(const QDeadlineTimer &deadline, const std::function<bool(int port)> &launch);

} // namespace ChildProcess

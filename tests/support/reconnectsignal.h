// Announcing a resize-triggered reconnect to the real viewer executable the
// way the x2go side does, with `kill -USR1`, and knowing when the viewer has
// taken it. Header only; the tests that use it link QtTest.
#pragma once

#include "viewerprocess.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ReconnectSignal {

inline QStringList openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System);
}

// The pipes of a process other than its standard streams, opened again
// through /proc (a new descriptor on the same pipe). The viewer has one: its
// SIGUSR1 self-pipe.
inline QList<QByteArray> pipePaths(qint64 pid)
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
inline int bytesWaitingInPipes(qint64 pid)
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
inline bool maskHas(const QByteArray &status, const QByteArray &field, int signalNumber)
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

inline SignalState signalState(qint64 pid, int signalNumber)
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
inline bool signalViewer(ViewerProcess &viewer, int timeoutMs)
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
        timeoutMs);
}

} // namespace ReconnectSignal

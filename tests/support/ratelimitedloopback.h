// A slow link on one machine: moves the calling thread into a new network
// namespace whose loopback (MTU 1500, like an ethernet path) is rate-limited
// by a token bucket. Servers and viewers started from that thread afterwards
// (their threads inherit it) talk to each other over 127.0.0.1 at that rate.
//
// The namespace is made with `ip netns add` under a name unique to this
// process, and the name is deleted as soon as the thread has joined it: the
// namespace itself lives only as long as something uses it, so nothing is
// left behind however the process ends. Needs root and iproute2.
//
// Use it from one thread, and end the threads and sockets made inside before
// destroying it; the destructor moves the thread back to where it was.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

class RateLimitedLoopback
{
public:
    explicit RateLimitedLoopback(int megabitsPerSecond)
    {
        if (geteuid() != 0) {
            m_error = QStringLiteral("a network namespace with a rate-limited loopback needs root");
            return;
        }
        m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_original < 0 || !enterNewNamespace())
            return;
        m_active = run(QStringLiteral("ip"), words(QStringLiteral("link set lo up mtu 1500")))
                   && run(QStringLiteral("tc"),
                          words(QStringLiteral("qdisc add dev lo root tbf rate %1mbit burst 16kb "
                                               "latency 400ms")
                                    .arg(megabitsPerSecond)));
    }

    ~RateLimitedLoopback()
    {
        if (m_original < 0)
            return;
        if (m_joined)
            setns(m_original, CLONE_NEWNET);
        close(m_original);
    }

    RateLimitedLoopback(const RateLimitedLoopback &) = delete;
    RateLimitedLoopback &operator=(const RateLimitedLoopback &) = delete;

    bool isActive() const { return m_active; }
    QString error() const { return m_error; }

private:
    static QStringList words(const QString &command)
    {
        return command.split(QLatin1Char(' '));
    }

    bool enterNewNamespace()
    {
        static std::atomic<int> serial{0};
        const QString name = QStringLiteral("quillfrost-%1-%2").arg(getpid()).arg(serial++);
        if (!run(QStringLiteral("ip"), words(QStringLiteral("netns add ") + name)))
            return false;
        const int handle = open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(),
                                O_RDONLY | O_CLOEXEC);
        m_joined = handle >= 0 && setns(handle, CLONE_NEWNET) == 0;
        if (handle >= 0)
            close(handle);
        if (!m_joined)
            m_error = QStringLiteral("could not enter network namespace %1").arg(name);
        return run(QStringLiteral("ip"), words(QStringLiteral("netns delete ") + name)) && m_joined;
    }

    // Children are forked from this thread and so run in its namespace.
    bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0)
            return true;
        const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
        if (m_error.isEmpty())
            m_error = QStringLiteral("%1 %2 failed: %3")
                          .arg(program, arguments.join(QLatin1Char(' ')),
                               output.isEmpty() ? process.errorString() : output);
        return false;
    }

    int m_original = -1;
    bool m_joined = false;
    bool m_active = false;
    QString m_error;
};

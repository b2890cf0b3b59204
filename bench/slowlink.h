// The slow links the benchmarks use: the tests' rate-limited loopback (a
// network namespace whose loopback passes a token bucket), with a proxy in
// front of the server that delays each chunk for the round trip.
//
// On that loopback both directions wait in one queue, so a viewer's input
// queues behind the picture the server is sending, up to the queue's 400 ms,
// whatever the viewer does. A real line has a queue each way; with
// queueEachWay the loopback gets two classes of the same rate, and the
// proxy's packets to the viewer (marked with their socket priority) go
// through the second.
//
// Make it on the thread that starts the viewers, after starting the server:
// the server stays in this thread's namespace, and the thread moves into the
// slow link's until the object is destroyed.
#pragma once

#include "forwardingproxy.h"
#include "ratelimitedloopback.h"

#include <QProcess>

#include <optional>

struct LinkSpec {
    int megabits; // 0: no rate limit (and no queue)
    int delayMs;  // each way
    bool queueEachWay;

    QString describe() const
    {
        if (megabits <= 0)
            return QStringLiteral("no rate limit, %1 ms round trip").arg(2 * delayMs);
        return QStringLiteral("%1 Mbit/s, %2 ms round trip, %3")
            .arg(megabits)
            .arg(2 * delayMs)
            .arg(queueEachWay ? QStringLiteral("a queue each way")
                              : QStringLiteral("one queue for both ways"));
    }
};

class SlowPath
{
public:
    SlowPath(int serverPort, const LinkSpec &shape)
        : m_proxy(serverPort, {0, 0, std::chrono::milliseconds(shape.delayMs),
                               shape.queueEachWay ? DownstreamClass : 0})
    {
        // The proxy reaches the server from here, and listens in the slow link.
        m_proxy.startServing();
        if (shape.megabits <= 0) {
            m_active = m_proxy.listen();
            return;
        }
        m_link.emplace(shape.megabits);
        if (!m_link->isActive()) {
            m_error = m_link->error();
            return;
        }
        if (shape.queueEachWay && !splitQueues(shape.megabits))
            return;
        m_active = m_proxy.listen();
    }

    bool isActive() const { return m_active; }
    QString error() const { return m_error; }
    // Where the viewer connects.
    int port() const { return m_proxy.port(); }

private:
    // The classid 1:2 as a socket priority.
    static constexpr int DownstreamClass = 0x10002;

    // Replaces the token bucket by two classes of its rate, each with the
    // bucket's queue of 400 ms; unmarked packets take class 1:1.
    bool splitQueues(int megabits)
    {
        const QString rate = QStringLiteral("%1mbit").arg(megabits);
        const QString queueBytes = QString::number(megabits * 50000); // 400 ms
        const QStringList commands[] = {
            {"qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "1"},
            {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", rate,
             "burst", "16kb"},
            {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", rate,
             "burst", "16kb"},
            {"qdisc", "add", "dev", "lo", "parent", "1:1", "bfifo", "limit", queueBytes},
            {"qdisc", "add", "dev", "lo", "parent", "1:2", "bfifo", "limit", queueBytes},
        };
        for (const QStringList &arguments : commands) {
            QProcess tc; // forked from this thread, so in the slow link's namespace
            tc.setProcessChannelMode(QProcess::MergedChannels);
            tc.start(QStringLiteral("tc"), arguments);
            if (!tc.waitForFinished(30000) || tc.exitCode() != 0) {
                m_error = QStringLiteral("tc %1: %2").arg(arguments.join(QLatin1Char(' ')),
                                                          QString::fromLocal8Bit(tc.readAll()));
                return false;
            }
        }
        return true;
    }

    ForwardingProxy m_proxy;
    std::optional<RateLimitedLoopback> m_link; // after the proxy: gone before it
    bool m_active = false;
    QString m_error;
};

// The links every slow-link benchmark runs over.
inline const std::vector<LinkSpec> &benchLinks()
{
    static const std::vector<LinkSpec> links{
        {2, 25, false}, {8, 25, false}, {2, 0, false},
        {8, 0, false},  {2, 25, true},  {8, 25, true},
    };
    return links;
}

#include "hostileserver.h"

#include "clientmessages.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace step {

ScriptStep send(const QByteArray &bytes)
{
    return {ScriptStep::Kind::Send, bytes};
}

ScriptStep drip(const QByteArray &bytes, milliseconds perByte)
{
    return {ScriptStep::Kind::Send, bytes, 0, perByte};
}

ScriptStep expect(int bytes)
{
    return {ScriptStep::Kind::Expect, {}, bytes};
}

ScriptStep reached()
{
    return {ScriptStep::Kind::Reached};
}

ScriptStep stopReading()
{
    return {ScriptStep::Kind::StopReading};
}

ScriptStep repeat(const QByteArray &bytes, milliseconds pause)
{
    return {ScriptStep::Kind::Repeat, bytes, 0, pause};
}

ScriptStep floodWhileRead(const QByteArray &bytes)
{
    return {ScriptStep::Kind::FloodWhileRead, bytes};
}

ScriptStep stall()
{
    return {ScriptStep::Kind::Stall};
}

ScriptStep messagesFollow()
{
    return {ScriptStep::Kind::MessagesFollow};
}

ScriptStep awaitInput(int events)
{
    const QByteArray types{char(ClientMessage::Pointer), char(ClientMessage::Key)};
    return {ScriptStep::Kind::AwaitMessages, types, events};
}

ScriptStep awaitUpdateRequests(int requests)
{
    return {ScriptStep::Kind::AwaitMessages, QByteArray(1, char(ClientMessage::UpdateRequest)),
            requests};
}

} // namespace step

namespace {

// How long one wait lasts before the stop flag is looked at again.
constexpr int PollMs = 50;
// How long bytes may stay unread at the viewer's end while it still reads.
constexpr milliseconds ReadingLimit{1000};

int localPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

int peerPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getpeername(socket, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A line of /proc/net/tcp: "sl local:port remote:port state tx_queue:rx_queue ...".
// Addresses and numbers are hexadecimal.
bool connectsPorts(const QList<QByteArray> &fields, int local, int remote)
{
    return fields.size() > 4 && fields[1].split(':').value(1).toInt(nullptr, 16) == local
        && fields[2].split(':').value(1).toInt(nullptr, 16) == remote;
}

// Bytes that have reached the viewer's end of a loopback connection and that
// the viewer has not read yet: the kernel's table of TCP sockets lists the
// viewer's socket too. -1 if it is not found.
long unreadAtPeer(int socket)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const int viewer = peerPort(socket);
    const int server = localPort(socket);
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (connectsPorts(fields, viewer, server))
            return fields[4].split(':').value(1).toLong(nullptr, 16);
    }
    return -1;
}

// One viewer's connection, played on the server's thread. Every wait also
// reads and drops what the viewer sends (until a StopReading step), and
// every step ends early when the viewer goes or the server stops.
class Conversation
{
public:
    // What the viewer sends after its set-up goes to `messages`, under `mutex`.
    Conversation(int socket, const std::atomic<bool> &stop, std::atomic<bool> &reached,
                 std::mutex &mutex, QByteArray &messages)
        : m_socket(socket), m_stop(stop), m_reached(reached), m_messagesMutex(mutex),
          m_messages(messages)
    {
    }

    void play(const Script &script)
    {
        for (const ScriptStep &next : script) {
            if (!playStep(next))
                return;
        }
        // Everything sent is delivered before the end of the stream.
        shutdown(m_socket, SHUT_WR);
        stayWhileViewerStays();
    }

private:
    // False when the conversation is over.
    bool playStep(const ScriptStep &s)
    {
        switch (s.kind) {
        case ScriptStep::Kind::Send:
            return send(s.bytes, s.pause);
        case ScriptStep::Kind::Expect:
            return expect(s.count);
        case ScriptStep::Kind::Reached:
            m_reached = true;
            return true;
        case ScriptStep::Kind::StopReading:
            m_reading = false;
            return true;
        case ScriptStep::Kind::Repeat:
            while (send(s.bytes, {}) && pause(s.pause)) {
            }
            return false;
        case ScriptStep::Kind::FloodWhileRead:
            while (send(s.bytes, {}) && viewerReadsWithin(ReadingLimit)) {
            }
            return !over();
        case ScriptStep::Kind::Stall:
            stayWhileViewerStays();
            return false;
        case ScriptStep::Kind::MessagesFollow:
            m_keeping = true;
            return true;
        case ScriptStep::Kind::AwaitMessages:
            while (messagesSent(s.bytes) < s.count && !over())
                waitFor(0, PollMs);
            return !over();
        }
        return false;
    }

    // How many messages of these types the viewer has sent.
    int messagesSent(const QByteArray &types) const
    {
        std::vector<ClientMessage> sent;
        {
            std::lock_guard<std::mutex> lock(m_messagesMutex);
            sent = clientMessages(m_messages, 0);
        }
        return int(std::count_if(sent.cbegin(), sent.cend(), [&](const ClientMessage &message) {
            return types.contains(char(message.type()));
        }));
    }

    bool over() const { return m_gone || m_stop; }

    bool send(const QByteArray &bytes, milliseconds pauseAfterEachByte)
    {
        if (pauseAfterEachByte.count() == 0)
            return sendAll(bytes.constData(), size_t(bytes.size()));
        for (char byte : bytes) {
            if (!sendAll(&byte, 1) || !pause(pauseAfterEachByte))
                return false;
        }
        return true;
    }

    bool sendAll(const char *data, size_t size)
    {
        while (size > 0 && !over()) {
            if (!(waitFor(POLLOUT, PollMs) & POLLOUT))
                continue;
            const ssize_t sent = ::send(m_socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                data += sent;
                size -= size_t(sent);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_gone = true;
            }
        }
        return !over();
    }

    bool expect(int count)
    {
        while (m_unread < count && !over())
            waitFor(0, PollMs);
        m_unread -= count;
        return !over();
    }

    bool pause(milliseconds duration)
    {
        const Clock::time_point end = Clock::now() + duration;
        while (!over() && Clock::now() < end) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
            waitFor(0, int(std::min<long>(left.count() + 1, PollMs)));
        }
        return !over();
    }

    // False once what was sent has stayed unread at the viewer's end for
    // the limit.
    bool viewerReadsWithin(milliseconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (unreadAtPeer(m_socket) != 0) {
            if (over() || Clock::now() >= end)
                return false;
            waitFor(0, 10);
        }
        return true;
    }

    void stayWhileViewerStays()
    {
        while (!over())
            waitFor(0, PollMs);
    }

    // Waits up to timeoutMs for `events` on the socket while reading (and
    // dropping) what the viewer sends. Returns the events that occurred.
    short waitFor(short events, int timeoutMs)
    {
        pollfd entry{m_socket, short(events | POLLRDHUP | (m_reading ? POLLIN : 0)), 0};
        if (poll(&entry, 1, timeoutMs) <= 0)
            return 0;
        if (m_reading && (entry.revents & POLLIN))
            readAvailable();
        // Without reading, the viewer's end of the stream is all that shows it has gone.
        if (entry.revents & (POLLERR | POLLHUP | (m_reading ? 0 : POLLRDHUP)))
            m_gone = true;
        return entry.revents;
    }

    void readAvailable()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t got = recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0) {
                m_unread += got;
                keep(buffer, got);
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_gone = true;
            return;
        }
    }

    void keep(const char *bytes, ssize_t size)
    {
        if (!m_keeping)
            return;
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        m_messages.append(bytes, size);
    }

    const int m_socket;
    const std::atomic<bool> &m_stop;
    std::atomic<bool> &m_reached;
    std::mutex &m_messagesMutex;
    QByteArray &m_messages;
    bool m_keeping = false;
    bool m_reading = true;
    bool m_gone = false;
    qint64 m_unread = 0; // bytes the viewer sent that no Expect step has taken yet
};

} // namespace

HostileServer::HostileServer(const Script &script) : m_script(script)
{
}

HostileServer::~HostileServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool HostileServer::start(Buffers buffers)
{
    const bool small = buffers == Buffers::Small;
    // The smallest segment Linux accepts.
    if (!m_listener.listenOnFreePort(small ? 4096 : 0, small ? 88 : 0))
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

int HostileServer::port() const
{
    return m_listener.port();
}

bool HostileServer::reached() const
{
    return m_reached;
}

int HostileServer::connections() const
{
    return m_connections;
}

QByteArray HostileServer::viewerMessages() const
{
    std::lock_guard<std::mutex> lock(m_messagesMutex);
    return m_viewerMessages;
}

// Server thread: one viewer at a time, each given the whole script.
void HostileServer::run()
{
    while (m_listener.waitForViewer(m_stop)) {
        const int socket = m_listener.accept();
        if (socket < 0)
            continue;
        ++m_connections;
        // Dripped bytes leave one by one, not gathered by Nagle's algorithm.
        const int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        {
            std::lock_guard<std::mutex> lock(m_messagesMutex);
            m_viewerMessages.clear();
        }
        Conversation(socket, m_stop, m_reached, m_messagesMutex, m_viewerMessages).play(m_script);
        close(socket);
    }
}

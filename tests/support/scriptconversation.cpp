#include "scriptconversation.h"

#include "rfbwire.h"
#include "servertls.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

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

} // namespace

Conversation::Conversation(int socket, const ConversationContext &context)
    : m_socket(socket), m_context(context)
{
}

Conversation::~Conversation() = default;

void Conversation::play(const Script &script)
{
    for (const ScriptStep &next : script) {
        if (!playStep(next))
            return;
    }
    // Everything sent is delivered before the end of the stream.
    shutdown(m_socket, SHUT_WR);
    stayWhileViewerStays();
}

// False when the conversation is over.
bool Conversation::playStep(const ScriptStep &s)
{
    switch (s.kind) {
    case ScriptStep::Kind::Send:
        return send(s.bytes, s.pause);
    case ScriptStep::Kind::Expect:
        return expect(s.count);
    case ScriptStep::Kind::Reached:
        m_context.reached = true;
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
    case ScriptStep::Kind::StartTls:
        return startTls();
    case ScriptStep::Kind::StopListening:
        m_context.listener.stopListening();
        return true;
    }
    return false;
}

// How many messages of these types the viewer has sent.
int Conversation::messagesSent(const QByteArray &types) const
{
    std::vector<ClientMessage> sent;
    {
        std::lock_guard<std::mutex> lock(m_context.messagesMutex);
        sent = clientMessages(m_context.messages, 0);
    }
    return int(std::count_if(sent.cbegin(), sent.cend(), [&](const ClientMessage &message) {
        return types.contains(char(message.type()));
    }));
}

bool Conversation::send(const QByteArray &bytes, milliseconds pauseAfterEachByte)
{
    if (pauseAfterEachByte.count() == 0)
        return sendAll(bytes.constData(), size_t(bytes.size()));
    for (char byte : bytes) {
        if (!sendAll(&byte, 1) || !pause(pauseAfterEachByte))
            return false;
    }
    return true;
}

bool Conversation::sendAll(const char *data, size_t size)
{
    while (size > 0 && !over()) {
        if (!(waitFor(POLLOUT, PollMs) & POLLOUT))
            continue;
        const ssize_t sent = sendSome(data, size);
        if (sent > 0) {
            data += sent;
            size -= size_t(sent);
        } else if (sent < 0) {
            m_gone = true;
        }
    }
    return !over();
}

bool Conversation::expect(int count)
{
    while (m_unread < count && !over())
        waitFor(0, PollMs);
    m_unread -= count;
    return !over();
}

bool Conversation::pause(milliseconds duration)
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
bool Conversation::viewerReadsWithin(milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (unreadAtPeer(m_socket) != 0) {
        if (over() || Clock::now() >= end)
            return false;
        waitFor(0, 10);
    }
    return true;
}

void Conversation::stayWhileViewerStays()
{
    while (!over())
        waitFor(0, PollMs);
}

// The viewer's handshake bytes are the TLS session's to read: nothing
// waits in between.
bool Conversation::startTls()
{
    m_tls = std::make_unique<ServerTls>(m_socket);
    for (;;) {
        const int done = m_tls->handshake();
        if (done != 0 || over()) {
            m_gone = m_gone || done < 0;
            return !over();
        }
        pollfd entry{m_socket, short(m_tls->events() | POLLRDHUP), 0};
        if (poll(&entry, 1, PollMs) > 0 && (entry.revents & (POLLERR | POLLHUP)))
            m_gone = true;
    }
}

// Waits up to timeoutMs for `events` on the socket while reading (and
// dropping) what the viewer sends. Returns the events that occurred.
short Conversation::waitFor(short events, int timeoutMs)
{
    if (m_reading && m_tls && m_tls->hasPending()) {
        readAvailable();
        return POLLIN;
    }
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

void Conversation::readAvailable()
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = receiveSome(buffer, sizeof(buffer));
        if (got > 0) {
            m_unread += got;
            keep(buffer, got);
            continue;
        }
        m_gone = m_gone || got < 0;
        return;
    }
}

ssize_t Conversation::sendSome(const char *data, size_t size)
{
    if (m_tls)
        return m_tls->send(data, size);
    const ssize_t sent = ::send(m_socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0)
        return sent;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

ssize_t Conversation::receiveSome(char *buffer, size_t size)
{
    if (m_tls)
        return m_tls->receive(buffer, size);
    const ssize_t got = recv(m_socket, buffer, size, MSG_DONTWAIT);
    if (got > 0)
        return got;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

void Conversation::keep(const char *bytes, ssize_t size)
{
    if (!m_keeping)
        return;
    std::lock_guard<std::mutex> lock(m_context.messagesMutex);
    m_context.messages.append(bytes, size);
}

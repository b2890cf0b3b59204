#include "connection/readwatchdog.h"

#include <cstddef>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

static constexpr std::chrono::milliseconds CheckInterval{100};

// Milliseconds since the socket last received data, or -1 when the socket
// does not report it.
static long millisecondsSinceLastReceive(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(tcp_info, tcpi_last_data_recv) + sizeof(info.tcpi_last_data_recv)))
        return -1;
    return long(info.tcpi_last_data_recv);
}

// Bytes that have arrived but not been read yet mean the reader is busy, not
// starved.
static bool hasUnreadBytes(int socket)
{
    int unread = 0;
    return ioctl(socket, FIONREAD, &unread) == 0 && unread > 0;
}

// An error or a hang-up counts as writable: a send would fail, not block.
static bool isWritable(int socket)
{
    pollfd entry{socket, POLLOUT, 0};
    return poll(&entry, 1, 0) != 0;
}

bool ReadWatchdog::canWatch(int socket)
{
    return millisecondsSinceLastReceive(socket) >= 0;
}

ReadWatchdog::ReadWatchdog(int socket, std::chrono::milliseconds idleLimit)
    : m_socket(socket), m_idleLimit(idleLimit), m_thread([this] { watch(); })
{
}

ReadWatchdog::~ReadWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void ReadWatchdog::beginMessage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inMessage = true;
    m_messageStart = Clock::now();
}

void ReadWatchdog::endMessage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inMessage = false;
}

// Watching thread. The socket is shut down, not closed: the library still
// owns the descriptor and closes it when the connection is released.
void ReadWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, CheckInterval);
        if (!m_stop && stalled(Clock::now())) {
            shutdown(m_socket, SHUT_RDWR);
            return;
        }
    }
}

// Watching thread, with m_mutex held.
bool ReadWatchdog::stalled(Clock::time_point now)
{
    const bool sending = sendStalled(now);
    return (sending || messageStalled(now)) && silentForLimit();
}

// With m_mutex held. A message that has lasted the limit with nothing left to
// read waits for the server. Bytes the library had buffered can start a
// message on a socket that has been silent for a while, hence both times.
bool ReadWatchdog::messageStalled(Clock::time_point now) const
{
    return m_inMessage && now - m_messageStart >= m_idleLimit && !hasUnreadBytes(m_socket);
}

// Watching thread. A send buffer that has stayed full for the limit means the
// server has stopped reading; any send now blocks whoever makes it.
bool ReadWatchdog::sendStalled(Clock::time_point now)
{
    if (isWritable(m_socket)) {
        m_unwritableSince.reset();
        return false;
    }
    if (!m_unwritableSince)
        m_unwritableSince = now;
    return now - *m_unwritableSince >= m_idleLimit;
}

// A server that is still sending is slow, not stalled.
bool ReadWatchdog::silentForLimit() const
{
    return millisecondsSinceLastReceive(m_socket) >= m_idleLimit.count();
}

#include "connection/connectionwatchdog.h"

#include <cstddef>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr std::chrono::milliseconds CheckInterval{100};

// Milliseconds since the socket last received data, or -1 when the socket
// does not report it (not TCP).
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

ConnectionWatchdog::ConnectionWatchdog(int socket, std::chrono::milliseconds stallLimit,
                                       Clock::time_point setupDeadline)
    : m_socket(fcntl(socket, F_DUPFD_CLOEXEC, 0)),
      m_stallLimit(stallLimit),
      m_setupDeadline(setupDeadline),
      m_judgesMessages(millisecondsSinceLastReceive(m_socket) >= 0),
      m_thread([this] { watch(); })
{
}

ConnectionWatchdog::~ConnectionWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    if (m_socket >= 0)
        close(m_socket);
}

void ConnectionWatchdog::endSetup()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inSetup = false;
}

void ConnectionWatchdog::beginMessage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messageStart = Clock::now();
}

void ConnectionWatchdog::endMessage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messageStart.reset();
}

void ConnectionWatchdog::beginSend()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendStart = Clock::now();
}

void ConnectionWatchdog::endSend()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendStart.reset();
}

// Shut down, not closed: the library still owns its descriptor and closes it
// when the connection is released. Our duplicate stays open until then.
void ConnectionWatchdog::shutDownNow()
{
    if (m_socket >= 0)
        shutdown(m_socket, SHUT_RDWR);
}

// Watching thread.
void ConnectionWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, CheckInterval);
        if (!m_stop && stalled(Clock::now())) {
            shutDownNow();
            return;
        }
    }
}

// Watching thread, with m_mutex held.
bool ConnectionWatchdog::stalled(Clock::time_point now) const
{
    if (m_inSetup && now >= m_setupDeadline)
        return true;
    if (m_sendStart && now - *m_sendStart >= m_stallLimit)
        return true;
    return messageStalled(now);
}

// With m_mutex held. A message that has lasted the limit with nothing left to
// read waits for the server, unless the server is still sending: slow is not
// stalled. Bytes the library had buffered can start a message on a socket
// that has been silent for a while, hence both times.
bool ConnectionWatchdog::messageStalled(Clock::time_point now) const
{
    if (!m_judgesMessages || !m_messageStart || now - *m_messageStart < m_stallLimit)
        return false;
    return !hasUnreadBytes(m_socket) && millisecondsSinceLastReceive(m_socket) >= m_stallLimit.count();
}

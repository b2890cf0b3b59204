#include "connection/readwatchdog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static constexpr std::chrono::milliseconds CheckInterval{100};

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
    m_messageStart = std::chrono::steady_clock::now();
}

void ReadWatchdog::endMessage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inMessage = false;
}

long ReadWatchdog::millisecondsSinceLastReceive(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    return long(info.tcpi_last_data_recv);
}

// Called with m_mutex held. Both the message and the socket must have been
// quiet for the limit: bytes the library had already buffered can start a
// message on a socket that has been silent for a while.
bool ReadWatchdog::messageStalled() const
{
    if (!m_inMessage || std::chrono::steady_clock::now() - m_messageStart < m_idleLimit)
        return false;
    return millisecondsSinceLastReceive(m_socket) >= m_idleLimit.count();
}

void ReadWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, CheckInterval);
        if (!m_stop && messageStalled()) {
            shutdown(m_socket, SHUT_RDWR);
            return;
        }
    }
}

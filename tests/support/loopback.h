// Loopback sockets for the test peers (ForwardingProxy, ScriptedServer): a
// listener on a free loopback port that takes viewers, a connection to a
// server on 127.0.0.1, and a send that writes everything.
#pragma once

#include <atomic>
#include <cstddef>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

inline sockaddr_in address(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

// False when the peer is gone before all of it is sent.
inline bool sendAll(int socket, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// A socket connected to 127.0.0.1:port, or -1.
inline int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback::address(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A listening socket on a loopback port, for one viewer.
class Listener
{
public:
    Listener() = default;
    ~Listener() { stopListening(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // receiveBuffer > 0 sets SO_RCVBUF, and maxSegment > 0 the largest TCP
    // segment (TCP_MAXSEG), which the accepted connection inherits. False on
    // failure.
    bool listenOnFreePort(int receiveBuffer = 0, int maxSegment = 0)
    {
        return listenOn(0, receiveBuffer, maxSegment);
    }

    // How many connections may wait unaccepted (1 unless set); takes effect
    // at the next listen.
    void setBacklog(int backlog) { m_backlog = backlog; }

    // With SO_REUSEADDR, which the accepted connections inherit: a server
    // may listen on the port again while they linger in TIME_WAIT after the
    // listener is gone, and this listener may take a port whose last server
    // left such connections behind. False when the port cannot be had.
    bool listenOn(int port, int receiveBuffer = 0, int maxSegment = 0)
    {
        stopListening();
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
            return false;
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        if (maxSegment > 0)
            setsockopt(m_fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof(maxSegment));
        sockaddr_in address = loopback::address(port);
        socklen_t length = sizeof(address);
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || listen(m_fd, m_backlog) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        return true;
    }

    // Connections accepted so far stay open; the port is free for another server.
    void stopListening()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    int port() const { return m_port; }

    // Waits until a viewer knocks (true) or `stop` is set (false).
    bool waitForViewer(const std::atomic<bool> &stop) const
    {
        pollfd waiting{m_fd, POLLIN, 0};
        while (!stop && poll(&waiting, 1, 50) == 0) {
        }
        return !stop;
    }

    // The viewer's socket, or -1.
    int accept() const { return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    int m_port = 0;
    int m_backlog = 1;
};

} // namespace loopback

// A byte-forwarding proxy on a loopback port in front of a real RFB server,
// for one viewer connection, that can be told to make the server hang:
// - stallServerAfter(n): of what the server sends from then on, only the
//   first n bytes reach the viewer (part of a message), then nothing;
// - stopReadingViewer(): what the viewer sends is no longer read, so its
//   socket buffers fill up and its sends block, and nothing reaches it.
// Either way the connection to the viewer stays open, as with a server that
// hangs. Every method may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class StallingProxy
{
public:
    explicit StallingProxy(int serverPort) : m_serverPort(serverPort) {}

    ~StallingProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
    }

    StallingProxy(const StallingProxy &) = delete;
    StallingProxy &operator=(const StallingProxy &) = delete;

    // Listens on a free loopback port. Returns false on failure.
    bool start()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive buffer, inherited by the viewer's connection, lets
        // a viewer whose sends are no longer read fill it up quickly.
        const int small = 4096;
        setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || listen(m_listener, 1) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }

    int port() const { return m_port; }

    void stallServerAfter(long bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allowance = bytes;
    }

    void stopReadingViewer()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readViewer = false;
        m_allowance = 0;
    }

    // True once the viewer gets nothing more from the server.
    bool isStalled() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allowance == 0;
    }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        return address;
    }

    static bool sendAll(int socket, const char *data, long size)
    {
        while (size > 0) {
            const ssize_t sent = send(socket, data, size_t(size), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= sent;
        }
        return true;
    }

    // Proxy thread: one viewer, then forwarding until the viewer leaves or
    // the proxy is destroyed.
    void run()
    {
        pollfd waiting{m_listener, POLLIN, 0};
        while (!m_stop && poll(&waiting, 1, 50) == 0) {
        }
        if (m_stop)
            return;
        const int viewer = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(m_serverPort);
        if (viewer >= 0
            && connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
            forward(viewer, server);
        close(server);
        if (viewer >= 0)
            close(viewer);
    }

    void forward(int viewer, int server)
    {
        bool serverOpen = true;
        char buffer[65536];
        while (!m_stop) {
            // A negative descriptor is left out of the poll.
            pollfd fds[2] = {{serverOpen ? server : -1, POLLIN, 0},
                             {readingViewer() ? viewer : -1, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents) {
                const ssize_t got = read(server, buffer, sizeof(buffer));
                // A hung server's end is not passed on: the viewer must notice by itself.
                if (got <= 0 && isStalled())
                    serverOpen = false;
                else if (got <= 0 || !sendAll(viewer, buffer, passable(got)))
                    return;
            }
            if (fds[1].revents) {
                const ssize_t got = read(viewer, buffer, sizeof(buffer));
                if (got <= 0 || !sendAll(server, buffer, got))
                    return;
            }
        }
    }

    bool readingViewer() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_readViewer;
    }

    // How much of `size` bytes from the server still reach the viewer.
    long passable(long size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_allowance < 0)
            return size;
        const long passed = std::min(size, m_allowance);
        m_allowance -= passed;
        return passed;
    }

    const int m_serverPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex; // guards the two members below
    long m_allowance = -1;      // bytes from the server still passed on; -1: all
    bool m_readViewer = true;
    std::thread m_thread;
};

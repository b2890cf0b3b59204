// A byte-forwarding proxy on a loopback port in front of a real RFB server,
// for one viewer connection, that can hold back what the server sends and
// later deliver all of it to the viewer in one write. That makes several
// server messages arrive at the viewer together, in a single read, which a
// healthy server on a fast link only does by chance; holding from the start
// keeps a viewer waiting in the middle of connecting. Every method may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class HoldingProxy
{
public:
    using Clock = std::chrono::steady_clock;

    explicit HoldingProxy(int serverPort) : m_serverPort(serverPort) {}

    ~HoldingProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
    }

    HoldingProxy(const HoldingProxy &) = delete;
    HoldingProxy &operator=(const HoldingProxy &) = delete;

    // Listens on a free loopback port. Returns false on failure.
    bool start()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || listen(m_listener, 1) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }

    int port() const { return m_port; }

    // True once a viewer has connected and the proxy has reached the server.
    bool isForwarding() const { return m_forwarding; }

    // From now on the server's bytes are kept back.
    void holdServerBytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
    }

    // Waits until at least minimumBytes are held and the server has then sent
    // nothing for quietMs (with 0 bytes: until the connection is idle). False
    // when that does not happen within timeoutMs.
    bool waitForQuietServer(size_t minimumBytes, int quietMs, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const auto quiet = std::chrono::milliseconds(quietMs);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (Clock::now() < deadline) {
            if (m_held.size() >= minimumBytes && Clock::now() - m_lastServerBytes >= quiet)
                return true;
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        return false;
    }

    size_t heldBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }

    // Delivers everything held to the viewer in a single send, then passes
    // the server's bytes on again as they come.
    bool releaseHeldBytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        const bool sent = m_viewer >= 0 && sendAll(m_viewer, m_held.data(), m_held.size());
        m_held.clear();
        return sent;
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

    static bool sendAll(int socket, const char *data, size_t size)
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

    // Proxy thread: one viewer, then forwarding until either side leaves or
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
            && connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_viewer = viewer;
            }
            m_forwarding = true;
            forward(viewer, server);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_viewer = -1;
        }
        close(server);
        if (viewer >= 0)
            close(viewer);
    }

    void forward(int viewer, int server)
    {
        char buffer[65536];
        while (!m_stop) {
            pollfd fds[2] = {{server, POLLIN, 0}, {viewer, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents) {
                const ssize_t got = read(server, buffer, sizeof(buffer));
                if (got <= 0 || !passOrHold(viewer, buffer, size_t(got)))
                    return;
            }
            if (fds[1].revents) {
                const ssize_t got = read(viewer, buffer, sizeof(buffer));
                if (got <= 0 || !sendAll(server, buffer, size_t(got)))
                    return;
            }
        }
    }

    // Under the lock, so that a release never interleaves with a pass.
    bool passOrHold(int viewer, const char *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastServerBytes = Clock::now();
        if (!m_holding)
            return sendAll(viewer, data, size);
        m_held.insert(m_held.end(), data, data + size);
        m_changed.notify_all();
        return true;
    }

    const int m_serverPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_forwarding{false};
    mutable std::mutex m_mutex; // guards the members below
    std::condition_variable m_changed;
    bool m_holding = false;
    std::vector<char> m_held;
    Clock::time_point m_lastServerBytes;
    int m_viewer = -1;
    std::thread m_thread;
};

// A byte-forwarding proxy on a loopback port in front of a real RFB server,
// for one viewer connection, that can hold back what the server sends and
// later deliver all of it to the viewer in one write. That makes several
// server messages arrive at the viewer together, in a single read, which a
// healthy server on a fast link only does by chance; holding from the start
// keeps a viewer waiting in the middle of connecting. It can also hold back
// what the viewer sends, so that the server changes something between two of
// the viewer's messages. It keeps a copy of everything the viewer sends, for
// tests that check what reached the server. Every method may be called from
// any thread.
#pragma once

#include "loopbackproxy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
    }

    HoldingProxy(const HoldingProxy &) = delete;
    HoldingProxy &operator=(const HoldingProxy &) = delete;

    // Listens on a free loopback port. Returns false on failure.
    bool start()
    {
        if (!m_listener.listenOnFreePort())
            return false;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    int port() const { return m_listener.port(); }

    // True once a viewer has connected and the proxy has reached the server.
    bool isForwarding() const { return m_forwarding; }

    // From now on the server's bytes are kept back.
    void holdServerBytes() { holdServerBytesAfter(0); }

    // Of what the server sends from now on, the first `bytes` reach the
    // viewer; the rest is kept back.
    void holdServerBytesAfter(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
        m_serverAllowance = bytes;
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
        return sendHeld(m_viewer, m_held);
    }

    // Of what the viewer sends from now on, the first `bytes` reach the
    // server; the rest is kept back until releaseViewerBytes().
    void holdViewerBytesAfter(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_viewerAllowance = bytes;
    }

    size_t heldViewerBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heldFromViewer.size();
    }

    // Everything the viewer has sent so far, passed on or held.
    std::vector<char> viewerBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fromViewer;
    }

    // Sends everything held to the server, then passes the viewer's bytes on
    // again as they come.
    bool releaseViewerBytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_viewerAllowance = NoLimit;
        return sendHeld(m_server, m_heldFromViewer);
    }

private:
    static constexpr size_t NoLimit = SIZE_MAX;

    // Under the lock: sends what is held in a single send (false when the
    // socket is gone) and forgets it.
    static bool sendHeld(int socket, std::vector<char> &held)
    {
        const bool sent = socket >= 0 && loopbackproxy::sendAll(socket, held.data(), held.size());
        held.clear();
        return sent;
    }

    // Proxy thread: one viewer, then forwarding until either side leaves or
    // the proxy is destroyed.
    void run()
    {
        if (!m_listener.waitForViewer(m_stop))
            return;
        const loopbackproxy::Connection connection(m_listener.accept(), m_serverPort);
        if (!connection.connected)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_viewer = connection.viewer;
            m_server = connection.server;
        }
        m_forwarding = true;
        forward(connection.viewer, connection.server);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_viewer = -1;
        m_server = -1;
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
                if (got <= 0 || !passOrHoldViewer(server, buffer, size_t(got)))
                    return;
            }
        }
    }

    // Under the lock, so that a release never interleaves with a pass.
    bool passOrHold(int viewer, const char *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastServerBytes = Clock::now();
        const size_t passed = m_holding ? std::min(size, m_serverAllowance) : size;
        if (m_holding)
            m_serverAllowance -= passed;
        m_held.insert(m_held.end(), data + passed, data + size);
        m_changed.notify_all();
        return loopbackproxy::sendAll(viewer, data, passed);
    }

    bool passOrHoldViewer(int server, const char *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fromViewer.insert(m_fromViewer.end(), data, data + size);
        const size_t passed = std::min(size, m_viewerAllowance);
        if (m_viewerAllowance != NoLimit)
            m_viewerAllowance -= passed;
        m_heldFromViewer.insert(m_heldFromViewer.end(), data + passed, data + size);
        return loopbackproxy::sendAll(server, data, passed);
    }

    const int m_serverPort;
    loopbackproxy::Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_forwarding{false};
    mutable std::mutex m_mutex; // guards the members below
    std::condition_variable m_changed;
    bool m_holding = false;
    size_t m_serverAllowance = 0; // server bytes still passed on while holding
    std::vector<char> m_held;
    Clock::time_point m_lastServerBytes;
    int m_viewer = -1;
    int m_server = -1;
    size_t m_viewerAllowance = NoLimit; // viewer bytes still passed on before holding
    std::vector<char> m_heldFromViewer;
    std::vector<char> m_fromViewer;
    std::thread m_thread;
};

// A byte-forwarding proxy on a loopback port in front of a real RFB server,
// for one viewer connection, that can be told to make the server hang:
// - stallServerAfter(n): of what the server sends from then on, only the
//   first n bytes reach the viewer (part of a message), then nothing;
// - stopReadingViewer(): what the viewer sends is no longer read, so its
//   socket buffers fill up and its sends block, and nothing reaches it;
//   pauseReadingViewer() does the same for a while, with the server going on.
// Either way the connection to the viewer stays open, as with a server that
// hangs. Every method may be called from any thread.
#pragma once

#include "loopbackproxy.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

class StallingProxy
{
public:
    // maxSegment > 0: the largest TCP segment on the viewer's side, which
    // makes its socket buffers small as well.
    explicit StallingProxy(int serverPort, int maxSegment = 0)
        : m_serverPort(serverPort), m_maxSegment(maxSegment)
    {
    }

    ~StallingProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    StallingProxy(const StallingProxy &) = delete;
    StallingProxy &operator=(const StallingProxy &) = delete;

    // Listens on a free loopback port. Returns false on failure.
    bool start()
    {
        // A small receive buffer, inherited by the viewer's connection, lets
        // a viewer whose sends are no longer read fill it up quickly.
        const int small = 4096;
        if (!m_listener.listenOnFreePort(small, m_maxSegment))
            return false;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    int port() const { return m_listener.port(); }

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

    // While paused, what the viewer sends waits in its socket buffers; the
    // server's messages still reach it.
    void pauseReadingViewer(bool paused)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readViewer = !paused;
    }

    // True once the viewer gets nothing more from the server.
    bool isStalled() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allowance == 0;
    }

private:
    // Proxy thread: one viewer, then forwarding until the viewer leaves or
    // the proxy is destroyed.
    void run()
    {
        if (!m_listener.waitForViewer(m_stop))
            return;
        const loopbackproxy::Connection connection(m_listener.accept(), m_serverPort);
        if (connection.connected)
            forward(connection.viewer, connection.server);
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
                else if (got <= 0 || !loopbackproxy::sendAll(viewer, buffer, size_t(passable(got))))
                    return;
            }
            if (fds[1].revents) {
                const ssize_t got = read(viewer, buffer, sizeof(buffer));
                if (got <= 0 || !loopbackproxy::sendAll(server, buffer, size_t(got)))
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
    const int m_maxSegment;
    loopbackproxy::Listener m_listener;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex; // guards the two members below
    long m_allowance = -1;      // bytes from the server still passed on; -1: all
    bool m_readViewer = true;
    std::thread m_thread;
};

// A slow link's round trip, for this kernel has no netem: a proxy that holds
// every chunk it forwards for a fixed time in each direction before passing
// it on. Put behind a RateLimitedLoopback it makes a link like an SSH tunnel
// over a slow line: limited rate and a round trip of twice the delay.
//
// Only the viewer's side should cross the rate-limited loopback, so the proxy
// reaches the server from the network namespace it was started in: start()
// it (and the server) before entering the slow link's namespace, then call
// listen() from inside it. Viewers are served one after another.
#pragma once

#include "loopbackproxy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <sys/socket.h>

class DelayingProxy
{
public:
    using Clock = std::chrono::steady_clock;

    // viewerPriority, when not 0, is the SO_PRIORITY of the sockets to the
    // viewer: a queueing discipline can tell the two directions apart by it.
    DelayingProxy(int serverPort, int delayMs, int viewerPriority = 0)
        : m_serverPort(serverPort), m_delay(delayMs), m_viewerPriority(viewerPriority)
    {
    }

    ~DelayingProxy()
    {
        m_stop = true;
        m_listening.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    DelayingProxy(const DelayingProxy &) = delete;
    DelayingProxy &operator=(const DelayingProxy &) = delete;

    // In the server's namespace: the thread that connects to the server.
    void start() { m_thread = std::thread([this] { serve(); }); }

    // In the viewer's namespace: listens on a free loopback port there.
    bool listen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_listener.listenOnFreePort())
            return false;
        m_port = m_listener.port();
        m_listening.notify_all();
        return true;
    }

    int port() const { return m_port; }

private:
    // One direction of one connection: a reader that stamps each chunk with
    // the time it is due, and a writer that passes it on then.
    class DelayedPipe
    {
    public:
        DelayedPipe(int from, int to, std::chrono::milliseconds delay)
            : m_from(from), m_to(to), m_delay(delay)
        {
            m_reader = std::thread([this] { readChunks(); });
            m_writer = std::thread([this] { writeChunks(); });
        }
        ~DelayedPipe()
        {
            m_reader.join();
            m_writer.join();
        }

    private:
        struct Chunk {
            Clock::time_point due;
            std::vector<char> bytes; // empty: the sender has finished
        };

        void readChunks()
        {
            char buffer[65536];
            ssize_t got;
            do {
                got = read(m_from, buffer, sizeof(buffer));
                push({Clock::now() + m_delay, std::vector<char>(buffer, buffer + std::max<ssize_t>(got, 0))});
            } while (got > 0);
        }

        void push(Chunk chunk)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_chunks.push_back(std::move(chunk));
            m_ready.notify_one();
        }

        void writeChunks()
        {
            for (;;) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_chunks.empty(); });
                Chunk chunk = std::move(m_chunks.front());
                m_chunks.pop_front();
                lock.unlock();
                std::this_thread::sleep_until(chunk.due);
                if (chunk.bytes.empty()
                    || !loopbackproxy::sendAll(m_to, chunk.bytes.data(), chunk.bytes.size()))
                    break;
            }
            // Both sides learn that this direction has ended.
            shutdown(m_to, SHUT_RDWR);
            shutdown(m_from, SHUT_RDWR);
        }

        const int m_from;
        const int m_to;
        const std::chrono::milliseconds m_delay;
        std::mutex m_mutex; // guards m_chunks
        std::condition_variable m_ready;
        std::deque<Chunk> m_chunks;
        std::thread m_reader;
        std::thread m_writer;
    };

    // Proxy thread, in the namespace of start().
    void serve()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_listening.wait(lock, [this] { return m_stop || m_port != 0; });
        }
        while (m_listener.waitForViewer(m_stop))
            forwardOne(m_listener.accept());
    }

    // Until either side leaves; a proxy being destroyed ends it at once.
    void forwardOne(int viewer)
    {
        const loopbackproxy::Connection connection(viewer, m_serverPort);
        if (!connection.connected)
            return;
        // A wire adds no waits of its own: small writes (input events) go out at once.
        const int on = 1;
        setsockopt(connection.viewer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        setsockopt(connection.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (m_viewerPriority != 0)
            setsockopt(connection.viewer, SOL_SOCKET, SO_PRIORITY, &m_viewerPriority,
                       sizeof(m_viewerPriority));
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            while (!done && !m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            shutdown(connection.viewer, SHUT_RDWR);
            shutdown(connection.server, SHUT_RDWR);
        });
        {
            const DelayedPipe down(connection.server, connection.viewer, m_delay);
            const DelayedPipe up(connection.viewer, connection.server, m_delay);
        }
        done = true;
        stopper.join();
    }

    const int m_serverPort;
    const std::chrono::milliseconds m_delay;
    const int m_viewerPriority;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex; // guards m_listener and m_port until the proxy thread has both
    std::condition_variable m_listening;
    loopbackproxy::Listener m_listener;
    std::atomic<int> m_port{0};
    std::thread m_thread;
};

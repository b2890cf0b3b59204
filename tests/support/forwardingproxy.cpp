// ForwardingProxy: a serving thread that takes one viewer at a time and
// connects it to the server; per connection, a thread per direction reads
// what one side sends and passes it on (or holds it), and with a delay a
// second thread per direction writes each chunk when it is due.
#include "forwardingproxy.h"

#include "loopback.h"
#include "sizerewrite.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int PollMs = 50;
constexpr size_t NoLimit = SIZE_MAX;

// One viewer's connection and the proxy's to the server; ending it shuts
// both sockets down, which ends every read and write on them.
struct Connection
{
    Connection(int viewerSocket, int serverSocket, const std::atomic<bool> &stop)
        : viewer(viewerSocket), server(serverSocket), m_stop(stop)
    {
    }
    ~Connection()
    {
        close(viewer);
        close(server);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void end()
    {
        m_ended = true;
        shutdown(viewer, SHUT_RDWR);
        shutdown(server, SHUT_RDWR);
    }
    bool over() const { return m_ended || m_stop; }

    const int viewer;
    const int server;

private:
    const std::atomic<bool> &m_stop;
    std::atomic<bool> m_ended{false};
};

// One direction of the stream, from a source socket to a sink. What it
// reads is filtered (size rewriting), kept when recording, then passed on or
// held; with a delay, passed on through a queue that its writer empties.
class Pipe
{
public:
    Pipe(milliseconds delay, bool record) : m_delay(delay), m_record(record) {}

    // On the serving thread, around a connection.
    void open(Connection *connection, int sink, std::unique_ptr<StreamFilter> filter)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = connection;
        m_sink = sink;
        m_filter = std::move(filter);
        m_held.clear();
        m_endHeld = false;
        m_recorded.clear();
        m_queue.clear();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = nullptr;
        m_sink = -1;
    }

    // Reader thread: until the connection is over.
    void read(Connection &connection, int source)
    {
        char buffer[65536];
        bool sourceOpen = true;
        while (!connection.over()) {
            pollfd waiting{sourceOpen && !m_paused ? source : -1, POLLIN, 0};
            if (poll(&waiting, 1, PollMs) <= 0)
                continue;
            const ssize_t got = ::read(source, buffer, sizeof(buffer));
            if (got <= 0)
                sourceOpen = takeEnd();
            else if (!take(buffer, size_t(got)))
                connection.end();
        }
    }

    // Writer thread, with a delay: until the connection is over.
    void writeWhenDue(Connection &connection)
    {
        while (!connection.over()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_arrived.wait_for(lock, milliseconds(PollMs), [this] { return !m_queue.empty(); }))
                continue;
            Chunk chunk = std::move(m_queue.front());
            m_queue.pop_front();
            const int sink = m_sink;
            lock.unlock();
            std::this_thread::sleep_until(chunk.due);
            if (chunk.end || !loopback::sendAll(sink, chunk.bytes.constData(), size_t(chunk.bytes.size())))
                connection.end();
        }
    }

    void holdAfter(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allowance = bytes;
    }
    bool isHolding() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allowance == 0;
    }
    size_t held() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return size_t(m_held.size());
    }
    QByteArray recorded() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recorded;
    }
    void pauseReading(bool paused) { m_paused = paused; }

    // Passes on what is held in one write (and the end, if that is held
    // too); from here on, everything. False when the sink is gone.
    bool release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allowance = NoLimit;
        const bool sent = m_sink >= 0 && passOn(m_held);
        m_held.clear();
        if (sent && m_endHeld)
            passEnd();
        return sent;
    }

    bool waitForQuiet(size_t minimumBytes, milliseconds quiet, milliseconds timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (Clock::now() < deadline) {
            if (size_t(m_held.size()) >= minimumBytes && Clock::now() - m_lastArrival >= quiet)
                return true;
            m_arrived.wait_for(lock, milliseconds(20));
        }
        return false;
    }

private:
    struct Chunk {
        Clock::time_point due;
        QByteArray bytes;
        bool end = false; // the source has finished
    };

    // Under the lock, so that a release never interleaves with a pass.
    bool take(const char *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastArrival = Clock::now();
        m_arrived.notify_all();
        if (m_record)
            m_recorded.append(data, qsizetype(size));
        QByteArray bytes(data, qsizetype(size));
        if (m_filter)
            bytes = m_filter->filter(bytes);
        const size_t passed = std::min(size_t(bytes.size()), m_allowance);
        if (m_allowance != NoLimit)
            m_allowance -= passed;
        m_held.append(bytes.mid(qsizetype(passed)));
        return passOn(bytes.left(qsizetype(passed)));
    }

    // The source has finished: passed on, or held after what is held.
    // Returns whether the source is still to be read (never).
    bool takeEnd()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_allowance == NoLimit)
            passEnd();
        else
            m_endHeld = true;
        return false;
    }

    // Under the lock.
    bool passOn(const QByteArray &bytes)
    {
        if (m_delay.count() == 0)
            return loopback::sendAll(m_sink, bytes.constData(), size_t(bytes.size()));
        if (!bytes.isEmpty())
            m_queue.push_back({Clock::now() + m_delay, bytes});
        m_arrived.notify_all();
        return true;
    }
    void passEnd()
    {
        if (m_delay.count() > 0)
            m_queue.push_back({Clock::now() + m_delay, {}, true});
        else if (m_connection)
            m_connection->end();
        m_arrived.notify_all();
    }

    const milliseconds m_delay;
    const bool m_record;
    std::atomic<bool> m_paused{false};
    mutable std::mutex m_mutex; // guards the members below
    std::condition_variable m_arrived;
    Connection *m_connection = nullptr;
    int m_sink = -1;
    std::unique_ptr<StreamFilter> m_filter;
    size_t m_allowance = NoLimit; // bytes still passed on before holding
    QByteArray m_held;
    bool m_endHeld = false;
    QByteArray m_recorded;
    Clock::time_point m_lastArrival;
    std::deque<Chunk> m_queue; // with a delay: what waits for its time
};

} // namespace

struct ForwardingProxy::Private
{
    Private(int server, Link linkShape)
        : serverPort(server), link(linkShape), fromServer(link.delay, false),
          fromViewer(link.delay, true)
    {
    }

    // Serving thread, in the namespace of startServing().
    void serve()
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            listening.wait(lock, [this] { return stop || port != 0; });
        }
        while (listener.waitForViewer(stop)) {
            const int viewer = listener.accept();
            const int server = viewer >= 0 ? loopback::connectTo(serverPort) : -1;
            if (server < 0 && viewer >= 0)
                ::close(viewer);
            if (server >= 0)
                forward(viewer, server);
        }
    }

    // Until either side leaves or the proxy is destroyed.
    void forward(int viewer, int server)
    {
        setOptions(viewer, server);
        Connection connection(viewer, server, stop);
        fromServer.open(&connection, viewer, rewriter.serverFilter());
        fromViewer.open(&connection, server, rewriter.viewerFilter());
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = &connection;
        }
        forwarding = true;
        std::vector<std::thread> threads; // a reader each way, with a delay a writer too
        threads.emplace_back([&] { fromServer.read(connection, server); });
        threads.emplace_back([&] { fromViewer.read(connection, viewer); });
        if (link.delay.count() > 0) {
            threads.emplace_back([&] { fromServer.writeWhenDue(connection); });
            threads.emplace_back([&] { fromViewer.writeWhenDue(connection); });
        }
        for (std::thread &direction : threads)
            direction.join();
        std::lock_guard<std::mutex> lock(mutex);
        current = nullptr;
        fromServer.close();
        fromViewer.close();
    }

    void setOptions(int viewer, int server) const
    {
        const int on = 1;
        if (link.delay.count() > 0) {
            setsockopt(viewer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        }
        if (link.viewerPriority != 0)
            setsockopt(viewer, SOL_SOCKET, SO_PRIORITY, &link.viewerPriority,
                       sizeof(link.viewerPriority));
    }

    const int serverPort;
    const Link link;
    std::atomic<bool> stop{false};
    std::atomic<bool> forwarding{false};
    Pipe fromServer;
    Pipe fromViewer;
    SizeRewriter rewriter;
    std::mutex mutex; // guards the members below until the serving thread has them
    std::condition_variable listening;
    loopback::Listener listener;
    std::atomic<int> port{0};
    Connection *current = nullptr;
    std::thread thread;
};

ForwardingProxy::Link ForwardingProxy::smallViewerBuffers(int maxSegment)
{
    Link link;
    link.viewerReceiveBuffer = 4096;
    link.viewerMaxSegment = maxSegment;
    return link;
}

ForwardingProxy::ForwardingProxy(int serverPort) : ForwardingProxy(serverPort, Link())
{
}

ForwardingProxy::ForwardingProxy(int serverPort, Link link) : d(new Private(serverPort, link))
{
}

ForwardingProxy::~ForwardingProxy()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stop = true;
        if (d->current)
            d->current->end();
    }
    d->listening.notify_all();
    if (d->thread.joinable())
        d->thread.join();
}

bool ForwardingProxy::start()
{
    startServing();
    return listen();
}

void ForwardingProxy::startServing()
{
    d->thread = std::thread([this] { d->serve(); });
}

bool ForwardingProxy::listen()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->listener.listenOnFreePort(d->link.viewerReceiveBuffer, d->link.viewerMaxSegment))
        return false;
    d->port = d->listener.port();
    d->listening.notify_all();
    return true;
}

int ForwardingProxy::port() const
{
    return d->port;
}

bool ForwardingProxy::isForwarding() const
{
    return d->forwarding;
}

void ForwardingProxy::holdServerBytesAfter(size_t bytes)
{
    d->fromServer.holdAfter(bytes);
}

bool ForwardingProxy::isHoldingServerBytes() const
{
    return d->fromServer.isHolding();
}

size_t ForwardingProxy::heldServerBytes() const
{
    return d->fromServer.held();
}

bool ForwardingProxy::waitForQuietServer(size_t minimumBytes, int quietMs, int timeoutMs)
{
    return d->fromServer.waitForQuiet(minimumBytes, milliseconds(quietMs), milliseconds(timeoutMs));
}

bool ForwardingProxy::releaseServerBytes()
{
    return d->fromServer.release();
}

void ForwardingProxy::holdViewerBytesAfter(size_t bytes)
{
    d->fromViewer.holdAfter(bytes);
}

size_t ForwardingProxy::heldViewerBytes() const
{
    return d->fromViewer.held();
}

bool ForwardingProxy::releaseViewerBytes()
{
    return d->fromViewer.release();
}

void ForwardingProxy::pauseReadingViewer(bool paused)
{
    d->fromViewer.pauseReading(paused);
}

QByteArray ForwardingProxy::viewerBytes() const
{
    return d->fromViewer.recorded();
}

void ForwardingProxy::rewriteSize(QSize from, QSize to)
{
    d->rewriter.add(from, to);
}

int ForwardingProxy::sizesRewritten() const
{
    return d->rewriter.rewrites();
}

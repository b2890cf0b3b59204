// SizeRewriteProxy: one forwarding thread that polls the listening socket and
// both sockets of every connection. Each direction of a connection is split
// into RFB units (handshake steps, messages, rectangle headers, pixel data) so
// that a size can be changed before its unit is passed on.
#include "sizerewriteproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int32_t RawEncoding = 0;
constexpr int32_t DesktopSizeEncoding = -223;
constexpr uint64_t BytesPerPixel = 4;
constexpr int PollIntervalMs = 50;

// Reads two bytes at `at` as an unsigned big-endian number; callers check with has() first that
// both bytes have arrived.
uint16_t be16(const std::string &bytes, size_t at)
{
    return uint16_t(uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1]));
}

uint32_t be32(const std::string &bytes, size_t at)
{
    return uint32_t(be16(bytes, at)) << 16 | be16(bytes, at + 2);
}

// Writes only the low 16 bits of value, high byte first, so a width above 65535 would wrap.
void putBe16(std::string &bytes, size_t at, int value)
{
    bytes[at] = char(value >> 8 & 0xff);
    bytes[at + 1] = char(value & 0xff);
}

// One direction of a connection. Bytes are held back only until the unit
// they belong to is complete; pixel data and anything past a unit the proxy
// cannot follow are passed on as they come.
class Stream
{
public:
    virtual ~Stream() = default;

    // Takes what arrived and appends to *out what is to be sent on.
    void feed(const char *data, size_t size, std::string *out)
    {
        m_in.append(data, size);
        // Bytes are appended first so that a unit split across several recv calls is completed
        // here; the loop stops once a step needs more bytes or everything has been consumed.
        while (!m_in.empty() && advance(out)) {
        }
    }

protected:
    // Handles the next unit; false while it is incomplete.
    virtual bool step(std::string *out) = 0;

    bool has(size_t count) const { return m_in.size() >= count; }
    void pass(size_t count, std::string *out)
    {
        out->append(m_in, 0, count);
        m_in.erase(0, count);
    }
    // Takes effect only on the next advance, so a step that calls skip and then passes its own
    // header still sends the header first.
    void skip(uint64_t count) { m_skip = count; }
    void giveUp() { m_blind = true; }

    std::string m_in;

private:
    bool advance(std::string *out)
    {
        if (m_blind) {
            pass(m_in.size(), out);
            return false;
        }
        // Skipped bytes go out unparsed, in as many pieces as they arrive; for example, 20000
        // pixel bytes arriving as 16384 and 3616 take two advances.
        if (m_skip > 0) {
            const size_t count = size_t(std::min<uint64_t>(m_skip, m_in.size()));
            pass(count, out);
            m_skip -= count;
            return true;
        }
        return step(out);
    }

    uint64_t m_skip = 0;
    bool m_blind = false;
};

// Server to viewer: version, security types, security result (RFB 3.8, no
// password), ServerInit, then messages.
class ServerStream : public Stream
{
public:
    using SizeRewriter = std::function<void(std::string &bytes, size_t at)>;
    explicit ServerStream(SizeRewriter rewriter) : m_rewriteSize(std::move(rewriter)) {}

private:
    enum class State { Version, SecurityTypes, SecurityResult, ServerInit, Message, Rectangle };

    bool step(std::string *out) override
    {
        switch (m_state) {
        case State::Version:
            // The version is a fixed 12-byte string and is passed on untouched.
            return passUnit(12, State::SecurityTypes, out);
        case State::SecurityTypes:
            return securityTypes(out);
        case State::SecurityResult:
            return passUnit(4, State::ServerInit, out);
        case State::ServerInit:
            return serverInit(out);
        case State::Message:
            return message(out);
        case State::Rectangle:
            return rectangle(out);
        }
        return false;
    }

    bool passUnit(size_t count, State next, std::string *out)
    {
        if (!has(count))
            return false;
        pass(count, out);
        m_state = next;
        return true;
    }

    bool securityTypes(std::string *out)
    {
        if (!has(1))
            return false;
        if (m_in[0] == 0) { // a refusal with its reason follows
            giveUp();
            return true;
        }
        // A count byte is followed by that many type bytes, so a count of 2 makes a 3-byte unit.
        return passUnit(1 + uint8_t(m_in[0]), State::SecurityResult, out);
    }

    bool serverInit(std::string *out)
    {
        // The first check keeps be32 from reading the name length at offset 20 before it has
        // arrived; the second waits for the whole name. With a 22-byte name the unit is 46 bytes.
        if (!has(24) || !has(24 + size_t(be32(m_in, 20))))
            return false;
        // Width and height lead the message, so they are rewritten in place at offset 0; the whole
        // unit is present by now, so the rule is applied once per ServerInit.
        m_rewriteSize(m_in, 0);
        return passUnit(24 + size_t(be32(m_in, 20)), State::Message, out);
    }

    bool message(std::string *out)
    {
        // m_in holds at least one byte here, because feed calls advance only while m_in is not
        // empty.
        switch (uint8_t(m_in[0])) {
        case 0: // FramebufferUpdate
            if (!has(4))
                return false;
            m_rectanglesLeft = be16(m_in, 2);
            // An update with no rectangles goes straight back to Message; otherwise Rectangle
            // would wait for a header that never comes.
            return passUnit(4, m_rectanglesLeft > 0 ? State::Rectangle : State::Message, out);
        case 2: // Bell
            return passUnit(1, State::Message, out);
        case 3: // ServerCutText
            if (!has(8))
                return false;
            // The cut text after the 8-byte header is passed on unread; its length is the 32-bit
            // field at offset 4.
            skip(be32(m_in, 4));
            return passUnit(8, State::Message, out);
        default:
            // Any other message type has a length this stream cannot know, so everything from here
            // on is passed on unparsed.
            giveUp();
            return true;
        }
    }

    bool rectangle(std::string *out)
    {
        if (!has(12))
            return false;
        const auto encoding = int32_t(be32(m_in, 8));
        if (encoding == DesktopSizeEncoding) {
            // Width and height sit at offsets 4 and 6 of the header, after x and y.
            m_rewriteSize(m_in, 4);
        } else if (encoding != RawEncoding) {
            giveUp();
            return true;
        }
        // For a 100 by 50 Raw rectangle this is 100 * 50 * 4 = 20000 bytes of pixel data following
        // the header.
        const uint64_t pixelBytes = uint64_t(be16(m_in, 4)) * be16(m_in, 6) * BytesPerPixel;
        --m_rectanglesLeft;
        // This cannot fail, since has(12) was checked above; the counter is lowered first so that
        // the last rectangle returns to Message.
        passUnit(12, m_rectanglesLeft > 0 ? State::Rectangle : State::Message, out);
        if (encoding == RawEncoding)
            skip(pixelBytes);
        return true;
    }

    const SizeRewriter m_rewriteSize;
    State m_state = State::Version;
    int m_rectanglesLeft = 0;
};

// Viewer to server: version, security choice, ClientInit, then messages, of
// which SetEncodings is replaced by one that asks for Raw and desktop-size only.
class ViewerStream : public Stream
{
private:
    bool step(std::string *out) override
    {
        // The handshake counts down from 3; only the first unit is 12 bytes, and the two after it
        // are one byte each.
        if (m_handshakeLeft > 0) {
            const size_t unit = m_handshakeLeft == 3 ? 12 : 1; // version, choice, ClientInit
            if (!has(unit))
                return false;
            pass(unit, out);
            --m_handshakeLeft;
            return true;
        }
        // Each case passes its message's fixed length; an unknown type stops parsing, as on the
        // server side.
        switch (uint8_t(m_in[0])) {
        case 0: // SetPixelFormat
            return passUnit(20, out);
        case 2: // SetEncodings
            return narrowEncodings(out);
        case 3: // FramebufferUpdateRequest
            return passUnit(10, out);
        case 4: // KeyEvent
            return passUnit(8, out);
        case 5: // PointerEvent
            return passUnit(6, out);
        case 6: // ClientCutText
            if (!has(8))
                return false;
            skip(be32(m_in, 4));
            return passUnit(8, out);
        default:
            giveUp();
            return true;
        }
    }

    bool passUnit(size_t count, std::string *out)
    {
        if (!has(count))
            return false;
        pass(count, out);
        return true;
    }

    bool narrowEncodings(std::string *out)
    {
        // The count of listed encodings is at offset 2; a list of 5 makes 4 + 20 = 24 bytes, all
        // dropped without being forwarded.
        if (!has(4) || !has(4 + 4 * size_t(be16(m_in, 2))))
            return false;
        m_in.erase(0, 4 + 4 * size_t(be16(m_in, 2)));
        // The same fixed bytes go out for every SetEncodings, whatever the viewer listed.
        static const char narrowed[] = {2, 0, 0, 2, 0, 0, 0, 0, '\xff', '\xff', '\xff', '\x21'};
        out->append(narrowed, sizeof narrowed);
        return true;
    }

    int m_handshakeLeft = 3;
};

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool sendAll(int socket, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Returns -1 when no socket could be made or the connection failed; in the latter case the socket
// is closed first.
int connectToLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

struct SizeRewriteProxy::Private {
    struct Connection {
        int viewer;
        int server;
        ServerStream fromServer;
        ViewerStream fromViewer;
    };

    const int serverPort;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::vector<std::unique_ptr<Connection>> connections; // forwarding thread only

    mutable std::mutex mutex; // guards the two members below
    std::vector<std::pair<QSize, QSize>> rules;
    int rewrites = 0;

    explicit Private(int server) : serverPort(server) {}

    // The first rule whose `from` equals the announced size wins. Rules are read at each
    // announcement, so a rule added while a connection is open applies to its later announcements.
    // The lock is needed because rewrite() may add rules from other threads.
    void rewriteSize(std::string &bytes, size_t at)
    {
        const QSize announced(be16(bytes, at), be16(bytes, at + 2));
        std::lock_guard lock(mutex);
        for (const auto &[from, to] : rules) {
            if (from == announced) {
                putBe16(bytes, at, to.width());
                putBe16(bytes, at + 2, to.height());
                ++rewrites;
                return;
            }
        }
    }

    void acceptOne()
    {
        const int viewer = ::accept(listener, nullptr, nullptr);
        if (viewer < 0)
            return;
        // Each viewer gets its own connection to the server; if that fails, the viewer is closed
        // at once.
        const int server = connectToLoopback(serverPort);
        if (server < 0) {
            ::close(viewer);
            return;
        }
        // The lambda keeps `this`, so every connection's stream reaches the shared rules and
        // counter through Private.
        auto rewriter = [this](std::string &bytes, size_t at) { rewriteSize(bytes, at); };
        connections.push_back(std::unique_ptr<Connection>(
            new Connection{viewer, server, ServerStream(rewriter), ViewerStream()}));
    }

    // Moves what one side sent to the other; false once the connection is over.
    static bool forward(int from, int to, Stream &stream)
    {
        // There is one recv per ready socket per poll round; a zero or negative result means the
        // peer closed or failed, which ends the connection.
        char buffer[65536];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        std::string out;
        stream.feed(buffer, size_t(n), &out);
        return sendAll(to, out);
    }

    static bool serve(Connection &c, const pollfd &viewer, const pollfd &server)
    {
        // POLLHUP and POLLERR count as readable, so a closed socket makes recv return 0 or an
        // error and the connection is dropped.
        const short ready = POLLIN | POLLHUP | POLLERR;
        if ((viewer.revents & ready) && !forward(c.viewer, c.server, c.fromViewer))
            return false;
        if ((server.revents & ready) && !forward(c.server, c.viewer, c.fromServer))
            return false;
        return true;
    }

    static void close(Connection &c)
    {
        ::shutdown(c.viewer, SHUT_RDWR);
        ::shutdown(c.server, SHUT_RDWR);
        ::close(c.viewer);
        ::close(c.server);
    }

    void run()
    {
        while (!stopping) {
            // The poll list is rebuilt every round: index 0 is the listener, and connection i has
            // its viewer at 1 + 2i and its server at 2 + 2i.
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (const auto &c : connections) {
                fds.push_back({c->viewer, POLLIN, 0});
                fds.push_back({c->server, POLLIN, 0});
            }
            // On a timeout or an error the loop simply goes round again, so stopping is checked at
            // least every PollIntervalMs.
            if (::poll(fds.data(), fds.size(), PollIntervalMs) <= 0)
                continue;
            std::vector<std::unique_ptr<Connection>> open;
            for (size_t i = 0; i < connections.size(); ++i) {
                if (serve(*connections[i], fds[1 + 2 * i], fds[2 + 2 * i]))
                    open.push_back(std::move(connections[i]));
                else
                    close(*connections[i]);
            }
            connections = std::move(open);
            // Accepting only after serving keeps connections in step with the fds built this
            // round; a connection added earlier would have no poll entries.
            if (fds[0].revents & POLLIN)
                acceptOne();
        }
    }
};

SizeRewriteProxy::SizeRewriteProxy(int serverPort) : d(new Private(serverPort)) {}

SizeRewriteProxy::~SizeRewriteProxy()
{
    // run sees the flag within one poll interval; connections are closed only after the join,
    // because only the forwarding thread touches them.
    d->stopping = true;
    if (d->thread.joinable())
        d->thread.join();
    for (const auto &c : d->connections)
        Private::close(*c);
    if (d->listener >= 0)
        ::close(d->listener);
}

bool SizeRewriteProxy::start()
{
    d->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address has port 0, so bind picks a free port, which getsockname then reads back
    // into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (d->listener < 0 || ::bind(d->listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(d->listener, 8) != 0
        || ::getsockname(d->listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    d->port = ntohs(address.sin_port);
    d->thread = std::thread([this] { d->run(); });
    return true;
}

// This is 0 until start succeeds.
int SizeRewriteProxy::port() const
{
    return d->port;
}

void SizeRewriteProxy::rewrite(QSize from, QSize to)
{
    std::lock_guard lock(d->mutex);
    // Rules are never removed; if the same `from` is added twice, the first `to` keeps winning.
    d->rules.emplace_back(from, to);
}

int SizeRewriteProxy::rewrites() const
{
    std::lock_guard lock(d->mutex);
    return d->rewrites;
}

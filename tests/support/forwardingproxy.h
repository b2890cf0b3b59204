// A byte-forwarding proxy on a loopback port in front of a real RFB server,
// for the viewers that connect to it, one after another. Between the two it
// can change how the bytes flow:
// - hold back what one side sends (after letting a number of bytes through)
//   and later deliver all of it in one write: several server messages then
//   arrive at the viewer in a single read, which a healthy server on a fast
//   link only does by chance; holding from the start keeps a viewer waiting
//   in the middle of connecting, and holding for good makes a server that
//   hangs in the middle of a message. The end of a held stream is held with it;
// - stop reading what the viewer sends, so that its socket buffers fill up
//   and its sends block;
// - pass every chunk on a fixed time after it arrived, each way: a slow
//   link's round trip (this kernel has no netem);
// - rewrite the framebuffer sizes the server announces;
// and it keeps a copy of what the latest viewer sent, for tests that check
// what reached the server. Every method may be called from any thread.
#pragma once

#include <QByteArray>
#include <QSize>

#include <chrono>
#include <cstddef>
#include <memory>

class ForwardingProxy
{
public:
    struct Link {
        // > 0: the viewer's connection takes this receive buffer (SO_RCVBUF)
        // and largest TCP segment (TCP_MAXSEG; the kernel sizes the send
        // buffer by it): a viewer whose sends are no longer read fills small
        // buffers quickly.
        int viewerReceiveBuffer = 0;
        int viewerMaxSegment = 0;
        // Each chunk waits this long in the proxy, each way. Small writes
        // (input events) then leave at once (TCP_NODELAY), as over a wire.
        std::chrono::milliseconds delay{0};
        // Not 0: the SO_PRIORITY of the sockets to the viewer, by which a
        // queueing discipline can tell the two directions apart.
        int viewerPriority = 0;
    };

    // A 4 KB receive buffer and, with maxSegment, small segments (88 bytes is
    // the smallest Linux takes) on the viewer's connection.
    static Link smallViewerBuffers(int maxSegment = 0);

    explicit ForwardingProxy(int serverPort);
    ForwardingProxy(int serverPort, Link link);
    ~ForwardingProxy(); // ends the connection at once

    ForwardingProxy(const ForwardingProxy &) = delete;
    ForwardingProxy &operator=(const ForwardingProxy &) = delete;

    // Listens on a free loopback port and serves. False on failure.
    bool start();
    // start() in two steps, for a slow link's network namespace: the proxy
    // reaches the server from the namespace of startServing()'s thread and
    // listens in that of listen()'s.
    void startServing();
    bool listen();
    int port() const;

    // True once a viewer has connected and the proxy has reached the server.
    bool isForwarding() const;

    // What the server sends from now on is kept back (after the first
    // `bytes` of it have reached the viewer).
    void holdServerBytes() { holdServerBytesAfter(0); }
    void holdServerBytesAfter(size_t bytes);
    // True once nothing more that the server sends reaches the viewer.
    bool isHoldingServerBytes() const;
    size_t heldServerBytes() const;
    // Waits until at least minimumBytes are held and the server has then sent
    // nothing for quietMs (with 0 bytes: until the connection is idle). False
    // when that does not happen within timeoutMs.
    bool waitForQuietServer(size_t minimumBytes, int quietMs, int timeoutMs);
    // Delivers everything held to the viewer in a single send, then passes
    // the server's bytes on again as they come. False when the viewer is gone.
    bool releaseServerBytes();

    // The same for what the viewer sends to the server.
    void holdViewerBytesAfter(size_t bytes);
    size_t heldViewerBytes() const;
    bool releaseViewerBytes();
    // While paused, what the viewer sends waits unread in its socket
    // buffers; the server's bytes still reach it.
    void pauseReadingViewer(bool paused);
    // Everything the latest viewer has sent so far, passed on or held.
    QByteArray viewerBytes() const;

    // Every size announcement of `from` (in ServerInit and desktop-size
    // rectangles) is passed on as `to` (0 to 65535 each), for viewers that
    // connect from now on. To follow the server's messages, the proxy then
    // narrows the encodings the viewer asks for to Raw and the plain
    // desktop-size pseudo-encoding; it serves servers without a password and
    // viewers with 32-bit pixels, and passes on unchanged what it cannot follow.
    void rewriteSize(QSize from, QSize to);
    // How many announcements were rewritten so far.
    int sizesRewritten() const;

private:
    struct Private;
    const std::unique_ptr<Private> d;
};

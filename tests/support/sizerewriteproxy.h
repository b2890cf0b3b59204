// A byte-forwarding proxy on a loopback port in front of a real RFB server
// that changes the framebuffer sizes the server announces, to show how the
// viewer copes with a server that announces sizes it should not.
//
// It follows the server's stream message by message and rewrites the width
// and height of ServerInit and of desktop-size rectangles. To keep that stream
// simple enough to follow, it narrows the encodings the viewer asks for to Raw
// and the plain desktop-size pseudo-encoding. It serves servers without a
// password and viewers with 32-bit pixels; anything else it cannot follow is
// passed on unchanged. Every method may be called from any thread.
#pragma once

#include <QSize>

#include <memory>

class SizeRewriteProxy
{
public:
    explicit SizeRewriteProxy(int serverPort);
    ~SizeRewriteProxy(); // closes every connection

    SizeRewriteProxy(const SizeRewriteProxy &) = delete;
    SizeRewriteProxy &operator=(const SizeRewriteProxy &) = delete;

    // Listens on a free loopback port. Returns false on failure.
    bool start();
    int port() const;

    // Every size announcement of `from` is passed on as `to` (0 to 65535 each).
    void rewrite(QSize from, QSize to);
    // How many announcements were rewritten so far.
    int rewrites() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

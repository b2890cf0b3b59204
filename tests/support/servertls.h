// The server's side of TLS with anonymous credentials (GnuTLS), over a
// non-blocking socket: what a VeNCrypt TLSNone server speaks once the
// viewer has chosen it. Use it from one thread.
#pragma once

#include <cstddef>
#include <memory>

#include <sys/types.h>

class ServerTls
{
public:
    // Sets the socket non-blocking.
    explicit ServerTls(int socket);
    ~ServerTls();
    ServerTls(const ServerTls &) = delete;
    ServerTls &operator=(const ServerTls &) = delete;

    // One step of the handshake: 1 once it is done, 0 while it waits for
    // the socket (for events()), -1 when it failed.
    int handshake();
    // What the last step waits for: POLLIN or POLLOUT.
    short events() const;

    // Like send() and recv() without waiting: > 0 bytes moved, 0 none now,
    // < 0 the connection is over. A send that moved none is repeated with
    // the same bytes.
    ssize_t send(const char *data, size_t size);
    ssize_t receive(char *buffer, size_t size);
    // Decrypted bytes wait to be received, which no poll() of the socket shows.
    bool hasPending() const;

private:
    struct Session;
    const std::unique_ptr<Session> m_session;
};

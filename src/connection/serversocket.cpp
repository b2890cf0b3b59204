/*
 * Connects to the server either through a UNIX socket, when the host string is the path of an
 * existing socket file, or over TCP to each address the name resolves to, in order. Every attempt
 * is a non-blocking connect whose completion is awaited with poll in slices of at most 50 ms, so
 * stopRequested is checked between slices. A socket that fails to connect is closed before the
 * next attempt. The descriptor that is returned stays non-blocking.
 */
#include "connection/serversocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// How often a connection in progress looks at a stop request.
static constexpr std::chrono::milliseconds StopCheckInterval{50};

// A failed stat, such as for a path that does not exist, makes the host a TCP name.
static bool namesUnixSocket(const char *host)
{
    struct stat info {};
    return stat(host, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Waits until a non-blocking connect has completed; true when it succeeded.
static bool waitForConnected(int fd, std::chrono::milliseconds timeout,
                             const std::function<bool()> &stopRequested)
{
    const auto deadline = Clock::now() + timeout;
    while (!stopRequested()) {
        // The time left is worked out again on each pass, so a poll cut short by EINTR retries
        // with only what remains.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLOUT, 0};
        // Each wait is capped by the stop interval: with 120 ms left it waits 50 ms, and with 30
        // ms left it waits 30 ms.
        const int ready = poll(&entry, 1, int(std::min(left, StopCheckInterval).count()));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            // POLLOUT also reports a connect that failed, so SO_ERROR decides the result.
            return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    return false;
}

static int connectTo(const sockaddr *address, socklen_t length, std::chrono::milliseconds timeout,
                     const std::function<bool()> &stopRequested)
{
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A connect that completes at once skips the wait, and any error other than EINPROGRESS fails
    // at once.
    const bool connected = connect(fd, address, length) == 0
                           || (errno == EINPROGRESS && waitForConnected(fd, timeout, stopRequested));
    if (!connected) {
        close(fd);
        return -1;
    }
    return fd;
}

static int connectToUnixSocket(const char *path, std::chrono::milliseconds timeout,
                               const std::function<bool()> &stopRequested)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit together with its terminating NUL, or nothing is tried.
    if (strlen(path) >= sizeof(address.sun_path))
        return -1;
    strcpy(address.sun_path, path);
    return connectTo(reinterpret_cast<const sockaddr *>(&address), sizeof(address), timeout,
                     stopRequested);
}

// Small writes (input events) must leave at once, not wait for more data.
static int withNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

static int connectToTcp(const char *host, int port, std::chrono::milliseconds perAddress,
                        const std::function<bool()> &stopRequested)
{
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    // An empty host resolves as "localhost".
    if (getaddrinfo(*host ? host : "localhost", service, &hints, &addresses) != 0)
        return -1;
    int fd = -1;
    // Each address gets a full perAddress. The loop ends at the first success, at a stop request,
    // or at the end of the list.
    for (const addrinfo *a = addresses; a && fd < 0 && !stopRequested(); a = a->ai_next)
        fd = connectTo(a->ai_addr, a->ai_addrlen, perAddress, stopRequested);
    freeaddrinfo(addresses);
    // The result of setsockopt is ignored, so a failure to set TCP_NODELAY still returns the
    // socket.
    return fd < 0 ? -1 : withNoDelay(fd);
}

int connectToServer(const char *host, int port, std::chrono::milliseconds perAddress,
                    const std::function<bool()> &stopRequested)
{
    if (namesUnixSocket(host))
        return connectToUnixSocket(host, perAddress, stopRequested);
    return connectToTcp(host, port, perAddress, stopRequested);
}

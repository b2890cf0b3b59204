// How the viewer reads around the library in the message loop: its read
// timeout (W9), what it has read already (W10), reading ahead in its buffer
// (W11), and ending its reading from a watcher of its log (W1, W2).
#include "connection/libvnc/workarounds.h"

#include <QtEndian>

#include <rfb/rfbclient.h>
#include <rfb/rfbconfig.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The TLS backend the library was built with holds the session in
// client->tlsSession. CMake refuses any other backend as well.
#ifdef LIBVNCSERVER_HAVE_GNUTLS
#include <gnutls/gnutls.h>
#else
#error "libvncclient without GnuTLS: see W10 in connection/libvnc/workarounds.h"
#endif

// The library's own read from its TLS session: exported, though its header
// does not declare it.
extern "C" int ReadFromTLS(rfbClient *client, char *out, unsigned int n);

namespace {

using Clock = std::chrono::steady_clock;

// A FramebufferUpdate message: type, padding, number of rectangles (16
// bits), then each rectangle's header: x, y, width, height (16 bits each),
// encoding (32 bits), all big-endian.
constexpr unsigned UpdateHeaderBytes = sz_rfbFramebufferUpdateMsg;
constexpr unsigned FirstRectangleEnd = UpdateHeaderBytes + sz_rfbFramebufferUpdateRectHeader;
constexpr int PollIntervalMs = 100;

// Into an empty buffer, the first byte comes through the library's own read,
// so that a connection that fails there fails as it does in the library (its
// log lines, its read timeout). A read of one byte leaves that byte in the
// buffer right before bufoutptr, where it is put back; a longer one would not
// (the library hands out what it had buffered before it reads more).
bool readFirstByte(rfbClient *client)
{
    char byte = 0;
    if (!ReadFromRFBServer(client, &byte, 1))
        return false;
    client->bufoutptr -= 1;
    client->buffered += 1;
    return true;
}

// Reads once into the free end of the library's buffer, as the library
// itself would (through TLS where there is a session); 0 when the server
// has closed the connection, -1 with errno set when nothing could be read.
int readMore(rfbClient *client)
{
    if (client->bufoutptr != client->buf) {
        memmove(client->buf, client->bufoutptr, client->buffered);
        client->bufoutptr = client->buf;
    }
    char *end = client->buf + client->buffered;
    const unsigned room = RFB_BUF_SIZE - client->buffered;
    if (client->tlsSession)
        return ReadFromTLS(client, end, room);
    return int(read(client->sock, end, room));
}

// Until the library's buffer holds `count` bytes at bufoutptr; they may have
// been moved to the start of the buffer. A stall is ended by the
// connection's watchdog, which shuts the socket down; where the watchdog
// does not judge messages the library's read timeout bounds the wait, as it
// bounds the library's own reads.
bool bufferAtLeast(rfbClient *client, unsigned count)
{
    if (client->buffered == 0 && !readFirstByte(client))
        return false;
    const auto deadline = Clock::now() + std::chrono::seconds(client->readTimeout);
    while (client->buffered < count) {
        const int got = readMore(client);
        if (got > 0) {
            client->buffered += unsigned(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (client->readTimeout > 0 && Clock::now() >= deadline)
            return false;
        pollfd entry{client->sock, POLLIN, 0};
        if (poll(&entry, 1, PollIntervalMs) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// With the update's header at bufoutptr.
quint16 rectangleCount(const rfbClient *client)
{
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar *>(client->bufoutptr) + 2);
}

// With the update's first rectangle header at bufoutptr too.
libvnc::UpdateRectangle firstRectangle(const rfbClient *client)
{
    const auto *header = reinterpret_cast<const uchar *>(client->bufoutptr) + UpdateHeaderBytes;
    return {QSize(qFromBigEndian<quint16>(header + 4), qFromBigEndian<quint16>(header + 6)),
            qFromBigEndian<quint32>(header + 8)};
}

bool isCursorShape(uint32_t encoding)
{
    return encoding == rfbEncodingXCursor || encoding == rfbEncodingRichCursor;
}

} // namespace

void libvnc::leaveStallsToWatchdog(rfbClient *client)
{
    client->readTimeout = 0;
}

bool libvnc::hasBufferedMessage(rfbClient *client)
{
    if (client->buffered > 0)
        return true;
    return client->tlsSession
           && gnutls_record_check_pending(static_cast<gnutls_session_t>(client->tlsSession)) > 0;
}

void libvnc::endReading(rfbClient *client)
{
    shutdown(client->sock, SHUT_RDWR);
    client->buffered = 0;
    client->bufoutptr = client->buf;
}

bool libvnc::peekMessageType(rfbClient *client, uint8_t *type)
{
    if (!bufferAtLeast(client, 1))
        return false;
    *type = uint8_t(client->bufoutptr[0]);
    return true;
}

bool libvnc::nextUpdateHidesCursor(rfbClient *client)
{
    uint8_t type = 0;
    if (!peekMessageType(client, &type) || type != rfbFramebufferUpdate)
        return false;
    if (!bufferAtLeast(client, UpdateHeaderBytes))
        return false;
    if (rectangleCount(client) == 0 || !bufferAtLeast(client, FirstRectangleEnd))
        return false;
    const UpdateRectangle first = firstRectangle(client);
    return isCursorShape(first.encoding) && first.size.isEmpty();
}

bool libvnc::bufferedFirstRectangle(rfbClient *client, UpdateRectangle *first)
{
    if (client->buffered < FirstRectangleEnd || uint8_t(client->bufoutptr[0]) != rfbFramebufferUpdate
        || rectangleCount(client) == 0)
        return false;
    *first = firstRectangle(client);
    return true;
}

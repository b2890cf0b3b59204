#include "connection/hiddencursor.h"

#include <QtEndian>

#include <rfb/rfbclient.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <unistd.h>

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

// Until the library's buffer holds `count` bytes. A stall is ended by the
// connection's watchdog, which shuts the socket down; where the watchdog
// does not judge messages the library's read timeout bounds the wait, as it
// bounds the library's own reads.
bool bufferAtLeast(rfbClient *client, unsigned count)
{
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

bool isCursorShape(uint32_t encoding)
{
    return encoding == rfbEncodingXCursor || encoding == rfbEncodingRichCursor;
}

} // namespace

bool nextUpdateHidesCursor(rfbClient *client)
{
    if (!bufferAtLeast(client, 1) || uint8_t(client->bufoutptr[0]) != rfbFramebufferUpdate)
        return false;
    if (!bufferAtLeast(client, UpdateHeaderBytes))
        return false;
    const auto *update = reinterpret_cast<const uchar *>(client->bufoutptr);
    if (qFromBigEndian<quint16>(update + 2) == 0 || !bufferAtLeast(client, FirstRectangleEnd))
        return false;
    // bufferAtLeast may have moved the bytes to the start of the buffer.
    const auto *rectangle = reinterpret_cast<const uchar *>(client->bufoutptr) + UpdateHeaderBytes;
    const quint16 width = qFromBigEndian<quint16>(rectangle + 4);
    const quint16 height = qFromBigEndian<quint16>(rectangle + 6);
    return isCursorShape(qFromBigEndian<quint32>(rectangle + 8)) && (width == 0 || height == 0);
}

#include "connection/supportedmessages.h"

#include <cstring>
#include <initializer_list>

#include <sys/socket.h>

namespace {

// The line libvncclient 0.9.14 logs right after it has read a
// SupportedMessages rectangle into the table.
const char TableReadFormat[] = "client2server supported messages (bit flags)\n";

thread_local rfbClient *t_handledClient = nullptr;

void allow(uint8_t *table, int messageType)
{
    table[messageType / 8] = uint8_t(table[messageType / 8] | (1u << (messageType % 8)));
}

rfbSupportedMessages viewerTable()
{
    rfbSupportedMessages table{};
    for (int type : {rfbSetPixelFormat, rfbSetEncodings, rfbKeyEvent, rfbPointerEvent,
                     rfbClientCutText})
        allow(table.client2server, type);
    for (int type : {rfbFramebufferUpdate, rfbSetColourMapEntries, rfbBell, rfbServerCutText})
        allow(table.server2client, type);
    return table;
}

} // namespace

// Only the bytes that differ are written: every thread that sends reads the
// byte with the pointer and key bits (in the library's send functions), and
// must never race a write that changes nothing.
static void keepBytes(uint8_t *bytes, const uint8_t *kept, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != kept[i])
            bytes[i] = kept[i];
    }
}

void keepViewerTable(rfbClient *client)
{
    static const rfbSupportedMessages table = viewerTable();
    rfbSupportedMessages &current = client->supportedMessages;
    keepBytes(current.client2server, table.client2server, sizeof(table.client2server));
    keepBytes(current.server2client, table.server2client, sizeof(table.server2client));
}

SupportedMessagesGuard::SupportedMessagesGuard(rfbClient *client)
{
    t_handledClient = client;
}

SupportedMessagesGuard::~SupportedMessagesGuard()
{
    keepViewerTable(t_handledClient);
    t_handledClient = nullptr;
}

void SupportedMessagesGuard::watchLog(const char *format, va_list)
{
    if (!t_handledClient || std::strcmp(format, TableReadFormat) != 0)
        return;
    keepViewerTable(t_handledClient);
    shutdown(t_handledClient->sock, SHUT_RDWR);
    // Nothing more of this message is read, not even what is buffered.
    t_handledClient->buffered = 0;
    t_handledClient->bufoutptr = t_handledClient->buf;
}

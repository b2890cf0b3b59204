// The library's table of the client-to-server messages a server takes: the
// library sends its own messages of a type only while its bit is set.
#pragma once

#include <rfb/rfbclient.h>

#include <cstdarg>
#include <cstdint>

// Connection thread. The byte is written only when the bit changes.
inline void setLibrarySends(rfbClient *client, int messageType, bool sends)
{
    uint8_t &flags = client->supportedMessages.client2server[messageType / 8];
    const uint8_t bit = uint8_t(1u << (messageType % 8));
    if (bool(flags & bit) != sends)
        flags = uint8_t(flags ^ bit);
}

// Connection thread, once set-up is over: puts the table the viewer keeps in
// the client: the library's own for an RFB 3.3 server, but without update
// requests, which the writer sends (see ClientWriter). The library then
// sends nothing of its own while it handles server messages.
void keepViewerTable(rfbClient *client);

// libvncclient 0.9.14 reads a SupportedMessages rectangle straight into the
// table, although the viewer never asks for one, and acts on it before any
// hook of the viewer runs: at the end of that update it sends an update
// request of its own if the rectangle allows them, from the connection
// thread while the writer writes too. Right after that read it logs
// "client2server supported messages (bit flags)". Set around the handling of
// each server message, this guard puts the viewer's table back at that line
// and ends the connection (it shuts the socket down, so that the rest of the
// message fails to read): the server sent what the viewer never asked for.
// After the message it puts the table back again, whatever the message did
// to it. Guarded by the "SupportedMessages ..." rows of e2e_hostile.
class SupportedMessagesGuard
{
public:
    explicit SupportedMessagesGuard(rfbClient *client);
    ~SupportedMessagesGuard();
    SupportedMessagesGuard(const SupportedMessagesGuard &) = delete;
    SupportedMessagesGuard &operator=(const SupportedMessagesGuard &) = delete;

    // The guard's watcher of the library's log (see LibraryLog).
    static void watchLog(const char *format, va_list args);
};

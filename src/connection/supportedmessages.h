// The library's table of the client-to-server messages a server takes
// (all set unless the server sends a SupportedMessages rectangle): the
// library sends its own messages of a type only while its bit is set.
#pragma once

#include <rfb/rfbclient.h>

#include <cstdint>

// Connection thread (the writer thread only reads the table). The byte is
// written only when the bit changes, so that its readers never race a write
// that changes nothing.
inline void setLibrarySends(rfbClient *client, int messageType, bool sends)
{
    uint8_t &flags = client->supportedMessages.client2server[messageType / 8];
    const uint8_t bit = uint8_t(1u << (messageType % 8));
    if (bool(flags & bit) != sends)
        flags = uint8_t(flags ^ bit);
}

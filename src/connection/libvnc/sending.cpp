// What the library sends by itself: its table of client messages (W2, W3)
// and the encodings it would announce (W4). The library sends its own
// messages of a type only while the type's bit in that table is set.
#include "connection/libvnc/workarounds.h"

#include "connection/clientwriter.h"
#include "connection/flowprotocol.h"

#include <QtEndian>

#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace {

// The line the library logs right after it has read a SupportedMessages
// rectangle into the table.
const char TableReadFormat[] = "client2server supported messages (bit flags)\n";

thread_local rfbClient *t_handledClient = nullptr;

// The byte is written only when the bit changes.
void setLibrarySends(rfbClient *client, int messageType, bool sends)
{
    uint8_t &flags = client->supportedMessages.client2server[messageType / 8];
    const uint8_t bit = uint8_t(1u << (messageType % 8));
    if (bool(flags & bit) != sends)
        flags = uint8_t(flags ^ bit);
}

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

// Only the bytes that differ are written: every thread that sends reads the
// byte with the pointer and key bits (in the library's send functions), and
// must never race a write that changes nothing.
void keepBytes(uint8_t *bytes, const uint8_t *kept, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != kept[i])
            bytes[i] = kept[i];
    }
}

// The pixel encodings of the library's default list ("tight zrle ultra
// copyrect hextile zlib corre rre raw"), in its order.
const uint32_t PixelEncodings[] = {
    rfbEncodingTight,    rfbEncodingZRLE,    rfbEncodingUltra, rfbEncodingUltraZip,
    rfbEncodingCopyRect, rfbEncodingHextile, rfbEncodingZlib,  rfbEncodingCoRRE,
    rfbEncodingRRE,      rfbEncodingRaw,
};

// The pseudo-encodings the library always adds, in its order, but the three
// left out (see announceEncodingsWithoutExtendedDesktopSize).
const uint32_t FixedPseudoEncodings[] = {
    rfbEncodingKeyboardLedState,   rfbEncodingNewFBSize,      rfbEncodingLastRect,
    rfbEncodingSupportedEncodings, rfbEncodingServerIdentity, rfbEncodingXvp,
};

// What the library does not know but the viewer takes (see UpdateFlow).
const uint32_t FlowPseudoEncodings[] = {
    flowprotocol::EncodingFence,
    flowprotocol::EncodingContinuousUpdates,
};

std::vector<uint32_t> encodingsFor(const rfbClient *client)
{
    std::vector<uint32_t> list(std::begin(PixelEncodings), std::end(PixelEncodings));
    const AppData &settings = client->appData;
    if (settings.compressLevel >= 0 && settings.compressLevel <= 9)
        list.push_back(rfbEncodingCompressLevel0 + settings.compressLevel);
    if (settings.enableJPEG)
        list.push_back(rfbEncodingQualityLevel0 + settings.qualityLevel);
    if (settings.useRemoteCursor) {
        list.push_back(rfbEncodingXCursor);
        list.push_back(rfbEncodingRichCursor);
        list.push_back(rfbEncodingPointerPos);
    }
    list.insert(list.end(), std::begin(FixedPseudoEncodings), std::end(FixedPseudoEncodings));
    list.insert(list.end(), std::begin(FlowPseudoEncodings), std::end(FlowPseudoEncodings));
    return list;
}

void announceEncodings(rfbClient *client)
{
    const std::vector<uint32_t> encodings = encodingsFor(client);
    std::vector<char> message(sz_rfbSetEncodingsMsg + encodings.size() * 4);
    rfbSetEncodingsMsg header{};
    header.type = rfbSetEncodings;
    header.nEncodings = qToBigEndian(uint16_t(encodings.size()));
    memcpy(message.data(), &header, sz_rfbSetEncodingsMsg);
    for (size_t i = 0; i < encodings.size(); ++i) {
        const uint32_t value = qToBigEndian(encodings[i]);
        memcpy(message.data() + sz_rfbSetEncodingsMsg + i * 4, &value, 4);
    }
    WriteToRFBServer(client, message.data(), unsigned(message.size()));
}

} // namespace

bool libvnc::isAnnouncedPixelEncoding(uint32_t encoding)
{
    return std::find(std::begin(PixelEncodings), std::end(PixelEncodings), encoding)
           != std::end(PixelEncodings);
}

void libvnc::holdBackLibraryEncodings(rfbClient *client)
{
    setLibrarySends(client, rfbSetEncodings, false);
    setLibrarySends(client, rfbFramebufferUpdateRequest, false);
}

void libvnc::keepViewerTable(rfbClient *client)
{
    static const rfbSupportedMessages table = viewerTable();
    rfbSupportedMessages &current = client->supportedMessages;
    keepBytes(current.client2server, table.client2server, sizeof(table.client2server));
    keepBytes(current.server2client, table.server2client, sizeof(table.server2client));
}

void libvnc::announceEncodingsWithoutExtendedDesktopSize(rfbClient *client)
{
    setLibrarySends(client, rfbSetEncodings, true);
    announceEncodings(client);
    ClientWriter::writeUpdateRequest(client, QRect(0, 0, client->width, client->height), false);
}

libvnc::SupportedMessagesGuard::SupportedMessagesGuard(rfbClient *client)
{
    t_handledClient = client;
}

libvnc::SupportedMessagesGuard::~SupportedMessagesGuard()
{
    keepViewerTable(t_handledClient);
    t_handledClient = nullptr;
}

void libvnc::SupportedMessagesGuard::watchLog(const char *format, va_list)
{
    if (!t_handledClient || std::strcmp(format, TableReadFormat) != 0)
        return;
    keepViewerTable(t_handledClient);
    endReading(t_handledClient);
}

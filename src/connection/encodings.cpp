#include "connection/encodings.h"

#include "connection/clientwriter.h"
#include "connection/flowprotocol.h"
#include "connection/supportedmessages.h"

#include <QtEndian>

#include <rfb/rfbclient.h>

#include <cstring>
#include <vector>

// The pixel encodings of the library's default list ("tight zrle ultra
// copyrect hextile zlib corre rre raw"), in its order.
static const uint32_t PixelEncodings[] = {
    rfbEncodingTight,    rfbEncodingZRLE,    rfbEncodingUltra, rfbEncodingUltraZip,
    rfbEncodingCopyRect, rfbEncodingHextile, rfbEncodingZlib,  rfbEncodingCoRRE,
    rfbEncodingRRE,      rfbEncodingRaw,
};

// The pseudo-encodings the library always adds, in its order, but three:
// - ExtendedDesktopSize (see encodings.h);
// - SupportedMessages: told the server's messages, the library would switch
//   its own update requests back on (see ClientWriter);
// - QEMU's extended key events, which the viewer never sends (it sends
//   keysyms). QEMU acknowledges the announcement with a rectangle of its
//   current size, before it tells of a size change that happened while the
//   viewer was connecting; the library checks that rectangle against the
//   old size like a picture and ends the connection ("Rect too large").
static const uint32_t FixedPseudoEncodings[] = {
    rfbEncodingKeyboardLedState,   rfbEncodingNewFBSize,      rfbEncodingLastRect,
    rfbEncodingSupportedEncodings, rfbEncodingServerIdentity, rfbEncodingXvp,
};

// What the library does not know but the viewer takes (see UpdateFlow).
static const uint32_t FlowPseudoEncodings[] = {
    flowprotocol::EncodingFence,
    flowprotocol::EncodingContinuousUpdates,
};

static std::vector<uint32_t> encodingsFor(const rfbClient *client)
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

void holdBackLibraryEncodings(rfbClient *client)
{
    setLibrarySends(client, rfbSetEncodings, false);
    ClientWriter::suppressLibraryUpdateRequests(client);
}

static void announceEncodings(rfbClient *client)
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

void announceEncodingsWithoutExtendedDesktopSize(rfbClient *client)
{
    setLibrarySends(client, rfbSetEncodings, true);
    announceEncodings(client);
    ClientWriter::writeUpdateRequest(client, QRect(0, 0, client->width, client->height), false);
}

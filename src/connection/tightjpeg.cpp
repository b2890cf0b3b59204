#include "connection/tightjpeg.h"

#include "connection/jpegdecoder.h"

#include <QRect>

#include <rfb/rfbclient.h>

#include <cstdlib>

// Its address is the key under which each client stores its JpegDecoder.
static int s_decoderTag;

static JpegDecoder *decoderOf(rfbClient *client)
{
    auto *decoder = static_cast<JpegDecoder *>(rfbClientGetClientData(client, &s_decoderTag));
    if (!decoder) {
        decoder = new JpegDecoder;
        rfbClientSetClientData(client, &s_decoderTag, decoder);
    }
    return decoder;
}

// The framebuffer holds the viewer's own pixel format (see VncThread): 32
// bits a pixel, little-endian, red in bits 16-23, as QImage::Format_RGB32.
static bool holdsRgb32(const rfbClient *client)
{
    const rfbPixelFormat &format = client->format;
    return client->frameBuffer && format.bitsPerPixel == 32 && !format.bigEndian
        && format.redShift == 16 && format.greenShift == 8 && format.blueShift == 0;
}

// Empty rectangles are refused too: the library lets them through on the
// framebuffer's right and bottom edges, and nothing is drawn for them.
static bool insideFrameBuffer(const rfbClient *client, const QRect &rect)
{
    return !rect.isEmpty() && QRect(0, 0, client->width, client->height).contains(rect);
}

static const char *decodeInto(rfbClient *client, const uint8_t *data, int length, const QRect &rect)
{
    if (!holdsRgb32(client))
        return "there is no framebuffer in the viewer's pixel format";
    if (!insideFrameBuffer(client, rect))
        return "the rectangle is empty or not inside the framebuffer";
    if (length <= 0)
        return "there is no data";
    const int pitch = client->width * 4;
    uint8_t *topLeft = client->frameBuffer + size_t(rect.y()) * pitch + size_t(rect.x()) * 4;
    JpegDecoder *decoder = decoderOf(client);
    if (!decoder->decode(data, size_t(length), topLeft, pitch, rect.size()))
        return decoder->lastError();
    return nullptr;
}

// GotJpeg: runs inside message handling on the connection thread. The data
// was malloc'ed by the library, which leaves it to the hook. A refused
// rectangle ends the connection (the library's message handling fails).
static rfbBool gotJpegCB(rfbClient *client, const uint8_t *data, int length, int x, int y, int w,
                         int h)
{
    const char *refusal = decodeInto(client, data, length, QRect(x, y, w, h));
    free(const_cast<uint8_t *>(data));
    if (refusal)
        rfbClientErr("Tight JPEG rectangle %dx%d at (%d, %d) refused: %s\n", w, h, x, y, refusal);
    return refusal ? FALSE : TRUE;
}

// Without the system's libjpeg-turbo every JPEG rectangle would end the
// connection; servers send none to a viewer that names no JPEG quality.
void installTightJpegDecoder(rfbClient *client)
{
    client->GotJpeg = gotJpegCB;
    if (!SystemTurboJpeg::get())
        client->appData.enableJPEG = FALSE;
}

void releaseTightJpegDecoder(rfbClient *client)
{
    delete static_cast<JpegDecoder *>(rfbClientGetClientData(client, &s_decoderTag));
    rfbClientSetClientData(client, &s_decoderTag, nullptr);
}

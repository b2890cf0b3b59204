#include "connection/clientcallbacks.h"

#include "connection/clientwriter.h"
#include "connection/libvnc/workarounds.h"
#include "connection/tightjpeg.h"
#include "connection/updateflow.h"
#include "viewer/vncwidget.h"

#include <QVariant>

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

// Its address is the key under which each client stores its widget.
static int s_tag;
// Its address is the key under which each client stores its FrameBufferRecord.
static int s_frameBufferTag;
// Its address is the key under which each client stores its ClientWriter.
static int s_writerTag;

static VncWidget *widgetOf(rfbClient *client)
{
    return static_cast<VncWidget *>(rfbClientGetClientData(client, &s_tag));
}

static ClientWriter *writerOf(rfbClient *client)
{
    return static_cast<ClientWriter *>(rfbClientGetClientData(client, &s_writerTag));
}

static FrameBufferRecord *recordOf(rfbClient *client)
{
    return static_cast<FrameBufferRecord *>(rfbClientGetClientData(client, &s_frameBufferTag));
}

// The largest width or height taken from a server. RFB sizes go up to
// 65535 x 65535, 17 GiB at 4 bytes a pixel, and Linux may grant such a block
// lazily; the widget, its window and their backing store would then follow the
// size and exhaust memory at the first paint (and X11 coordinates end at 32767).
// 16384 still covers a wall of 8K monitors.
static constexpr int MaxFrameBufferSide = 16384;

// The largest area taken: 64 Mi pixels, 256 MiB at 4 bytes a pixel. The
// viewer holds three pictures of the remote screen (the library's block, the
// widget's copy and the window's backing store), so this keeps what a server
// can make it hold under 1 GiB: 16384 x 16384 would be 3 GiB. No real desktop
// comes near it: four 4K monitors side by side (15360 x 2160) are half of it.
static constexpr qint64 MaxFrameBufferArea = qint64(1) << 26;

static bool sizeAcceptable(const rfbClient *client)
{
    return client->width <= MaxFrameBufferSide && client->height <= MaxFrameBufferSide
           && qint64(client->width) * client->height <= MaxFrameBufferArea;
}

// Replaces the block with one of width x height pixels. What the old one
// held is of no use (the whole new picture is asked for), so it goes first:
// two large blocks are never held, nor copied. An empty, refused or
// unaffordable size leaves frameBuffer null.
static void replaceFrameBuffer(rfbClient *client)
{
    const uint64_t bytes = uint64_t(uint32_t(client->width)) * uint32_t(client->height)
                           * (client->format.bitsPerPixel / 8);
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    if (bytes > 0 && sizeAcceptable(client))
        client->frameBuffer = static_cast<uint8_t *>(malloc(size_t(bytes)));
    if (FrameBufferRecord *record = recordOf(client))
        record->block = client->frameBuffer;
}

// Whether the server announced the size that is already in place (a server
// may say it again, for instance after the viewer's encodings changed).
static bool sizeUnchanged(rfbClient *client, QSize size)
{
    FrameBufferRecord *record = recordOf(client);
    const bool unchanged = record && client->frameBuffer && record->size == size;
    if (record)
        record->size = size;
    return unchanged;
}

// MallocFrameBuffer: runs during set-up and whenever the server announces a
// size, on the connection thread. A size over MaxFrameBufferSide or
// MaxFrameBufferArea is not passed on to the widget: its window must never
// try to take it. After set-up the whole new picture is asked for
// (UpdateFlow), as the library itself would. The size already in place
// changes nothing.
static rfbBool resizeCB(rfbClient *client)
{
    // Without a writer this is set-up: the library announces its encodings
    // and asks for the first picture next, which the viewer does itself.
    if (!writerOf(client))
        libvnc::holdBackLibraryEncodings(client);
    const QSize size(client->width, client->height);
    if (sizeUnchanged(client, size))
        return TRUE;
    const bool acceptable = sizeAcceptable(client);
    client->updateRect = {0, 0, size.width(), size.height()};
    replaceFrameBuffer(client);
    const bool allocated = client->frameBuffer != nullptr;
    if (VncWidget *widget = widgetOf(client)) {
        widget->setFrameSize(allocated ? size : QSize());
        if (acceptable)
            widget->followServerSize(size);
    }
    if (UpdateFlow *flow = UpdateFlow::of(client); flow && allocated)
        flow->sizeChanged();
    return allocated;
}

// GotFrameBufferUpdate: the rectangle has been decoded into the library's
// block; the widget takes a copy of just that area and repaints it.
static void updateCB(rfbClient *client, int x, int y, int w, int h)
{
    VncWidget *widget = widgetOf(client);
    if (widget && client->frameBuffer)
        widget->updateFrame(client->frameBuffer, QSize(client->width, client->height),
                            QRect(x, y, w, h));
    if (UpdateFlow *flow = UpdateFlow::of(client))
        flow->sendDueRequest();
}

// The cursor is drawn at the local pointer, so the server's reports are unused.
static rfbBool handleCursorPosCB(rfbClient *, int, int)
{
    return TRUE;
}

static char *passwordOf(VncWidget *widget)
{
    if (!widget)
        return strdup("");
    const QByteArray bytes = widget->property("__vncPassword").toString().toLocal8Bit();
    return strdup(bytes.constData());
}

// GetPassword: the library frees the returned string.
static char *passwordCB(rfbClient *client)
{
    return passwordOf(widgetOf(client));
}

// GetCredential: only user-and-password requests of VeNCrypt (Plain,
// TLSPlain) are answered; the library frees the record and its strings. A
// server that dictates MS-Logon (RFB 3.3 names the type itself) is refused
// here, before the library's key exchange trusts its numbers (W1 in
// libvnc/workarounds.h).
static rfbCredential *credentialCB(rfbClient *client, int credentialType)
{
    if (credentialType != rfbCredentialTypeUser || client->authScheme != rfbVeNCrypt)
        return nullptr;
    VncWidget *widget = widgetOf(client);
    auto *credential = static_cast<rfbCredential *>(calloc(1, sizeof(rfbCredential)));
    if (!credential)
        return nullptr;
    credential->userCredential.username = strdup("x2go");
    credential->userCredential.password = passwordOf(widget);
    return credential;
}

// A copy of the library's cursor buffers as ARGB32, the mask turned into
// alpha 0 or 255. The library reuses its buffers, so nothing may point into them.
static QImage cursorImageFrom(const rfbClient *client, int width, int height)
{
    const QImage source(client->rcSource, width, height, width * 4, QImage::Format_RGB32);
    QImage image = source.convertToFormat(QImage::Format_ARGB32).copy();
    if (!client->rcMask)
        return image;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const uint8_t *mask = client->rcMask + size_t(y) * width;
        for (int x = 0; x < width; ++x)
            line[x] = (line[x] & 0x00ffffffu) | (mask[x] ? 0xff000000u : 0u);
    }
    return image;
}

// A shape of no size: the server hides its cursor.
static void hideCursor(VncWidget *widget)
{
    widget->setCursorShape(QImage(), QPoint());
}

// GotCursorShape: runs inside message handling, on the connection thread.
// libvncclient 0.9.14 never calls it for a shape of no size (see
// watchForHiddenCursor); a library that does hides the cursor the same way.
// Once copied, the shape's mask is freed: a desktop that changes its cursor
// all day would otherwise leak with every change.
static void gotCursorShapeCB(rfbClient *client, int xhot, int yhot, int width, int height,
                             int bytesPerPixel)
{
    VncWidget *widget = widgetOf(client);
    if (widget && (width == 0 || height == 0))
        hideCursor(widget);
    else if (widget && width > 0 && height > 0 && bytesPerPixel == 4 && client->rcSource)
        widget->setCursorShape(cursorImageFrom(client, width, height), QPoint(xhot, yhot));
    libvnc::releaseCursorMask(client);
}

void watchForHiddenCursor(rfbClient *client)
{
    VncWidget *widget = widgetOf(client);
    if (widget && libvnc::nextUpdateHidesCursor(client))
        hideCursor(widget);
}

void installClientCallbacks(rfbClient *client, VncWidget *widget, FrameBufferRecord *frameBuffer)
{
    client->MallocFrameBuffer = resizeCB;
    client->GotFrameBufferUpdate = updateCB;
    client->HandleCursorPos = handleCursorPosCB;
    client->GetPassword = passwordCB;
    client->GetCredential = credentialCB;
    client->GotCursorShape = gotCursorShapeCB;
    installTightJpegDecoder(client);
    rfbClientSetClientData(client, &s_tag, widget);
    rfbClientSetClientData(client, &s_frameBufferTag, frameBuffer);
}

void attachClientWriter(rfbClient *client, ClientWriter *writer)
{
    rfbClientSetClientData(client, &s_writerTag, writer);
}

// The library hooks that adapt an rfbClient to its VncWidget. Every hook runs
// on the connection thread, inside the library.
#pragma once

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class ClientWriter;
class VncWidget;

#include <QSize>

#include <cstdint>

// The framebuffer block of one connection and the size it was made for. The
// library never frees the block, not even when set-up fails after it was
// allocated, so the hook keeps it here; the connection thread frees it once
// the client is gone (libvnc::releaseClient, releaseFailedSetUp).
struct FrameBufferRecord {
    uint8_t *block = nullptr;
    QSize size;
};

// Registers the framebuffer, credential, cursor and Tight JPEG hooks on the
// client and stores the widget under the client-data tag where every hook
// finds it, and the record the framebuffer hook keeps up to date.
void installClientCallbacks(rfbClient *client, VncWidget *widget, FrameBufferRecord *frameBuffer);

// Connection thread: set-up is over and the viewer's messages go out through
// this writer (null: none), not through the library.
void attachClientWriter(rfbClient *client, ClientWriter *writer);

// Connection thread, before the library handles the next server message:
// tells the widget when that message hides the server's cursor, which the
// library does not tell the cursor hook (see libvnc/workarounds.h, W11).
void watchForHiddenCursor(rfbClient *client);

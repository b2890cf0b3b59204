// The library hooks that adapt an rfbClient to its VncWidget. Every hook runs
// on the connection thread, inside the library.
#pragma once

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class ClientWriter;
class VncWidget;

#include <cstdint>

// Registers the framebuffer, credential and cursor hooks on the client and
// stores the widget under the client-data tag where every hook finds it.
// The library never frees the framebuffer block, not even when set-up fails
// after the block was allocated, so the hook also keeps the current block in
// *frameBufferOwner; the caller frees it once the client is gone.
void installClientCallbacks(rfbClient *client, VncWidget *widget, uint8_t **frameBufferOwner);

// Connection thread: from now on the hooks queue update requests on this
// writer (null: none) instead of letting the library send them.
void attachClientWriter(rfbClient *client, ClientWriter *writer);

// Frees the client record and what the library leaves behind with it: the
// framebuffer block and the cursor buffers. Call once the widget no longer
// sees the client.
void releaseClient(rfbClient *client, uint8_t *frameBuffer);

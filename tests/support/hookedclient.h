// A client record with the viewer's hooks, set up as the connection thread
// sets it up, that is never connected: tests call its hooks the way the
// library does.
#pragma once

#include "connection/clientcallbacks.h"
#include "connection/libvnc/workarounds.h"

#include <rfb/rfbclient.h>

class VncWidget;

struct HookedClient {
    explicit HookedClient(VncWidget *widget) : client(rfbGetClient(8, 3, 4))
    {
        installClientCallbacks(client, widget, &frameBuffer);
    }
    ~HookedClient() { libvnc::releaseClient(client, frameBuffer.block); }
    HookedClient(const HookedClient &) = delete;
    HookedClient &operator=(const HookedClient &) = delete;

    rfbClient *client;
    FrameBufferRecord frameBuffer;
};

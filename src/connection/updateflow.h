// When the viewer asks one connection's server for pictures, so that they
// flow at the link's pace, and its answers to the server's fences. Every
// message goes out through the connection's ClientWriter.
//
// - A server without continuous updates gets one incremental update request
//   as each FramebufferUpdate begins, before the viewer reads the rest of it:
//   a server with more changes sends them while the viewer is still
//   receiving, instead of waiting a round trip after each update. That is one
//   request per update, as many as when asking at the end of each: at most
//   one waits at the server at any time. An update that begins with a small
//   picture rectangle whose header has arrived with the update (a typed
//   character, a blinking caret) is asked for right after that rectangle
//   has gone to the widget: writing the request first would put the write's
//   time between the change and the screen, and the rectangle holds up
//   nothing.
// - A server that offers continuous updates (it announces them with
//   EndOfContinuousUpdates, having seen the viewer take them and fences) is
//   asked to send every change of the whole picture as it happens; the
//   viewer then asks for nothing more until the picture's size changes. A
//   server that ends them later goes back to update requests for good.
// - Every fence request is answered (see fenceRequested).
//
// libvncclient 0.9.14 knows neither EndOfContinuousUpdates nor ServerFence
// (an unknown message ends the connection after a read of 256 bytes); both
// reach the flow through the library's protocol-extension hook (W12 in
// libvnc/workarounds.h).
#pragma once

#include <QByteArray>
#include <QRect>

#include <cstdint>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class ClientWriter;

class UpdateFlow
{
public:
    // Registers the extension hook with the library, for the whole process.
    // Call on the GUI thread before any connection thread runs.
    static void install();

    // Connection thread, once set-up is over (the initial whole-picture
    // request has been sent). The flow serves the client's messages from now
    // until it is destroyed; client and writer must outlive it.
    UpdateFlow(rfbClient *client, ClientWriter *writer);
    ~UpdateFlow();

    UpdateFlow(const UpdateFlow &) = delete;
    UpdateFlow &operator=(const UpdateFlow &) = delete;

    // Connection thread, before each server message is handled: looks at the
    // message's type and, when an update begins, asks for the next one or
    // notes that its first rectangle will (see above).
    // False when the connection has failed.
    bool beforeMessage();
    // Connection thread: sends the request this update's first rectangle
    // was waiting for, if any. Called once the library has decoded a
    // rectangle and the widget has taken it, and after each message, so
    // that it goes out at the message's end at the latest.
    void sendDueRequest();
    // Connection thread, after each message: false when a message the flow
    // read itself could not be read whole.
    bool intact() const { return !m_failed; }

    // Connection thread: the server has announced a new size (the client
    // holds it already); asks for the whole new picture.
    void sizeChanged();

    // Connection thread, from the library's extension hook, with the type of
    // a message the library does not know: reads and handles the rest of it
    // if it is one of the flow's. False for any other type.
    bool handleMessage(uint8_t type);

    // The flow serving a client, or null.
    static UpdateFlow *of(rfbClient *client);

private:
    void continuousUpdatesEnded();
    void readFence();
    void fenceRequested(uint32_t flags, const QByteArray &payload);
    bool read(char *out, unsigned bytes);
    bool startsWithSmallPicture() const;
    void requestUpdate(bool incremental);
    QRect wholeScreen() const;

    rfbClient *const m_client;
    ClientWriter *const m_writer;
    // The server has announced continuous updates (EndOfContinuousUpdates).
    bool m_continuousOffered = false;
    // The viewer has asked for them, and the server has not ended them since.
    bool m_continuous = false;
    bool m_failed = false;
    // This update's request waits for its first rectangle (see above).
    bool m_requestDue = false;

    // 64x64 pixels: 16 KiB even in raw pixels.
    static constexpr qint64 SmallPictureArea = 64 * 64;
};

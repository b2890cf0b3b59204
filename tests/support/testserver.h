// A real RFB server for tests, benchmarks and the demo, built on libvncserver.
// It runs its own event loop on a background thread and listens on a loopback
// port; every method may be called from any thread.
//
// Pixels are lossless by default: the server ignores the JPEG quality level a
// client asks for (Tight without JPEG, ZRLE instead of ZYWRLE), so a viewer's
// picture can be compared pixel by pixel. setLossyEncodingsAllowed(true) turns
// that off.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TestServer
{
public:
    struct PointerEvent {
        int x;
        int y;
        int buttonMask;
        bool operator==(const PointerEvent &o) const { return x == o.x && y == o.y && buttonMask == o.buttonMask; }
    };
    struct KeyEvent {
        uint32_t keysym;
        bool down;
        bool operator==(const KeyEvent &o) const { return keysym == o.keysym && down == o.down; }
    };

    // A framebuffer of width x height, filled black. Not listening yet.
    TestServer(int width = 1024, int height = 768);
    ~TestServer(); // stops the server, drops all clients

    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Listen on 127.0.0.1. port 0 picks a free port. Returns false on failure.
    bool start(int port = 0);
    // Stop listening and drop every client; start(port()) may listen again on the same port.
    // Counters restart with each start(); recorded events are kept until clearEvents().
    void stop();
    bool isRunning() const;
    int port() const;

    // VNC password authentication; empty means no authentication (security type None).
    // Takes effect for clients that connect afterwards. VNC authentication only
    // uses the first 8 bytes of a password.
    void setPassword(const QByteArray &password);
    // The password bytes that the last rejected or accepted VNC-auth client used are
    // not observable in RFB; this reports how many authentications failed.
    int failedAuthentications() const;

    // Allow JPEG in Tight (and ZYWRLE) when a client asks for a quality level.
    // Whether a rectangle is sent as JPEG is then up to libvncserver. JPEG is
    // unreliable with a libvncclient viewer in the same process: both libraries
    // carry and export the same TurboJPEG wrapper functions.
    void setLossyEncodingsAllowed(bool allowed);

    // Framebuffer content. The image is converted and copied; pixels are
    // 0xRRGGBB. Marks the changed area as modified so clients get an update.
    // setImage copies the part that overlaps the framebuffer, from the top left
    // corner; it never resizes (call resize() first).
    void setImage(const QImage &image);
    void fill(QRgb colour);
    void fillRect(const QRect &rect, QRgb colour);
    // Copies only the rectangles of `changed` from image (same coordinates)
    // and marks them modified at once, so that they go out together in one
    // update as rectangles of their own (as a desktop's text changes do).
    void setImage(const QImage &image, const QRegion &changed);
    QImage image() const; // current framebuffer as QImage::Format_RGB32

    // How long the server waits after a change before it sends the update,
    // gathering more changes meanwhile: libvncserver's default of 5 ms unless
    // set. Takes effect at the next start().
    void setUpdateDelay(int milliseconds);

    // The id of the one screen that ExtendedDesktopSize rectangles name: 1
    // unless set (QEMU's server names 0).
    void setExtendedDesktopScreenId(uint32_t id);
    // Whether any client, when it asked for an update, had said it takes
    // ExtendedDesktopSize rectangles.
    bool extendedDesktopSizeTaken() const;

    // Change the framebuffer size (clients get a desktop-size change: an
    // ExtendedDesktopSize rectangle naming the screen id, or NewFBSize). The old
    // content is kept where it overlaps, the rest is black. Waits until the
    // updates being written to clients are done.
    void resize(int width, int height);
    QSize size() const;

    // A rich cursor: pixels from image (RGB of each pixel used), mask with one
    // byte per pixel in row order (non-zero = opaque; empty = fully opaque, as
    // an RFB cursor always carries a mask), hotspot. Sent to clients that asked
    // for the cursor pseudo-encodings; for any other client libvncserver paints
    // the cursor into the picture it sends, so pixel-exact tests either set no
    // cursor or use a viewer that takes cursor shapes. A null image removes the
    // cursor (clients get an empty shape). Without setCursor there is no cursor.
    void setCursor(const QImage &image, const std::vector<uint8_t> &mask, QPoint hotspot);

    // Clients.
    int clientCount() const;
    bool waitForClients(int count, int timeoutMs) const; // true once clientCount() == count
    // Closes every client's socket; returns at once, waitForClients(0, ...)
    // sees them gone. What a client sent that the server has not read yet is
    // lost with its socket (the kernel discards unread input): wait for the
    // events first (waitForKeyEvents, waitForPointerEvents) when they matter.
    void dropClients();
    int totalConnections() const;                       // clients accepted since start
    // While refusing, the server closes each new connection as soon as it is
    // accepted, before the RFB handshake is done, and counts it; connected
    // clients stay. A viewer's attempt fails as against a server that is
    // gone, and the attempts can be counted.
    void setRefusingClients(bool refusing);
    int refusedConnections() const;                     // since start
    // Sends every client a Bell message at once. Unlike an update it needs no
    // request from the client, and it changes nothing in a viewer.
    void ringBell();

    // Update requests from every client since start(): how many arrived, and
    // how many of them arrived while the same client's previous request was
    // still waiting for an update. libvncserver forgets a request as it begins
    // the update that answers it (not for a size change alone).
    int updateRequests() const;
    int updateRequestsWhileOneWaited() const;
    // True once a client has a request waiting (at once if one has).
    bool waitForWaitingUpdateRequest(int timeoutMs) const;

    // What the viewer sent, in arrival order.
    std::vector<PointerEvent> pointerEvents() const;
    // What the server read of input events and update requests, in the order
    // it read them: 'p' a pointer event, 'k' a key event, 'u' an update
    // request. Cleared with the events.
    std::string messageKinds() const;
    // Framebuffer updates sent to any client since start().
    int updatesSent() const;
    bool waitForUpdatesSent(int count, int timeoutMs) const;
    std::vector<KeyEvent> keyEvents() const;
    void clearEvents();
    bool waitForPointerEvents(size_t count, int timeoutMs) const;
    bool waitForKeyEvents(size_t count, int timeoutMs) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

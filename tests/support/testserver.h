// A real RFB server for tests, benchmarks and the demo, built on libvncserver.
// It runs its own event loop on a background thread and listens on a loopback
// port; every method may be called from any thread.
#pragma once

#include <QImage>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <memory>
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
    void stop();
    bool isRunning() const;
    int port() const;

    // VNC password authentication; empty means no authentication (security type None).
    // Takes effect for clients that connect afterwards.
    void setPassword(const QByteArray &password);
    // The password bytes that the last rejected or accepted VNC-auth client used are
    // not observable in RFB; this reports how many authentications failed.
    int failedAuthentications() const;

    // Framebuffer content. The image is converted and copied; pixels are
    // 0xRRGGBB. Marks the changed area as modified so clients get an update.
    void setImage(const QImage &image);
    void fill(QRgb colour);
    void fillRect(const QRect &rect, QRgb colour);
    QImage image() const; // current framebuffer as QImage::Format_RGB32

    // Change the framebuffer size (clients get a desktop-size change).
    void resize(int width, int height);
    QSize size() const;

    // A rich cursor: pixels from image (RGB of each pixel used), mask bytes in
    // row order (empty mask = no mask sent), hotspot. Sent to clients that
    // asked for the cursor pseudo-encodings.
    void setCursor(const QImage &image, const std::vector<uint8_t> &mask, QPoint hotspot);

    // Clients.
    int clientCount() const;
    bool waitForClients(int count, int timeoutMs) const; // true once clientCount() == count
    void dropClients();                                 // close every client's socket
    int totalConnections() const;                       // clients accepted since start

    // What the viewer sent, in arrival order.
    std::vector<PointerEvent> pointerEvents() const;
    std::vector<KeyEvent> keyEvents() const;
    void clearEvents();
    bool waitForPointerEvents(size_t count, int timeoutMs) const;
    bool waitForKeyEvents(size_t count, int timeoutMs) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

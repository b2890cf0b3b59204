// A client connection of the tests' own to an X server: open for as long as
// the object lives, with the requests every X helper of the tests and the
// benchmarks shares (atoms, properties, window geometry and pictures, the
// top-level windows, a round trip, a checked request). The helpers with a job
// of their own (XDisplay, XInputRecorder, the benchmarks' XScreen and
// XCanvas) are built on it. Use it from the thread that created it.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

class XConnection
{
public:
    // display: e.g. ":3"; empty for the one in DISPLAY.
    explicit XConnection(const QString &display = QString());
    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    // False once the connection failed or broke; every request then does
    // nothing and every query answers empty.
    bool isValid() const;
    xcb_connection_t *connection() const { return m_connection; }
    // The first screen, or null when the connection failed.
    const xcb_screen_t *screen() const { return m_screen; }
    uint32_t root() const { return m_screen ? m_screen->root : 0; }
    // The root window's size now (it changes with RandR).
    QSize screenSize() const;

    // Every request sent so far has been carried out.
    void roundTrip() const;
    void flush() const;
    // Waits for a request sent with an xcb_*_checked() call: false when the
    // X server refused it or the connection broke.
    bool succeeded(xcb_void_cookie_t request) const;

    // Asks the X server once per name and connection.
    uint32_t atom(const char *name) const;
    // A window's property, or nothing when it is not set.
    std::optional<QByteArray> property(uint32_t window, const char *name) const;
    // The window's place in its parent and its size; empty once it is gone.
    QRect geometry(uint32_t window) const;
    bool isViewable(uint32_t window) const;
    // The viewable children of the root: the top-level windows, as there is
    // no window manager that reparents them.
    std::vector<uint32_t> viewableTopLevels() const;
    // An area of a window or pixmap in 32-bit pixels (depth 24 or 32) as
    // QImage::Format_RGB32, or a null image.
    QImage image(uint32_t drawable, const QRect &area) const;
    // Moves a window; with no window manager in between, it is where it was
    // asked to be when this returns.
    void moveWindow(uint32_t window, QPoint position) const;
    // Moves the pointer to this position of the window, as a move of the
    // mouse does; returns once the request is on its way.
    void warpPointer(uint32_t window, QPoint position) const;
    // Asks a top-level window of another client to close, as a window manager
    // does when its close button is clicked (WM_DELETE_WINDOW), and returns
    // once the request is on its way.
    void askToClose(uint32_t window) const;

private:
    xcb_connection_t *const m_connection;
    const xcb_screen_t *m_screen = nullptr;
    mutable QHash<QByteArray, uint32_t> m_atoms;
};

// Closes a top-level window on the display named by DISPLAY the way a window
// manager does (xdotool 3.20160805's windowclose destroys the window instead,
// which a Qt program does not take as a close). False when the display
// cannot be reached.
bool askWindowToClose(uint32_t window);

// A client connection to an X server on another display than the test's own
// (a remote desktop's X server, or the local one the viewer runs on): its
// root picture and size, the cursor it shows (XFixes), the pointer, and the
// root window's background. Use it from the thread that created it.
#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>

struct xcb_connection_t;

struct XCursor {
    QImage image; // QImage::Format_ARGB32_Premultiplied, as X keeps it
    QPoint hotspot;
};

class XDisplay
{
public:
    // display: e.g. ":3"; empty for the one in DISPLAY.
    explicit XDisplay(const QString &display = QString());
    ~XDisplay();
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;

    bool isValid() const;
    // The root window's size now (it changes with RandR).
    QSize screenSize() const;
    // The root window's picture: the screen without the cursor.
    QImage picture() const;
    // What the screen shows where this top-level window is, without the
    // cursor; a null image when the window is gone.
    QImage windowPicture(uint32_t window) const;
    // Where a window's top left corner is on the screen; (-1, -1) when the
    // window is gone.
    QPoint windowOrigin(uint32_t window) const;
    // The cursor the server shows now, or a null image.
    XCursor cursor() const;
    // The pointer's position on the root window.
    QPoint pointer() const;
    // Moves the pointer to this position on the root window.
    bool warpPointer(QPoint position) const;
    // Tiles the root window's background with the picture and repaints it.
    // The background stays after this connection has closed.
    bool setBackground(const QImage &picture) const;
    // Sets the root window's cursor to a glyph of X's core cursor font (e.g.
    // 60, "hand2"), black on white: the same two-colour shape on every X
    // server, unlike a themed cursor.
    bool setRootCursor(int glyph) const;
    // The X server's vendor and release number.
    QString serverName() const;

    xcb_connection_t *connection() const { return m_connection; }
    uint32_t root() const;

private:
    xcb_connection_t *m_connection;
};

// Pixels of an image that are fully opaque.
int opaquePixels(const QImage &image);

// The first pixel where `shown` differs from the desktop with the cursor drawn
// at pointer minus hotspot (no cursor when cursor.image is null); empty when
// all agree. The RFB cursor has no partial transparency, so pixels of a themed
// cursor's soft edge may go either way.
QString cursorMismatch(const QImage &shown, const QImage &desktop, const XCursor &cursor,
                       QPoint pointer);

// What the tests read of an X server and set on it (a remote desktop's X
// server, or the local one the viewer runs on), on a connection of their
// own: its root picture and size, top-level windows found by title, the
// cursor it shows (XFixes), the pointer, and the root window's background
// and properties. Use it from the thread that created it.
#pragma once

#include "xconnection.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>

struct XCursor {
    QImage image; // QImage::Format_ARGB32_Premultiplied, as X keeps it
    QPoint hotspot;
};

// Glyphs of X's core cursor font: "left_ptr" and "hand2".
namespace CursorGlyph {
constexpr int Arrow = 68;
constexpr int Hand = 60;
} // namespace CursorGlyph

class XDisplay : public XConnection
{
public:
    // display: e.g. ":3"; empty for the one in DISPLAY.
    explicit XDisplay(const QString &display = QString()) : XConnection(display) {}

    // The root window's picture: the screen without the cursor.
    QImage picture() const;
    // What the screen shows where this top-level window is, without the
    // cursor; a null image when the window is gone.
    QImage windowPicture(uint32_t window) const;
    // Where a window's top left corner is on the screen; (-1, -1) when the
    // window is gone.
    QPoint windowOrigin(uint32_t window) const;
    // The viewable top-level window whose _NET_WM_NAME is exactly title, or 0.
    uint32_t findWindow(const QString &title) const;
    // The window that has the keyboard focus.
    uint32_t inputFocus() const;
    // The window's own pixels as QImage::Format_RGB32, or a null image (the
    // window is gone, or not in 32-bit pixels).
    QImage windowContents(uint32_t window) const;
    // A property of the root window, or nothing when it is not set.
    std::optional<QByteArray> rootProperty(const char *name) const { return property(root(), name); }
    // Sets (as a STRING) or, with nothing, deletes a property of the root
    // window; done when this returns.
    void setRootProperty(const char *name, const std::optional<QByteArray> &value) const;
    // The cursor the server shows now, or a null image.
    XCursor cursor() const;
    // The pointer's position on the root window.
    QPoint pointer() const;
    // Moves the pointer to this position on the root window; done when this
    // returns.
    bool warpPointer(QPoint position) const;
    // Tiles the root window's background with the picture and repaints it.
    // The background stays after this connection has closed.
    bool setBackground(const QImage &picture) const { return setWindowBackground(root(), picture); }
    bool setWindowBackground(uint32_t window, const QImage &picture) const;
    // Sets the root window's cursor to a glyph of X's core cursor font (see
    // CursorGlyph), black on white: the same two-colour shape on every X
    // server, unlike a themed cursor.
    bool setRootCursor(int glyph) const { return setWindowCursor(root(), glyph); }
    bool setWindowCursor(uint32_t window, int glyph) const;
    // Hides the cursor while the pointer is over the window, or shows it
    // again (XFixes): as an application does while the user types. It stays
    // hidden only as long as this connection lasts.
    bool setCursorHidden(uint32_t window, bool hidden) const;
    // The X server's vendor and release number.
    QString serverName() const;
};

// Pixels of an image that are fully opaque.
int opaquePixels(const QImage &image);

// The first pixel where `shown` differs from the desktop with the cursor drawn
// at pointer minus hotspot (no cursor when cursor.image is null); empty when
// all agree. The RFB cursor has no partial transparency, so pixels of a themed
// cursor's soft edge may go either way.
QString cursorMismatch(const QImage &shown, const QImage &desktop, const XCursor &cursor,
                       QPoint pointer);

/*
 * Reads and changes an X server over XCB, using the connection, root window and helpers of
 * XConnection. Each request that needs a reply waits for it at once, and every reply is freed with
 * free(); a missing reply gives a fallback value such as (-1, -1), 0 or a null image rather than
 * an error. Checked requests are passed to succeeded(), whose result is the bool the caller gets.
 * Two free functions compare images: one counts opaque pixels, the other finds where a shown
 * picture differs from the desktop with a cursor drawn on it.
 */
#include "xdisplay.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>

QImage XDisplay::picture() const
{
    // The whole screen from (0, 0) at its current size, read from the root window.
    return image(root(), QRect(QPoint(0, 0), screenSize()));
}

QPoint XDisplay::windowOrigin(uint32_t window) const
{
    xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
        connection(), xcb_translate_coordinates(connection(), window, root(), 0, 0), nullptr);
    // dst_x and dst_y are the root coordinates of the window's (0, 0); without a reply the window
    // is taken as gone, and free() on a null reply does nothing.
    const QPoint origin = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint(-1, -1);
    free(reply);
    return origin;
}

QImage XDisplay::windowPicture(uint32_t window) const
{
    const QRect area = geometry(window);
    // Read from the root at the window's place rather than from the window itself, so whatever
    // lies over it shows too; an empty geometry gives a null image.
    return area.isEmpty() ? QImage() : image(root(), QRect(windowOrigin(window), area.size()));
}

uint32_t XDisplay::findWindow(const QString &title) const
{
    // The first match wins, compared byte for byte with the title's UTF-8.
    for (const uint32_t window : viewableTopLevels()) {
        if (property(window, "_NET_WM_NAME") == title.toUtf8())
            return window;
    }
    return 0;
}

QImage XDisplay::windowContents(uint32_t window) const
{
    // Read from the window's own drawable, so windows on top of it do not show.
    return image(window, QRect(QPoint(0, 0), geometry(window).size()));
}

uint32_t XDisplay::inputFocus() const
{
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(connection(), xcb_get_input_focus(connection()), nullptr);
    // 0 when the server gave no reply.
    const uint32_t window = reply ? reply->focus : 0;
    free(reply);
    return window;
}

void XDisplay::setRootProperty(const char *name, const std::optional<QByteArray> &value) const
{
    // Written as 8-bit STRING data, its length counted in bytes, replacing any earlier value.
    if (value)
        xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, root(), atom(name),
                            XCB_ATOM_STRING, 8, uint32_t(value->size()), value->constData());
    else
        xcb_delete_property(connection(), root(), atom(name));
    roundTrip();
}

// XFixes answers only clients that have told it their version.
static void greetXFixes(xcb_connection_t *connection)
{
    free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0),
                                        nullptr));
}

XCursor XDisplay::cursor() const
{
    greetXFixes(connection());
    xcb_xfixes_get_cursor_image_reply_t *reply = xcb_xfixes_get_cursor_image_reply(
        connection(), xcb_xfixes_get_cursor_image(connection()), nullptr);
    if (!reply)
        return {};
    // The QImage only views the reply's buffer, 4 bytes per pixel and width * 4 per line; copy()
    // takes the pixels before free() releases that buffer.
    const QImage view(
        reinterpret_cast<const uchar *>(xcb_xfixes_get_cursor_image_cursor_image(reply)),
        reply->width, reply->height, reply->width * 4, QImage::Format_ARGB32_Premultiplied);
    XCursor cursor{view.copy(), QPoint(reply->xhot, reply->yhot)};
    free(reply);
    return cursor;
}

QPoint XDisplay::pointer() const
{
    xcb_query_pointer_reply_t *reply =
        xcb_query_pointer_reply(connection(), xcb_query_pointer(connection(), root()), nullptr);
    if (!reply)
        return QPoint(-1, -1);
    // root_x and root_y are relative to the root window wherever the pointer is.
    const QPoint position(reply->root_x, reply->root_y);
    free(reply);
    return position;
}

bool XDisplay::warpPointer(QPoint position) const
{
    // With XCB_NONE as source the pointer moves wherever it is, to absolute root coordinates
    // truncated to 16 bits.
    return succeeded(xcb_warp_pointer_checked(connection(), XCB_NONE, root(), 0, 0, 0, 0,
                                              int16_t(position.x()), int16_t(position.y())));
}

// The picture goes up in bands of rows that each fit into one request.
static void putPicture(xcb_connection_t *connection, xcb_pixmap_t pixmap, const QImage &picture)
{
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, pixmap, 0, nullptr);
    // The maximum request length is counted in 4-byte units, and 64 bytes are left for the
    // request's own fields. If it reports 65535, that is 262076 bytes; an 800-pixel RGB32 line has
    // 3200, so bands of 81 rows, and 600 rows go up in 8 requests, the last of 33 rows.
    const uint32_t requestBytes = xcb_get_maximum_request_length(connection) * 4 - 64;
    // qMax keeps at least one row per request even when a single line exceeds the limit.
    const int bandRows = qMax(1, int(requestBytes / uint32_t(picture.bytesPerLine())));
    for (int y = 0; y < picture.height(); y += bandRows) {
        const int rows = qMin(bandRows, picture.height() - y);
        // Each band lands at its own row offset y in the depth-24 pixmap, taken from the picture's
        // scan line y.
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc,
                      uint16_t(picture.width()), uint16_t(rows), 0, int16_t(y), 0, 24,
                      uint32_t(picture.bytesPerLine() * rows), picture.constScanLine(y));
    }
    xcb_free_gc(connection, gc);
}

bool XDisplay::setWindowBackground(uint32_t window, const QImage &picture) const
{
    // RGB32 gives 32 bits per pixel whatever the input format, matching the Z-pixmap data sent at
    // depth 24.
    const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
    const xcb_pixmap_t pixmap = xcb_generate_id(connection());
    xcb_create_pixmap(connection(), 24, pixmap, window, uint16_t(pixels.width()),
                      uint16_t(pixels.height()));
    putPicture(connection(), pixmap, pixels);
    const uint32_t background = pixmap;
    xcb_change_window_attributes(connection(), window, XCB_CW_BACK_PIXMAP, &background);
    // The window keeps its own reference to the pixmap.
    xcb_free_pixmap(connection(), pixmap);
    // Zero width and height clear the whole window, repainting it with the new background.
    return succeeded(xcb_clear_area_checked(connection(), 0, window, 0, 0, 0, 0));
}

bool XDisplay::setWindowCursor(uint32_t window, int glyph) const
{
    const xcb_font_t font = xcb_generate_id(connection());
    // The core cursor font, named by its 6-byte name.
    xcb_open_font(connection(), font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(connection());
    // The mask is the next glyph of the font.
    xcb_create_glyph_cursor(connection(), cursor, font, font, uint16_t(glyph),
                            uint16_t(glyph + 1), 0, 0, 0, 0xffff, 0xffff, 0xffff);
    const uint32_t value = cursor;
    xcb_change_window_attributes(connection(), window, XCB_CW_CURSOR, &value);
    // The window keeps its own reference to the cursor.
    xcb_free_cursor(connection(), cursor);
    // The font is closed once the cursor exists; this checked request gives the result.
    return succeeded(xcb_close_font_checked(connection(), font));
}

bool XDisplay::setCursorHidden(uint32_t window, bool hidden) const
{
    greetXFixes(connection());
    return succeeded(hidden ? xcb_xfixes_hide_cursor_checked(connection(), window)
                            : xcb_xfixes_show_cursor_checked(connection(), window));
}

QString XDisplay::serverName() const
{
    if (!isValid())
        return QString();
    const xcb_setup_t *setup = xcb_get_setup(connection());
    // The vendor string is not NUL-terminated, so its length comes from the setup.
    const QString vendor = QString::fromLatin1(xcb_setup_vendor(setup),
                                               xcb_setup_vendor_length(setup));
    return QStringLiteral("%1 %2").arg(vendor).arg(setup->release_number);
}

int opaquePixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) == 255;
    return count;
}

static QString describePixel(QPoint at, QRgb shown, QRgb expected)
{
    // Colours as eight zero-padded hex digits, alpha first.
    return QStringLiteral("(%1, %2) shows %3, expected %4")
        .arg(at.x())
        .arg(at.y())
        .arg(shown, 8, 16, QLatin1Char('0'))
        .arg(expected, 8, 16, QLatin1Char('0'));
}

QString cursorMismatch(const QImage &shown, const QImage &desktop, const XCursor &cursor,
                       QPoint pointer)
{
    // Different sizes are reported before any pixel is compared.
    if (shown.size() != desktop.size())
        return QStringLiteral("the window is %1x%2, the desktop %3x%4")
            .arg(shown.width())
            .arg(shown.height())
            .arg(desktop.width())
            .arg(desktop.height());
    // Where the cursor image lies: pointer (100, 50) with hotspot (4, 2) and a 16x16 image covers
    // (96, 48) to (111, 63). A null image has an empty size, so no pixel falls inside.
    const QRect drawn(pointer - cursor.hotspot, cursor.image.size());
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            // Alpha is forced to 255 on both sides, so only colour is compared.
            QRgb expected = desktop.pixel(x, y) | 0xff000000;
            if (drawn.contains(x, y)) {
                const QRgb pixel = cursor.image.pixel(QPoint(x, y) - drawn.topLeft());
                // An opaque cursor pixel replaces the desktop's, a fully transparent one leaves
                // it, and partly transparent pixels are not checked at all.
                if (qAlpha(pixel) == 255)
                    expected = pixel;
                else if (qAlpha(pixel) != 0)
                    continue;
            }
            const QRgb pixel = shown.pixel(x, y) | 0xff000000;
            if (pixel != expected)
                return describePixel(QPoint(x, y), pixel, expected);
        }
    }
    // Empty when every pixel agrees.
    return QString();
}

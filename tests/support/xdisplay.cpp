#include "xdisplay.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <vector>

XDisplay::XDisplay(const QString &display)
    : m_connection(xcb_connect(display.isEmpty() ? nullptr : display.toLatin1().constData(),
                               nullptr))
{
}

XDisplay::~XDisplay()
{
    xcb_disconnect(m_connection);
}

bool XDisplay::isValid() const
{
    return !xcb_connection_has_error(m_connection);
}

uint32_t XDisplay::root() const
{
    return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
}

QSize XDisplay::screenSize() const
{
    xcb_get_geometry_reply_t *reply =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, root()), nullptr);
    if (!reply)
        return QSize();
    const QSize size(reply->width, reply->height);
    free(reply);
    return size;
}

// Depth 24 in 32-bit pixels, red in bits 16-23: QImage::Format_RGB32.
static QImage drawableArea(xcb_connection_t *connection, xcb_drawable_t drawable,
                           const QRect &area)
{
    if (area.isEmpty())
        return QImage();
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(area.x()),
                      int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), ~0u),
        nullptr);
    if (!reply)
        return QImage();
    QImage picture;
    if (xcb_get_image_data_length(reply) == area.width() * area.height() * 4) {
        const QImage view(xcb_get_image_data(reply), area.width(), area.height(),
                          area.width() * 4, QImage::Format_RGB32);
        picture = view.copy();
    }
    free(reply);
    return picture;
}

QImage XDisplay::picture() const
{
    return drawableArea(m_connection, root(), QRect(QPoint(0, 0), screenSize()));
}

QPoint XDisplay::windowOrigin(uint32_t window) const
{
    xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, root(), 0, 0), nullptr);
    const QPoint origin = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint(-1, -1);
    free(reply);
    return origin;
}

QImage XDisplay::windowPicture(uint32_t window) const
{
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    QRect area;
    if (geometry)
        area = QRect(windowOrigin(window), QSize(geometry->width, geometry->height));
    free(geometry);
    return drawableArea(m_connection, root(), area);
}

uint32_t XDisplay::findWindow(const QString &title) const
{
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root()), nullptr);
    if (!tree)
        return 0;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    const std::vector<xcb_window_t> windows(children,
                                            children + xcb_query_tree_children_length(tree));
    free(tree);
    for (const xcb_window_t window : windows) {
        if (isViewable(window) && property(window, "_NET_WM_NAME") == title.toUtf8())
            return window;
    }
    return 0;
}

QRect XDisplay::windowGeometry(uint32_t window) const
{
    xcb_get_geometry_reply_t *reply =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (!reply)
        return QRect();
    const QRect rect(reply->x, reply->y, reply->width, reply->height);
    free(reply);
    return rect;
}

QImage XDisplay::windowContents(uint32_t window) const
{
    return drawableArea(m_connection, window, QRect(QPoint(0, 0), windowGeometry(window).size()));
}

uint32_t XDisplay::inputFocus() const
{
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    const uint32_t window = reply ? reply->focus : 0;
    free(reply);
    return window;
}

void XDisplay::moveWindow(uint32_t window, QPoint position) const
{
    const uint32_t values[] = {uint32_t(position.x()), uint32_t(position.y())};
    xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    roundTrip();
}

std::optional<QByteArray> XDisplay::rootProperty(const char *name) const
{
    return property(root(), name);
}

void XDisplay::setRootProperty(const char *name, const std::optional<QByteArray> &value) const
{
    if (value)
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, root(), atom(name),
                            XCB_ATOM_STRING, 8, uint32_t(value->size()), value->constData());
    else
        xcb_delete_property(m_connection, root(), atom(name));
    roundTrip();
}

void XDisplay::roundTrip() const
{
    free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

uint32_t XDisplay::atom(const char *name) const
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

std::optional<QByteArray> XDisplay::property(uint32_t window, const char *name) const
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0,
                         1 << 20),
        nullptr);
    std::optional<QByteArray> value;
    if (reply && reply->type != XCB_ATOM_NONE)
        value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    free(reply);
    return value;
}

bool XDisplay::isViewable(uint32_t window) const
{
    xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return viewable;
}

// XFixes answers only clients that have told it their version.
static void greetXFixes(xcb_connection_t *connection)
{
    free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0),
                                        nullptr));
}

XCursor XDisplay::cursor() const
{
    greetXFixes(m_connection);
    xcb_xfixes_get_cursor_image_reply_t *reply = xcb_xfixes_get_cursor_image_reply(
        m_connection, xcb_xfixes_get_cursor_image(m_connection), nullptr);
    if (!reply)
        return {};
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
        xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, root()), nullptr);
    if (!reply)
        return QPoint(-1, -1);
    const QPoint position(reply->root_x, reply->root_y);
    free(reply);
    return position;
}

bool XDisplay::warpPointer(QPoint position) const
{
    xcb_generic_error_t *error = xcb_request_check(
        m_connection, xcb_warp_pointer_checked(m_connection, XCB_NONE, root(), 0, 0, 0, 0,
                                               int16_t(position.x()), int16_t(position.y())));
    free(error);
    return !error && isValid();
}

// The picture goes up in bands of rows that each fit into one request.
static void putPicture(xcb_connection_t *connection, xcb_pixmap_t pixmap, const QImage &picture)
{
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, pixmap, 0, nullptr);
    const uint32_t requestBytes = xcb_get_maximum_request_length(connection) * 4 - 64;
    const int bandRows = qMax(1, int(requestBytes / uint32_t(picture.bytesPerLine())));
    for (int y = 0; y < picture.height(); y += bandRows) {
        const int rows = qMin(bandRows, picture.height() - y);
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc,
                      uint16_t(picture.width()), uint16_t(rows), 0, int16_t(y), 0, 24,
                      uint32_t(picture.bytesPerLine() * rows), picture.constScanLine(y));
    }
    xcb_free_gc(connection, gc);
}

bool XDisplay::setWindowBackground(uint32_t window, const QImage &picture) const
{
    const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
    const xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
    xcb_create_pixmap(m_connection, 24, pixmap, window, uint16_t(pixels.width()),
                      uint16_t(pixels.height()));
    putPicture(m_connection, pixmap, pixels);
    const uint32_t background = pixmap;
    xcb_change_window_attributes(m_connection, window, XCB_CW_BACK_PIXMAP, &background);
    // The window keeps its own reference to the pixmap.
    xcb_free_pixmap(m_connection, pixmap);
    xcb_generic_error_t *error = xcb_request_check(
        m_connection, xcb_clear_area_checked(m_connection, 0, window, 0, 0, 0, 0));
    free(error);
    return !error && isValid();
}

bool XDisplay::setWindowCursor(uint32_t window, int glyph) const
{
    const xcb_font_t font = xcb_generate_id(m_connection);
    xcb_open_font(m_connection, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(m_connection);
    // The mask is the next glyph of the font.
    xcb_create_glyph_cursor(m_connection, cursor, font, font, uint16_t(glyph),
                            uint16_t(glyph + 1), 0, 0, 0, 0xffff, 0xffff, 0xffff);
    const uint32_t value = cursor;
    xcb_change_window_attributes(m_connection, window, XCB_CW_CURSOR, &value);
    // The window keeps its own reference to the cursor.
    xcb_free_cursor(m_connection, cursor);
    xcb_generic_error_t *error =
        xcb_request_check(m_connection, xcb_close_font_checked(m_connection, font));
    free(error);
    return !error && isValid();
}

bool XDisplay::setCursorHidden(uint32_t window, bool hidden) const
{
    greetXFixes(m_connection);
    const xcb_void_cookie_t done = hidden
                                       ? xcb_xfixes_hide_cursor_checked(m_connection, window)
                                       : xcb_xfixes_show_cursor_checked(m_connection, window);
    xcb_generic_error_t *error = xcb_request_check(m_connection, done);
    free(error);
    return !error && isValid();
}

QString XDisplay::serverName() const
{
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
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
    return QStringLiteral("(%1, %2) shows %3, expected %4")
        .arg(at.x())
        .arg(at.y())
        .arg(shown, 8, 16, QLatin1Char('0'))
        .arg(expected, 8, 16, QLatin1Char('0'));
}

QString cursorMismatch(const QImage &shown, const QImage &desktop, const XCursor &cursor,
                       QPoint pointer)
{
    if (shown.size() != desktop.size())
        return QStringLiteral("the window is %1x%2, the desktop %3x%4")
            .arg(shown.width())
            .arg(shown.height())
            .arg(desktop.width())
            .arg(desktop.height());
    const QRect drawn(pointer - cursor.hotspot, cursor.image.size());
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            QRgb expected = desktop.pixel(x, y) | 0xff000000;
            if (drawn.contains(x, y)) {
                const QRgb pixel = cursor.image.pixel(QPoint(x, y) - drawn.topLeft());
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
    return QString();
}

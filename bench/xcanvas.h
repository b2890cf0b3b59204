// Drawing on an X display's root window, as a program on a remote desktop
// would: filled rectangles, pictures, copies of an area (which a VNC server
// that follows copies sends as CopyRect). For a 24-bit TrueColor screen,
// such as TigerVNC's Xvnc at depth 24. Use it from one thread at a time.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

class XCanvas
{
public:
    explicit XCanvas(const QString &display)
        : m_connection(xcb_connect(display.toLocal8Bit().constData(), nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_gc = xcb_generate_id(m_connection);
        const uint32_t values[] = {0};
        xcb_create_gc(m_connection, m_gc, m_screen->root, XCB_GC_GRAPHICS_EXPOSURES, values);
    }
    ~XCanvas() { xcb_disconnect(m_connection); }

    XCanvas(const XCanvas &) = delete;
    XCanvas &operator=(const XCanvas &) = delete;

    bool isOpen() const { return m_screen != nullptr; }

    void fill(const QRect &rect, QRgb colour) { fill(std::vector<QRect>{rect}, colour); }

    void fill(const std::vector<QRect> &rects, QRgb colour)
    {
        const uint32_t pixel[] = {colour & 0xffffffu};
        xcb_change_gc(m_connection, m_gc, XCB_GC_FOREGROUND, pixel);
        std::vector<xcb_rectangle_t> boxes;
        for (const QRect &r : rects)
            boxes.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                             uint16_t(r.height())});
        xcb_poly_fill_rectangle(m_connection, m_screen->root, m_gc, uint32_t(boxes.size()),
                                boxes.data());
        xcb_flush(m_connection);
    }

    // A picture of 32-bit pixels, blue first (QImage::Format_RGB32).
    void put(const QImage &picture, QPoint at)
    {
        const QImage image = picture.convertToFormat(QImage::Format_RGB32);
        xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_screen->root, m_gc,
                      uint16_t(image.width()), uint16_t(image.height()), int16_t(at.x()),
                      int16_t(at.y()), 0, 24, uint32_t(image.sizeInBytes()), image.constBits());
        xcb_flush(m_connection);
    }

    void copy(const QRect &from, QPoint to)
    {
        xcb_copy_area(m_connection, m_screen->root, m_screen->root, m_gc, int16_t(from.x()),
                      int16_t(from.y()), int16_t(to.x()), int16_t(to.y()),
                      uint16_t(from.width()), uint16_t(from.height()));
        xcb_flush(m_connection);
    }

    void warpPointer(QPoint to)
    {
        xcb_warp_pointer(m_connection, XCB_NONE, m_screen->root, 0, 0, 0, 0, int16_t(to.x()),
                         int16_t(to.y()));
        sync();
    }

    // A round trip: everything asked for so far has been drawn.
    void sync()
    {
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection),
                                       nullptr));
    }

private:
    xcb_connection_t *const m_connection;
    xcb_screen_t *m_screen = nullptr;
    xcb_gcontext_t m_gc = 0;
};

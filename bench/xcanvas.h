// Drawing on an X display's root window, as a program on a remote desktop
// would: filled rectangles, pictures, copies of an area (which a VNC server
// that follows copies sends as CopyRect). For a 24-bit TrueColor screen,
// such as TigerVNC's Xvnc at depth 24. Use it from one thread at a time.
#pragma once

#include "xconnection.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <vector>

class XCanvas
{
public:
    explicit XCanvas(const QString &display) : m_x(display)
    {
        if (!m_x.isValid())
            return;
        m_gc = xcb_generate_id(m_x.connection());
        const uint32_t values[] = {0};
        xcb_create_gc(m_x.connection(), m_gc, m_x.root(), XCB_GC_GRAPHICS_EXPOSURES, values);
    }

    bool isValid() const { return m_x.isValid(); }

    void fill(const QRect &rect, QRgb colour) { fill(std::vector<QRect>{rect}, colour); }

    void fill(const std::vector<QRect> &rects, QRgb colour)
    {
        const uint32_t pixel[] = {colour & 0xffffffu};
        xcb_change_gc(m_x.connection(), m_gc, XCB_GC_FOREGROUND, pixel);
        std::vector<xcb_rectangle_t> boxes;
        for (const QRect &r : rects)
            boxes.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                             uint16_t(r.height())});
        xcb_poly_fill_rectangle(m_x.connection(), m_x.root(), m_gc, uint32_t(boxes.size()),
                                boxes.data());
        m_x.flush();
    }

    // A picture of 32-bit pixels, blue first (QImage::Format_RGB32).
    void put(const QImage &picture, QPoint at)
    {
        const QImage image = picture.convertToFormat(QImage::Format_RGB32);
        xcb_put_image(m_x.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, m_x.root(), m_gc,
                      uint16_t(image.width()), uint16_t(image.height()), int16_t(at.x()),
                      int16_t(at.y()), 0, 24, uint32_t(image.sizeInBytes()), image.constBits());
        m_x.flush();
    }

    void copy(const QRect &from, QPoint to)
    {
        xcb_copy_area(m_x.connection(), m_x.root(), m_x.root(), m_gc, int16_t(from.x()),
                      int16_t(from.y()), int16_t(to.x()), int16_t(to.y()),
                      uint16_t(from.width()), uint16_t(from.height()));
        m_x.flush();
    }

    void warpPointer(QPoint to)
    {
        m_x.warpPointer(m_x.root(), to);
        sync();
    }

    // A round trip: everything asked for so far has been drawn.
    void sync() { m_x.roundTrip(); }

private:
    const XConnection m_x;
    xcb_gcontext_t m_gc = 0;
};

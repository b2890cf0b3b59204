// What the benchmarks of real viewer processes need of the X display in
// DISPLAY: finding a viewer's window, reading its pixels as they are on the
// X screen, and moving the pointer over it the way a user's mouse does.
#pragma once

#include "x11close.h"

#include <QImage>
#include <QRect>
#include <QSize>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

class XScreen
{
public:
    XScreen() : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_wmProtocols = x11close::internAtom(m_connection, "WM_PROTOCOLS");
        m_wmDeleteWindow = x11close::internAtom(m_connection, "WM_DELETE_WINDOW");
        m_wmPid = x11close::internAtom(m_connection, "_NET_WM_PID");
    }
    ~XScreen() { xcb_disconnect(m_connection); }

    XScreen(const XScreen &) = delete;
    XScreen &operator=(const XScreen &) = delete;

    bool isOpen() const { return m_screen != nullptr; }
    QSize size() const { return QSize(m_screen->width_in_pixels, m_screen->height_in_pixels); }

    // A mapped top-level window of exactly this size (there is no window
    // manager: top-level windows are the root's children), or 0.
    xcb_window_t windowOfSize(QSize size)
    {
        for (const xcb_window_t window : mappedTopLevels()) {
            if (windowRect(window).size() == size)
                return window;
        }
        return 0;
    }

    // Waits up to timeoutMs for windowOfSize(size).
    xcb_window_t waitForWindow(QSize size, int timeoutMs)
    {
        return waitFor([&] { return windowOfSize(size); }, timeoutMs);
    }

    // The largest mapped top-level window that names process `pid` as its
    // owner (_NET_WM_PID), or 0.
    xcb_window_t windowOfProcess(uint32_t pid)
    {
        xcb_window_t found = 0;
        int foundArea = 0;
        for (const xcb_window_t window : mappedTopLevels()) {
            const QSize size = windowRect(window).size();
            if (processOf(window) == pid && size.width() * size.height() > foundArea) {
                found = window;
                foundArea = size.width() * size.height();
            }
        }
        return found;
    }

    // Waits up to timeoutMs for windowOfProcess(pid).
    xcb_window_t waitForWindowOfProcess(uint32_t pid, int timeoutMs)
    {
        return waitFor([&] { return windowOfProcess(pid); }, timeoutMs);
    }

    // Moves the window to the screen's top left corner: only what is on the
    // screen can be read back.
    void moveToOrigin(xcb_window_t window)
    {
        const uint32_t origin[] = {0, 0};
        xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, origin);
        // A round trip: the move is done when it returns.
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    // The window's place on the screen.
    QRect windowRect(xcb_window_t window)
    {
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        if (!geometry)
            return QRect();
        const QRect rect(geometry->x, geometry->y, geometry->width, geometry->height);
        free(geometry);
        return rect;
    }

    // The pixel at `point` of the window as it is on the screen (0xRRGGBB),
    // or nothing when it cannot be read (the window is gone).
    std::optional<QRgb> pixel(xcb_window_t window, QPoint point)
    {
        const QImage image = grab(window, QRect(point, QSize(1, 1)));
        if (image.isNull())
            return std::nullopt;
        return image.pixel(0, 0) & 0xffffff;
    }

    // The area of the window as it is on the screen, or a null image. A
    // 24-bit screen keeps 32 bits a pixel, blue first, as Format_RGB32 does.
    QImage grab(xcb_window_t window, const QRect &area)
    {
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            m_connection,
            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(area.x()),
                          int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()),
                          ~0u),
            nullptr);
        if (!reply)
            return QImage();
        QImage image;
        if (reply->depth == 24 && xcb_get_image_data_length(reply) == area.width() * area.height() * 4)
            image = QImage(xcb_get_image_data(reply), area.width(), area.height(),
                           QImage::Format_RGB32)
                        .copy();
        free(reply);
        return image;
    }

    // Moves the pointer to `point` of the window; the X server sends the
    // window the same events as for a move of the mouse.
    void movePointer(xcb_window_t window, QPoint point)
    {
        xcb_warp_pointer(m_connection, XCB_NONE, window, 0, 0, 0, 0, int16_t(point.x()),
                         int16_t(point.y()));
        xcb_flush(m_connection);
    }

    // Asks the window to close, as a window manager does when its close
    // button is clicked (WM_DELETE_WINDOW), and returns once the request is
    // on its way.
    void askToClose(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_wmProtocols;
        event.data.data32[0] = m_wmDeleteWindow;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
        xcb_flush(m_connection);
    }

    // Moves the pointer to the screen's bottom right corner, off any viewer
    // window, so that the next move onto a window enters it.
    void parkPointer()
    {
        xcb_warp_pointer(m_connection, XCB_NONE, m_screen->root, 0, 0, 0, 0,
                         int16_t(m_screen->width_in_pixels - 1),
                         int16_t(m_screen->height_in_pixels - 1));
        xcb_flush(m_connection);
    }

private:
    // The mapped children of the root window.
    std::vector<xcb_window_t> mappedTopLevels()
    {
        std::vector<xcb_window_t> windows;
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_screen->root), nullptr);
        if (!tree)
            return windows;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            if (isMapped(children[i]))
                windows.push_back(children[i]);
        }
        free(tree);
        return windows;
    }

    // What find() returns once it is a window, within timeoutMs, or 0.
    template <typename Find>
    static xcb_window_t waitFor(Find find, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        xcb_window_t window = 0;
        while (!(window = find()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return window;
    }

    uint32_t processOf(xcb_window_t window)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, m_wmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        uint32_t pid = 0;
        if (reply && xcb_get_property_value_length(reply) == 4)
            pid = *static_cast<uint32_t *>(xcb_get_property_value(reply));
        free(reply);
        return pid;
    }

    bool isMapped(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        return mapped;
    }

    xcb_connection_t *const m_connection;
    xcb_screen_t *m_screen = nullptr;
    xcb_atom_t m_wmProtocols = XCB_ATOM_NONE;
    xcb_atom_t m_wmDeleteWindow = XCB_ATOM_NONE;
    xcb_atom_t m_wmPid = XCB_ATOM_NONE;
};

// The X display in DISPLAY as an end-to-end test sees it through a
// connection of its own: top-level windows found by title, their geometry
// and pixels as the X server holds them, and properties of the root window.
// Header only; the end-to-end tests link xcb (see tests/CMakeLists.txt).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

class X11Display
{
public:
    X11Display() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~X11Display() { xcb_disconnect(m_connection); }
    X11Display(const X11Display &) = delete;
    X11Display &operator=(const X11Display &) = delete;

    bool isValid() const { return !xcb_connection_has_error(m_connection); }

    xcb_window_t root() const
    {
        return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }

    QSize rootSize() const
    {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        return QSize(screen->width_in_pixels, screen->height_in_pixels);
    }

    // The viewable top-level window whose _NET_WM_NAME is exactly title, or 0.
    // There is no window manager: top-level windows are children of the root.
    xcb_window_t findWindow(const QString &title) const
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

    // Where the window is on the root window, in screen pixels; an empty
    // rectangle once it is gone.
    QRect geometry(xcb_window_t window) const
    {
        xcb_get_geometry_reply_t *reply =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        if (!reply)
            return QRect();
        const QRect rect(reply->x, reply->y, reply->width, reply->height);
        free(reply);
        return rect;
    }

    // The window's pixels as QImage::Format_RGB32, or a null image (the
    // window is gone, or not in a 24-bit visual).
    QImage picture(xcb_window_t window) const
    {
        const QSize size = geometry(window).size();
        if (size.isEmpty())
            return QImage();
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            m_connection,
            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                          uint16_t(size.width()), uint16_t(size.height()), ~0u),
            nullptr);
        if (!reply)
            return QImage();
        QImage picture;
        if (reply->depth == 24
            && xcb_get_image_data_length(reply) == size.width() * size.height() * 4) {
            const QImage view(xcb_get_image_data(reply), size.width(), size.height(),
                              size.width() * 4, QImage::Format_RGB32);
            picture = view.copy();
        }
        free(reply);
        return picture;
    }

    // A property of the root window, or nothing when it is not set.
    std::optional<QByteArray> rootProperty(const char *name) const
    {
        return property(root(), name);
    }

    // Sets (as a STRING) or, with nothing, deletes a property of the root
    // window; done when this returns.
    void setRootProperty(const char *name, const std::optional<QByteArray> &value)
    {
        if (value)
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, root(), atom(name),
                                XCB_ATOM_STRING, 8, uint32_t(value->size()), value->constData());
        else
            xcb_delete_property(m_connection, root(), atom(name));
        roundTrip();
    }

    // Moves a top-level window; with no window manager in between, it is
    // where it was asked to be when this returns.
    void move(xcb_window_t window, QPoint position)
    {
        const uint32_t values[] = {uint32_t(position.x()), uint32_t(position.y())};
        xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                             values);
        roundTrip();
    }

private:
    // Every request sent so far has been carried out.
    void roundTrip() const
    {
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_atom_t atom(const char *name) const
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return atom;
    }

    std::optional<QByteArray> property(xcb_window_t window, const char *name) const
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

    bool isViewable(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return viewable;
    }

    xcb_connection_t *m_connection;
};

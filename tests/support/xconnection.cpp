/*
 * Implements XConnection on one xcb connection, opened in the constructor and closed in the
 * destructor. Each query sends a request, blocks on its reply and frees it. A missing reply
 * becomes an empty result, so a broken connection yields empty values rather than errors. Requests
 * that change state either round-trip (moveWindow) or only flush (warpPointer, askToClose). Atoms
 * are cached per object in m_atoms, and askWindowToClose opens a short-lived connection of its own
 * for a single close.
 */
#include "xconnection.h"

#include <cstdlib>
#include <cstring>

XConnection::XConnection(const QString &display)
    : m_connection(xcb_connect(display.isEmpty() ? nullptr : display.toLocal8Bit().constData(),
                               nullptr))
{
    // On failure m_screen stays null, and root() then gives 0.
    if (isValid())
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
}

XConnection::~XConnection()
{
    xcb_disconnect(m_connection);
}

bool XConnection::isValid() const
{
    return !xcb_connection_has_error(m_connection);
}

QSize XConnection::screenSize() const
{
    // The server is asked each time; the setup data would keep the size from connect time.
    return geometry(root()).size();
}

void XConnection::roundTrip() const
{
    // GetInputFocus has a reply, and the server handles requests in order, so once that reply
    // arrives every earlier request has been carried out.
    free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void XConnection::flush() const
{
    xcb_flush(m_connection);
}

bool XConnection::succeeded(xcb_void_cookie_t request) const
{
    xcb_generic_error_t *error = xcb_request_check(m_connection, request);
    // After free, only whether the pointer was null is used.
    free(error);
    // isValid also catches a connection that broke during the wait, where no error is returned.
    return !error && isValid();
}

uint32_t XConnection::atom(const char *name) const
{
    // Entries are keyed by the name's bytes. A NONE answer is not cached, so the next call asks
    // again.
    if (const auto known = m_atoms.constFind(name); known != m_atoms.cend())
        return *known;
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    if (atom != XCB_ATOM_NONE)
        m_atoms.insert(name, atom);
    return atom;
}

std::optional<QByteArray> XConnection::property(uint32_t window, const char *name) const
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0,
                         1 << 20),
        nullptr);
    std::optional<QByteArray> value;
    // Type NONE means the property is unset; a property that is set but empty gives an empty
    // QByteArray rather than nothing.
    if (reply && reply->type != XCB_ATOM_NONE)
        value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    free(reply);
    return value;
}

QRect XConnection::geometry(uint32_t window) const
{
    xcb_get_geometry_reply_t *reply =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    // No reply, as for a window that is gone, gives an empty QRect.
    if (!reply)
        return QRect();
    const QRect rect(reply->x, reply->y, reply->width, reply->height);
    free(reply);
    return rect;
}

bool XConnection::isViewable(uint32_t window) const
{
    xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return viewable;
}

std::vector<uint32_t> XConnection::viewableTopLevels() const
{
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root()), nullptr);
    if (!tree)
        return {};
    const xcb_window_t *children = xcb_query_tree_children(tree);
    // The ids are copied before free(tree), because children points into the reply.
    const std::vector<uint32_t> all(children, children + xcb_query_tree_children_length(tree));
    free(tree);
    std::vector<uint32_t> viewable;
    for (const uint32_t window : all) {
        if (isViewable(window))
            viewable.push_back(window);
    }
    return viewable;
}

// Depth 24 or 32 in 32-bit pixels, red in bits 16-23: QImage::Format_RGB32.
QImage XConnection::image(uint32_t drawable, const QRect &area) const
{
    // An empty area returns a null image before any request is sent.
    if (area.isEmpty())
        return QImage();
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(area.x()),
                      int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), ~0u),
        nullptr);
    if (!reply)
        return QImage();
    QImage picture;
    // Only 4 bytes per pixel with no row padding is accepted: 100x50 needs exactly 20000 bytes,
    // and any other length gives a null image.
    if (xcb_get_image_data_length(reply) == area.width() * area.height() * 4) {
        const QImage view(xcb_get_image_data(reply), area.width(), area.height(),
                          area.width() * 4, QImage::Format_RGB32);
        // view only wraps the reply's buffer, so it is copied before that buffer is freed.
        picture = view.copy();
    }
    free(reply);
    return picture;
}

void XConnection::moveWindow(uint32_t window, QPoint position) const
{
    const uint32_t values[] = {uint32_t(position.x()), uint32_t(position.y())};
    xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    // The round trip means the move has happened by the time this returns.
    roundTrip();
}

void XConnection::warpPointer(uint32_t window, QPoint position) const
{
    xcb_warp_pointer(m_connection, XCB_NONE, window, 0, 0, 0, 0, int16_t(position.x()),
                     int16_t(position.y()));
    // Only a flush: the warp is sent but not waited for.
    flush();
}

void XConnection::askToClose(uint32_t window) const
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the window itself with an empty event mask, so it goes to the client that created
    // the window.
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&event));
    flush();
}

bool askWindowToClose(uint32_t window)
{
    const XConnection x;
    // False when the display in DISPLAY cannot be reached; nothing is sent then.
    if (!x.isValid())
        return false;
    x.askToClose(window);
    // The X server may drop requests still unread when a client disconnects.
    x.roundTrip();
    return true;
}

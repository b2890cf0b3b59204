/*
 * Records input on an X display by placing a window of its own in the way and reading the events
 * delivered to it. The constructor reads the keyboard mapping once, then creates either an
 * InputOnly overlay or a fullscreen window; both select button presses, button releases and key
 * presses. Events are not handled as they arrive: buttons() and typedText() first drain whatever
 * the connection has queued, turning buttons into "N+" or "N-" entries and keys into text through
 * the stored mapping, then return everything recorded so far.
 */
#include "xinputrecorder.h"

#include <QStringList>

#include <cstdlib>

XInputRecorder::XInputRecorder(const QString &display, Placement placement)
    : m_x(display)
{
    // Without a connection no window is made and m_window stays 0.
    if (!isValid())
        return;
    // The mapping is read once; later changes to the server's keyboard mapping are not seen.
    readKeyboardMapping();
    if (placement == Placement::Overlay)
        createOverlay();
    else
        createFullscreenWindow();
}

// Key releases are not selected, so only presses add to the typed text.
static const uint32_t RecordedEvents =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS;

// Mapped and focused once the round trip at the end has come back.
void XInputRecorder::createOverlay()
{
    const xcb_screen_t *screen = m_x.screen();
    m_window = xcb_generate_id(m_x.connection());
    // Values follow the order of the mask bits: override-redirect on, so no window manager handles
    // the window, then the event mask.
    const uint32_t values[] = {1, RecordedEvents};
    // As large as the screen can ever get, so that a RandR resize keeps it covered.
    xcb_create_window(m_x.connection(), XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 8192,
                      8192, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(m_x.connection(), m_window);
    // Should the window stop being viewable, the focus reverts to PointerRoot.
    xcb_set_input_focus(m_x.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, m_window,
                        XCB_CURRENT_TIME);
    m_x.roundTrip();
}

// Asks the window manager for fullscreen from the start; the window manager
// places, sizes and focuses the window after it was mapped.
void XInputRecorder::createFullscreenWindow()
{
    const xcb_screen_t *screen = m_x.screen();
    m_window = xcb_generate_id(m_x.connection());
    // Again in mask bit order: the background pixel, then the event mask.
    const uint32_t values[] = {screen->black_pixel, RecordedEvents};
    xcb_create_window(m_x.connection(), XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const xcb_atom_t fullscreen = m_x.atom("_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(m_x.connection(), XCB_PROP_MODE_REPLACE, m_window,
                        m_x.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &fullscreen);
    xcb_map_window(m_x.connection(), m_window);
    m_x.roundTrip();
}

void XInputRecorder::readKeyboardMapping()
{
    const xcb_setup_t *setup = xcb_get_setup(m_x.connection());
    m_minKeycode = setup->min_keycode;
    // The number of keycodes the server has, e.g. 248 for keycodes 8 to 255.
    const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t *reply = xcb_get_keyboard_mapping_reply(
        m_x.connection(), xcb_get_keyboard_mapping(m_x.connection(), m_minKeycode, count), nullptr);
    // Without a reply m_keysyms stays empty, and keysym() then returns 0 for every key.
    if (!reply)
        return;
    m_keysymsPerKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    m_keysyms = QVector<uint32_t>(keysyms,
                                  keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
}

// The first group's keysym: its second level while Shift is down, where the
// key has one.
uint32_t XInputRecorder::keysym(uint8_t keycode, uint16_t state) const
{
    // The table holds m_keysymsPerKeycode entries per keycode: with minimum 8 and 7 per keycode,
    // keycode 38 starts at 210, its shifted keysym at 211.
    const int first = (keycode - m_minKeycode) * m_keysymsPerKeycode;
    // A keycode below the minimum is rejected, and the bound leaves room for the shifted entry.
    if (keycode < m_minKeycode || first + 1 >= m_keysyms.size())
        return 0;
    const uint32_t shifted = m_keysyms[first + 1];
    return (state & XCB_MOD_MASK_SHIFT) && shifted != 0 ? shifted : m_keysyms[first];
}

static QString keysymText(uint32_t keysym)
{
    switch (keysym) {
    case 0xff0d:
        return QStringLiteral("\r");
    case 0xff09:
        return QStringLiteral("\t");
    case 0xff08:
        return QStringLiteral("\b");
    case 0xff1b:
        return QStringLiteral("\x1b");
    }
    if (keysym >= 0xffe1 && keysym <= 0xffee) // Shift, Control, Alt, Meta, ...
        return QString();
    // Codes from 0x20 to 0xff become the character with that code.
    if (keysym >= 0x20 && keysym <= 0xff)
        return QString(QChar(keysym));
    // Any other keysym appears as hex in angle brackets, e.g. "<1234>".
    return QStringLiteral("<%1>").arg(keysym, 0, 16);
}

void XInputRecorder::recordButton(uint8_t button, bool pressed)
{
    m_buttons << QString::number(button) + QLatin1Char(pressed ? '+' : '-');
}

void XInputRecorder::recordKey(uint8_t keycode, uint16_t state)
{
    m_text += keysymText(keysym(keycode, state));
}

void XInputRecorder::drainEvents()
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_x.connection())) {
        // The top bit marks events sent by another client, so masking it records those as well.
        switch (event->response_type & 0x7f) {
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto *button = reinterpret_cast<const xcb_button_press_event_t *>(event);
            // A release has the same layout as a press; only the type decides the sign.
            recordButton(button->detail, (event->response_type & 0x7f) == XCB_BUTTON_PRESS);
            break;
        }
        case XCB_KEY_PRESS: {
            const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event);
            recordKey(key->detail, key->state);
            break;
        }
        }
        // Every event is freed, including types not recorded.
        free(event);
    }
}

QString XInputRecorder::buttons()
{
    drainEvents();
    return m_buttons.join(QLatin1Char(' '));
}

QString XInputRecorder::typedText()
{
    drainEvents();
    // The text is never cleared, so each call returns everything typed since the recorder was
    // made.
    return m_text;
}

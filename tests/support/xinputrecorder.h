// A small X client on a remote desktop's X server that records the pointer
// buttons and keys that reach it: a window over the whole screen that takes
// no space in the picture (InputOnly) and holds the keyboard focus. Use it
// from the thread that created it.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

struct xcb_connection_t;

class XInputRecorder
{
public:
    explicit XInputRecorder(const QString &display);
    ~XInputRecorder();
    XInputRecorder(const XInputRecorder &) = delete;
    XInputRecorder &operator=(const XInputRecorder &) = delete;

    bool isValid() const;
    // The buttons pressed and released so far, e.g. "1+ 3+ 3- 1-".
    QString buttons();
    // The text of the keys pressed so far, modifiers left out; Return is
    // "\r", Tab "\t", BackSpace "\b", Escape "\x1b".
    QString typedText();

private:
    void createWindow();
    void readKeyboardMapping();
    void drainEvents();
    void recordButton(uint8_t button, bool pressed);
    void recordKey(uint8_t keycode, uint16_t state);
    uint32_t keysym(uint8_t keycode, uint16_t state) const;

    xcb_connection_t *m_connection;
    uint32_t m_window = 0;
    uint8_t m_minKeycode = 0;
    int m_keysymsPerKeycode = 0;
    QVector<uint32_t> m_keysyms;
    QStringList m_buttons;
    QString m_text;
};

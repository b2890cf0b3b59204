// A small X client on a remote desktop's X server that records the pointer
// buttons and keys that reach it. On a plain X server its window lies over
// the whole screen, takes no space in the picture (InputOnly) and holds the
// keyboard focus. On a compositor's X server (Xwayland), where only windows
// with pixels get input, it is an application window that the compositor
// shows fullscreen and focuses; its pixels are the desktop's picture then.
// Use it from the thread that created it.
#pragma once

#include "xconnection.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

class XInputRecorder
{
public:
    enum class Placement { Overlay, Fullscreen };
    explicit XInputRecorder(const QString &display, Placement placement = Placement::Overlay);

    bool isValid() const { return m_x.isValid(); }
    uint32_t window() const { return m_window; }
    // The buttons pressed and released so far, e.g. "1+ 3+ 3- 1-".
    QString buttons();
    // The text of the keys pressed so far, modifiers left out; Return is
    // "\r", Tab "\t", BackSpace "\b", Escape "\x1b".
    QString typedText();

private:
    void createOverlay();
    void createFullscreenWindow();
    void readKeyboardMapping();
    void drainEvents();
    void recordButton(uint8_t button, bool pressed);
    void recordKey(uint8_t keycode, uint16_t state);
    uint32_t keysym(uint8_t keycode, uint16_t state) const;

    const XConnection m_x;
    uint32_t m_window = 0;
    uint8_t m_minKeycode = 0;
    int m_keysymsPerKeycode = 0;
    QVector<uint32_t> m_keysyms;
    QStringList m_buttons;
    QString m_text;
};

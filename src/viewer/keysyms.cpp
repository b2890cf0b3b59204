#include "viewer/vncwidget.h"

#include <QHash>
#include <QKeyEvent>

// Keys mapped by their key code, whatever text they carry.
static const QHash<int, quint32> &keyTable()
{
    static const QHash<int, quint32> table = {
        {Qt::Key_Space, 0x0020},     {Qt::Key_Escape, 0xff1b},   {Qt::Key_Tab, 0xff09},
        {Qt::Key_Backtab, 0xff09},   {Qt::Key_Backspace, 0xff08}, {Qt::Key_Return, 0xff0d},
        {Qt::Key_Enter, 0xff0d},     {Qt::Key_Insert, 0xff63},   {Qt::Key_Delete, 0xffff},
        {Qt::Key_Home, 0xff50},      {Qt::Key_End, 0xff57},      {Qt::Key_Left, 0xff51},
        {Qt::Key_Up, 0xff52},        {Qt::Key_Right, 0xff53},    {Qt::Key_Down, 0xff54},
        {Qt::Key_PageUp, 0xff55},    {Qt::Key_PageDown, 0xff56}, {Qt::Key_Shift, 0xffe1},
        {Qt::Key_Control, 0xffe3},   {Qt::Key_Meta, 0xffeb},     {Qt::Key_Alt, 0xffe9},
        {Qt::Key_CapsLock, 0xffe5},  {Qt::Key_F1, 0xffbe},       {Qt::Key_F2, 0xffbf},
        {Qt::Key_F3, 0xffc0},        {Qt::Key_F4, 0xffc1},       {Qt::Key_F5, 0xffc2},
        {Qt::Key_F6, 0xffc3},        {Qt::Key_F7, 0xffc4},       {Qt::Key_F8, 0xffc5},
        {Qt::Key_F9, 0xffc6},        {Qt::Key_F10, 0xffc7},      {Qt::Key_F11, 0xffc8},
        {Qt::Key_F12, 0xffc9},       {Qt::Key_Super_L, 0xffeb},
    };
    return table;
}

// With Control held a letter's text is a control character (Control+C gives
// 0x03); the key code still names the printable key.
static quint32 keysymFromKeyCode(const QKeyEvent *event)
{
    const int key = event->key();
    if (key < 0x20 || key > 0xff)
        return 0;
    const QChar character(key);
    return (event->modifiers() & Qt::ShiftModifier) ? character.toUpper().unicode()
                                                    : character.toLower().unicode();
}

// Right-hand modifiers go out as the left-hand keysyms, as the table sends
// Shift, Control and Alt.
static quint32 leftHanded(quint32 keysym)
{
    switch (keysym) {
    case 0xffe2: // Shift_R
    case 0xffe4: // Control_R
    case 0xffe8: // Meta_R
    case 0xffea: // Alt_R
    case 0xffec: // Super_R
    case 0xffee: // Hyper_R
        return keysym - 1;
    }
    return keysym;
}

// The character keysym of the event's text, 0 when it has none.
static quint32 keysymFromText(const QKeyEvent *event)
{
    const QString text = event->text();
    if (text.isEmpty())
        return 0;
    const char16_t c = text.at(0).unicode();
    if (c >= 0x20 && c <= 0xff)
        return c;
    if (c >= 0x100)
        return 0x01000000u + c;
    return keysymFromKeyCode(event);
}

// Keys without text (dead keys, Compose, AltGr, Menu, Print, Pause, the lock
// keys, F13 and up, media keys, ...) go out as the keysym that the local
// keyboard layout gave them, which X11 and Wayland report as the native
// virtual key (0 elsewhere): the remote desktop then composes dead keys and
// Compose sequences as it does for its own keyboard.
quint32 VncWidget::qtKeyToXKeysym(QKeyEvent *event)
{
    const auto mapped = keyTable().constFind(event->key());
    if (mapped != keyTable().constEnd())
        return *mapped;
    if (const quint32 keysym = keysymFromText(event))
        return keysym;
    return leftHanded(event->nativeVirtualKey());
}

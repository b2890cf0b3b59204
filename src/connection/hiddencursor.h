// A server hides its cursor by sending a cursor shape of no size (GNOME's
// does while the user types; libvncserver sends one for a screen without a
// cursor). libvncclient 0.9.14 drops such a shape without calling
// GotCursorShape, so the connection thread looks at each framebuffer update
// before the library reads it. Servers send a new cursor shape as the first
// rectangle of an update (libvncserver, TigerVNC and QEMU all do).
#pragma once

struct _rfbClient;
typedef struct _rfbClient rfbClient;

// Connection thread, before the library handles the next server message:
// whether that message is a framebuffer update whose first rectangle is a
// cursor shape of no size. The update's first bytes are read into the
// library's own buffer where they have not arrived there yet; the library
// then reads them from there as usual. False as well when the connection
// fails meanwhile (the library's next read fails too).
bool nextUpdateHidesCursor(rfbClient *client);

// The encodings the viewer asks the server for once set-up is over.
#pragma once

struct _rfbClient;
typedef struct _rfbClient rfbClient;

// Connection thread, after set-up and before anyone else writes to the
// server: announces the library's encodings once more, minus
// ExtendedDesktopSize. libvncclient 0.9.14 skips an ExtendedDesktopSize
// change whose screen has id 0 (QEMU's), and then fails on the first
// rectangle of the new size. Without it, servers announce size changes with
// plain DesktopSize, which the library follows. A failed write shows in the
// message loop, like any broken connection.
void announceEncodingsWithoutExtendedDesktopSize(rfbClient *client);

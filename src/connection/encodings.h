// The encodings the viewer asks the server for once set-up is over.
#pragma once

struct _rfbClient;
typedef struct _rfbClient rfbClient;

// libvncclient 0.9.14 skips an ExtendedDesktopSize change whose screen has id
// 0 (QEMU's), and then fails on the first rectangle of the new size. So the
// server never hears that the viewer takes ExtendedDesktopSize: it announces
// size changes with plain DesktopSize, which the library follows.

// Connection thread, during set-up, after the library has read the server's
// messages and before it announces its encodings and asks for the first
// picture: keeps both back (the library then sends only its pixel format).
void holdBackLibraryEncodings(rfbClient *client);

// Connection thread, after set-up and before anyone else writes to the
// server: announces the library's encodings minus ExtendedDesktopSize and two
// more the viewer does without, plus fences and continuous updates (see
// encodings.cpp), then asks for the whole picture. A failed write shows in
// the message loop, like any broken connection.
void announceEncodingsWithoutExtendedDesktopSize(rfbClient *client);

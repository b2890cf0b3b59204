// Tight JPEG rectangles are decoded by the viewer, not by libvncclient
// (libvnc/workarounds.h, W15).
//
// libvncclient 0.9.14 decodes them with a TurboJPEG wrapper of its own that a
// server can make write past the framebuffer (its size check lets a
// rectangle of width or height 0 through on the right or bottom edge, and the
// wrapper then decodes the picture at the JPEG's own size) or read past the
// data (a header segment longer than the data is skipped unchecked). With
// the GotJpeg hook set, the library reads the compressed data and hands it to
// the hook instead, for every Tight JPEG rectangle; it then never makes a
// decoder of its own (client->tjhnd stays null).
#pragma once

struct _rfbClient;
typedef struct _rfbClient rfbClient;

// Sets the hook. Each client gets its JPEG decoder at its first JPEG
// rectangle. Where the system's libjpeg-turbo cannot be loaded, the client
// asks for no JPEG (no quality level is announced).
void installTightJpegDecoder(rfbClient *client);

// Frees the client's JPEG decoder, if it has one. Call before rfbClientCleanup.
void releaseTightJpegDecoder(rfbClient *client);

// Feeds one connection of the viewer from bytes that play the server: the
// fuzz target and its replay run every input through here.
//
// A VncWidget, made as the program makes it, connects to a UNIX socket on
// which a server thread plays RFB 3.8 without security and a ServerInit whose
// width and height are the input's first two bytes (0 to 255 pixels), then
// sends the rest of the input as server messages and ends its stream. What
// the viewer sends is read and dropped. So every server message reaches the
// viewer's real connection code: the library with every hook the viewer
// installs, the set-up and the message loop of its connection thread.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// Call once, with a QApplication in place, before the first feedViewer:
// the library's log lines are not shown.
void prepareViewerFeed();

// Runs one connection on the input; returns the reason the viewer gave when
// it ended it.
QString feedViewer(const uint8_t *data, size_t size);

// The main window around the viewer: it shows the viewer, takes every size
// the server announces and closes when the viewer gives up.
#pragma once

class QMainWindow;
class VncWidget;

// GUI thread. Makes viewer the window's central widget, gives the window its
// size for the time before the server's is known and wires the two together.
void setUpMainWindow(QMainWindow &window, VncWidget *viewer);

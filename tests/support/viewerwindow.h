// The real viewer executable with its window on the X display in DISPLAY, as
// a user meets it: its window's size and pixels, the local pointer moved over
// it with real X input (xdotool), keys typed into it, and the pointer shape
// the X server shows over it. Use it from the thread that created it.
#pragma once

#include "viewerprocess.h"
#include "xdisplay.h"

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

class ViewerWindow
{
public:
    // program: the executable, normally QUILLFROST_VIEWER_PATH.
    explicit ViewerWindow(const QString &program);

    // Starts the viewer against 127.0.0.1:port with a title of its own and
    // returns once its window is visible; false when it did not show within
    // timeoutMs.
    bool start(int port, const QStringList &moreArguments = {}, int timeoutMs = 30000);
    ViewerProcess &process() { return m_process; }

    QSize size() const;
    // The window's pixels, as the X server has them (without the pointer).
    QImage picture() const;

    // Moves the local pointer to this position in the window.
    bool movePointer(QPoint position) const;
    // Moves the local pointer away from every window (the bottom right
    // corner of the screen).
    static bool parkPointer();
    // The pointer shape the local X server shows now.
    static XCursor localCursor();

    // Gives the window the keyboard focus.
    bool focus() const;
    // Runs xdotool with these arguments; "WINDOW" stands for the window.
    bool xdotool(QStringList arguments) const;

private:
    ViewerProcess m_process;
    QString m_title;
    QString m_window; // as xdotool prints it
};

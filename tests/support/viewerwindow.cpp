/*
 * Drives a viewer through its X window. start launches a ViewerProcess with a title unique to this
 * test process and object, then polls xdotool until that window is visible and keeps its id as
 * text. picture, movePointer, focus and xdotool use that id, while size finds the window by title
 * again. Pointer moves go through xdotool and are confirmed by reading the pointer back through
 * XDisplay. Before a successful start, m_window is empty and the id-based calls have no window.
 */
#include "viewerwindow.h"

#include "childprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QtCore/qtestsupport_core.h>
#include <QThread>

// One limit for every xdotool run and for the wait on the pointer.
static const int XdotoolWaitMs = 30000;

static ChildProcess::Outcome runXdotool(const QStringList &arguments)
{
    return ChildProcess::run(QStringLiteral("xdotool"), arguments, XdotoolWaitMs);
}

ViewerWindow::ViewerWindow(const QString &program) : m_process(program)
{
    // The counter is shared by all objects in the test process; with the pid it makes each title
    // unique, e.g. ending in 4711-2 for the second viewer of process 4711.
    static int viewers = 0;
    m_title = QStringLiteral("quillfrost-e2e-%1-%2")
                  .arg(QCoreApplication::applicationPid())
                  .arg(++viewers);
}

bool ViewerWindow::start(int port, const QStringList &moreArguments, int timeoutMs)
{
    // Host and port come first, then the title, then the caller's extra arguments.
    if (!m_process.start(QStringList{QStringLiteral("127.0.0.1"), QString::number(port),
                                     QStringLiteral("--title"), m_title}
                         + moreArguments))
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    // The loop also stops when the viewer exits, so a viewer that fails on startup gives false
    // without waiting out timeoutMs.
    while (!deadline.hasExpired() && m_process.isRunning()) {
        if (const quint32 window = ViewerProcess::windowId(m_title)) {
            m_window = QString::number(window);
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

QSize ViewerWindow::size() const
{
    return ViewerProcess::windowSize(m_title);
}

QImage ViewerWindow::picture() const
{
    // Before a successful start, the empty m_window converts to 0.
    return XDisplay().windowPicture(m_window.toUInt());
}

// xdotool's own --sync waits about 15 s when the pointer is there already.
static bool movePointerTo(QPoint target)
{
    const XDisplay x;
    // If the pointer is already at the target, it returns at once without running xdotool.
    if (x.pointer() == target)
        return true;
    const bool moved = runXdotool({QStringLiteral("mousemove"), QString::number(target.x()),
                                   QString::number(target.y())})
                           .ok;
    // Arrival is checked by polling the real pointer position until it equals the target or
    // XdotoolWaitMs passes.
    return moved && QTest::qWaitFor([&] { return x.pointer() == target; }, XdotoolWaitMs);
}

bool ViewerWindow::movePointer(QPoint position) const
{
    const QPoint origin = XDisplay().windowOrigin(m_window.toUInt());
    // (-1, -1) means the window's origin was not found. Otherwise position is taken from the
    // window's top left: origin (100, 50) plus (10, 20) goes to (110, 70).
    return origin != QPoint(-1, -1) && movePointerTo(origin + position);
}

bool ViewerWindow::parkPointer()
{
    const QSize screen = XDisplay().screenSize();
    // The last pixel inside the screen, e.g. (1023, 767) on a 1024x768 screen.
    return movePointerTo(QPoint(screen.width() - 1, screen.height() - 1));
}

XCursor ViewerWindow::localCursor()
{
    return XDisplay().cursor();
}

bool ViewerWindow::focus() const
{
    if (!xdotool(
            {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QStringLiteral("WINDOW")}))
        return false;
    // The --sync run alone is not taken as proof: the id xdotool reports as focused must equal
    // this window's.
    return runXdotool({QStringLiteral("getwindowfocus")}).output.trimmed() == m_window.toLatin1();
}

bool ViewerWindow::xdotool(QStringList arguments) const
{
    // Every occurrence inside every argument is replaced, not only arguments that are exactly
    // "WINDOW".
    arguments.replaceInStrings(QStringLiteral("WINDOW"), m_window);
    return runXdotool(arguments).ok;
}

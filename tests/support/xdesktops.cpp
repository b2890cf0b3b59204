/*
 * Shared behaviour of the X-based remote desktops, and the two setups built on it. start() runs a
 * fixed sequence: the subclass's X server, the pointer and arrow cursor, the subclass's VNC
 * server, then a first flat picture. Pictures, sizes, the pointer and the cursor each go through a
 * fresh XDisplay connection to display() on every call. Recorded input exists only after
 * recordInput() has put an XInputRecorder on the display. Xvnc is X server and VNC server at once,
 * so its VNC step does nothing; x11vnc is stopped and started again around a cursor change.
 */
#include "xdesktops.h"

#include "childprocess.h"

#include <QFile>

const QSize XDesktop::StartSize(800, 600);
// The other size of the size changes.
static const QSize OtherSize(640, 480);
// Time limit in milliseconds for each helper program run here (xrandr, vncpasswd).
static const int WaitMs = 30000;

bool XDesktop::start(const QString &password)
{
    // && stops at the first failing step, so nothing runs on a desktop whose X server or VNC
    // server did not come up, and the first picture is drawn only once the VNC server is up.
    return startXServer(password) && prepareDesktop() && startVncServer(password)
           && changeScreen();
}

// Xvnc draws its cursor into the picture it sends to a viewer whose last
// pointer event (at first: none, taken as (0, 0)) was not where the X
// server's pointer is: the pointer starts at (0, 0), so that the pictures
// compare without a cursor until the viewer moves it.
bool XDesktop::prepareDesktop()
{
    const XDisplay x(display());
    return x.setRootCursor(CursorGlyph::Arrow) && x.warpPointer(QPoint(0, 0));
}

QImage XDesktop::screen()
{
    return XDisplay(display()).picture();
}

bool XDesktop::showPicture(const QImage &picture)
{
    return XDisplay(display()).setBackground(picture);
}

bool XDesktop::changeScreen()
{
    const XDisplay x(display());
    // The counter is incremented before use, so the first call asks for picture number 1, the next
    // for 2, always at the current screen size.
    return x.setBackground(flatPicture(x.screenSize(), ++m_pictureChanges));
}

QSize XDesktop::changeSize()
{
    const XDisplay x(display());
    // Toggles between the two sizes: at 800x600 it asks for 640x480, and at any other size for
    // 800x600.
    const QSize target = x.screenSize() == StartSize ? OtherSize : StartSize;
    // One of the X server's modes (Xvnc has both); "--fb" would leave the
    // output without a mode when the screen gets smaller.
    const QString mode = QStringLiteral("%1x%2").arg(target.width()).arg(target.height());
    // When xrandr cannot be run on this display or does not come out ok, the empty QSize tells the
    // caller the change failed.
    if (!ChildProcess::run(QStringLiteral("xrandr"), {QStringLiteral("-s"), mode}, WaitMs,
                           display())
             .ok)
        return QSize();
    // The size is read back, so a mode that xrandr accepted but the screen did not take also
    // yields an empty QSize.
    return x.screenSize() == target ? target : QSize();
}

bool XDesktop::recordInput()
{
    // Replaces any earlier recorder, dropping what it recorded; before the first call buttons()
    // and typedText() return empty strings.
    m_recorder = std::make_unique<XInputRecorder>(display());
    return m_recorder->isValid();
}

QString XDesktop::pointer()
{
    const QPoint at = XDisplay(display()).pointer();
    // A failed pointer query gives (-1, -1), which reads "at -1,-1".
    return QStringLiteral("at %1,%2").arg(at.x()).arg(at.y());
}

QString XDesktop::buttons()
{
    return m_recorder ? m_recorder->buttons() : QString();
}

QString XDesktop::typedText()
{
    return m_recorder ? m_recorder->typedText() : QString();
}

XCursor XDesktop::setCursorShape()
{
    const XDisplay x(display());
    // On failure an empty XCursor is returned; otherwise the shape is read back from the server
    // through XFixes.
    if (!x.setRootCursor(CursorGlyph::Hand))
        return {};
    return x.cursor();
}

QString XvncDesktop::unavailableReason() const
{
    // Both programs are needed: Xvnc to run, vncpasswd to write a password file. An empty string
    // means the desktop can run.
    if (!ChildProcess::isInstalled(QStringLiteral("Xvnc"))
        || !ChildProcess::isInstalled(QStringLiteral("vncpasswd")))
        return QStringLiteral("TigerVNC's Xvnc or vncpasswd is not installed "
                              "(scripts/install-deps.sh)");
    return QString();
}

QString XvncDesktop::version()
{
    return XvncProcess::version();
}

// A VNC password file as TigerVNC's vncpasswd writes it, for -rfbauth.
static bool writePasswordFile(const QString &path, const QString &password)
{
    // vncpasswd -f takes the password and a newline on standard input and writes the file's bytes
    // to its output; it needs no display.
    const ChildProcess::Outcome vncpasswd = ChildProcess::run(
        QStringLiteral("vncpasswd"), {QStringLiteral("-f")}, WaitMs, QString(),
        password.toUtf8() + '\n');
    if (!vncpasswd.ok)
        return false;
    QFile file(path);
    // Only a complete write counts as success.
    return file.open(QIODevice::WriteOnly)
           && file.write(vncpasswd.output) == vncpasswd.output.size();
}

bool XvncDesktop::startXServer(const QString &password)
{
    QStringList options;
    // These options are appended after XvncProcess's own arguments, which include -SecurityTypes
    // None; an empty password adds nothing.
    if (!password.isEmpty()) {
        const QString path = m_dir.filePath(QStringLiteral("passwd"));
        if (!writePasswordFile(path, password))
            return false;
        options = QStringList{QStringLiteral("-SecurityTypes"), QStringLiteral("VncAuth"),
                              QStringLiteral("-rfbauth"), path};
    }
    return m_xvnc.start(options);
}

X11vncDesktop::X11vncDesktop(XServer xServer) : m_xServer(xServer) {}

QString X11vncDesktop::unavailableReason() const
{
    if (!ChildProcess::isInstalled(QStringLiteral("x11vnc")))
        return QStringLiteral("x11vnc is not installed (scripts/install-deps.sh)");
    // Which X server program must be installed depends on the choice made at construction.
    const QString xServer =
        m_xServer == XServer::Xvfb ? QStringLiteral("Xvfb") : QStringLiteral("Xvnc");
    if (!ChildProcess::isInstalled(xServer))
        return QStringLiteral("%1 is not installed (scripts/install-deps.sh)").arg(xServer);
    return QString();
}

QString X11vncDesktop::version()
{
    // For Xvfb only its name is shown; serverName() adds the vendor and release the running server
    // reports.
    return QStringLiteral("%1, sharing %2 (%3)")
        .arg(X11vncProcess::version(),
             m_xServer == XServer::Xvfb ? QStringLiteral("Xvfb") : XvncProcess::version(),
             XDisplay(display()).serverName());
}

QString X11vncDesktop::display() const
{
    return m_xServer == XServer::Xvfb ? m_xvfb.display() : m_xvnc.display();
}

bool X11vncDesktop::startXServer(const QString &)
{
    // Errors go to m_error because errorString() reports one string for whichever of the three
    // processes failed.
    if (m_xServer == XServer::Xvfb) {
        if (m_xvfb.start())
            return true;
        m_error = m_xvfb.errorString();
        return false;
    }
    if (m_xvnc.start())
        return true;
    m_error = m_xvnc.errorString();
    return false;
}

bool X11vncDesktop::startVncServer(const QString &password)
{
    if (m_x11vnc.start(display(), password))
        return true;
    m_error = m_x11vnc.errorString();
    return false;
}

XCursor X11vncDesktop::setCursorShape()
{
    // x11vnc is down while the root cursor changes; if it does not come back, the shape is dropped
    // and errorString() holds x11vnc's error.
    m_x11vnc.stop();
    const XCursor shape = XDesktop::setCursorShape();
    if (!m_x11vnc.restart()) {
        m_error = m_x11vnc.errorString();
        return {};
    }
    return shape;
}

QString X11vncDesktop::sizeChangeUnsupported() const
{
    // Only the Xvfb setup reports a reason; an empty string means size changes are supported.
    if (m_xServer == XServer::Xvfb)
        return QStringLiteral("Debian's Xvfb offers RandR with one fixed mode, the size it was "
                              "started with, so its screen cannot change size; the row "
                              "\"x11vnc on Xvnc\" covers x11vnc's size changes");
    return QString();
}

// A VNC server under test with the desktop it serves, driven and inspected
// from the server's side (never through VNC), so that the end-to-end tests
// can compare what the viewer shows and sends with what the server has.
// Use it from the thread that created it.
#pragma once

#include "xdisplay.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

class RemoteDesktop
{
public:
    // "x11vnc" (sharing an Xvfb), "x11vnc on Xvnc" (sharing the X server of
    // TigerVNC's Xvnc, which can change its size), "QEMU" (a guest booted
    // from the test boot sector), "Xvnc" (TigerVNC's) or "GNOME" (GNOME's
    // own, on a headless GNOME compositor).
    static std::unique_ptr<RemoteDesktop> create(const QString &server);
    virtual ~RemoteDesktop() = default;

    // Why this server cannot run here (a program missing), or empty.
    virtual QString unavailableReason() const = 0;
    // The server's version and, where it shares one, its X server's.
    virtual QString version() = 0;
    // Starts it on a free loopback port, with VNC authentication when
    // `password` is not empty; returns once viewers can connect and the
    // desktop shows its first picture.
    virtual bool start(const QString &password = QString()) = 0;
    // Stops the VNC server and starts it again on the same port.
    virtual bool restart() = 0;
    // Kills the VNC server at once (SIGKILL), as a crash would.
    virtual void kill() = 0;
    virtual int port() const = 0;
    virtual QString errorString() const = 0;
    // What a viewer must be given besides the server's address: a desktop
    // that always asks for a password, started without one, has one of its
    // own.
    virtual QStringList viewerArguments() const { return QStringList(); }

    // What the desktop shows now, without a cursor.
    virtual QImage screen() = 0;
    // Shows this picture over the whole desktop; false where the desktop
    // cannot show an arbitrary picture (QEMU's guest draws its own).
    virtual bool showPicture(const QImage &picture) = 0;
    // Changes what the desktop shows, from the server's side.
    virtual bool changeScreen() = 0;
    // A flat picture (lossless in every encoding) that differs with every
    // change number.
    static QImage flatPicture(QSize size, int change);
    // Why the desktop cannot change its size here, or empty.
    virtual QString sizeChangeUnsupported() const { return QString(); }
    // Changes the desktop's size from the server's side (back again on the
    // next call); returns the new size once the desktop has it, else an
    // invalid size.
    virtual QSize changeSize() = 0;

    // Starts recording the input that reaches the desktop.
    virtual bool recordInput() = 0;
    // Where the pointer went: "at X,Y" on an X server; "moved DX,DY" for
    // QEMU's guest, whose PS/2 mouse reports movements only (y up).
    virtual QString pointer() = 0;
    // Buttons pressed and released, in X's numbers, e.g. "1+ 3+ 3- 1-".
    virtual QString buttons() = 0;
    // The text of the keys that reached the desktop (Return as "\r").
    virtual QString typedText() = 0;
    // Why the wheel cannot be seen here, or empty.
    virtual QString wheelUnsupported() const { return QString(); }
    // Whether the first key presses of each connection can be lost on the
    // desktop's side, whatever the viewer (GNOME's compositor loses those
    // that come before it has set its virtual keyboard up).
    virtual bool losesFirstKeys() const { return false; }

    // Gives the desktop a cursor shape that the server sends to viewers, and
    // returns it as the desktop shows it; a null image where the server
    // sends none.
    virtual XCursor setCursorShape() = 0;
    // Hides the cursor, or shows it again, the way an application does
    // while the user types, so that the server sends an empty cursor shape;
    // false where the desktop cannot do that.
    virtual bool setCursorHidden(bool) { return false; }
};

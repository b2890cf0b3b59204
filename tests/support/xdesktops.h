// The remote desktops on an X server: TigerVNC's Xvnc, and x11vnc sharing an
// Xvfb or an Xvnc. See remotedesktop.h.
#pragma once

#include "remotedesktop.h"
#include "x11vncprocess.h"
#include "xinputrecorder.h"
#include "xvfbprocess.h"
#include "xvncprocess.h"

#include <QTemporaryDir>

// What every X desktop does alike: pictures, size changes with RandR, input
// recorded by a small X client, the root window's cursor. Each starts with a
// flat picture and the arrow of X's core cursor font (the same on every
// machine, unlike a themed cursor); setCursorShape() changes it to a hand.
class XDesktop : public RemoteDesktop
{
public:
    bool start(const QString &password) final;
    QImage screen() override;
    bool showPicture(const QImage &picture) override;
    bool changeScreen() override;
    QSize changeSize() override;
    bool recordInput() override;
    QString pointer() override;
    QString buttons() override;
    QString typedText() override;
    XCursor setCursorShape() override;

protected:
    // The X display of the desktop, e.g. ":3".
    virtual QString display() const = 0;
    // The X server, then the VNC server (one and the same for Xvnc).
    virtual bool startXServer(const QString &password) = 0;
    virtual bool startVncServer(const QString &password) = 0;
    // The pointer at (0, 0) and the arrow cursor.
    bool prepareDesktop();

    static const QSize StartSize;

private:
    std::unique_ptr<XInputRecorder> m_recorder;
    int m_pictureChanges = 0;
};

class XvncDesktop : public XDesktop
{
public:
    QString unavailableReason() const override;
    QString version() override;
    bool restart() override { return m_xvnc.restart() && prepareDesktop(); }
    void kill() override { m_xvnc.kill(); }
    int port() const override { return m_xvnc.port(); }
    QString errorString() const override { return m_xvnc.errorString(); }
    // Everything Xvnc has logged since it started.
    QByteArray log() const { return m_xvnc.log(); }

protected:
    QString display() const override { return m_xvnc.display(); }
    bool startXServer(const QString &password) override;
    bool startVncServer(const QString &) override { return true; }

private:
    QTemporaryDir m_dir;
    XvncProcess m_xvnc{StartSize};
};

// x11vnc 0.9.16 (with the Xvfb of Debian 12, and with TigerVNC's viewer as
// well) crashes (SIGSEGV) when the X cursor changes while it watches it: the
// cursor is set before x11vnc starts, and x11vnc is started anew to show
// another one.
class X11vncDesktop : public XDesktop
{
public:
    enum class XServer { Xvfb, Xvnc };
    explicit X11vncDesktop(XServer xServer);

    QString unavailableReason() const override;
    QString version() override;
    bool restart() override { return m_x11vnc.restart(); }
    void kill() override { m_x11vnc.kill(); }
    int port() const override { return m_x11vnc.port(); }
    QString errorString() const override { return m_error; }
    QString sizeChangeUnsupported() const override;
    XCursor setCursorShape() override;

protected:
    QString display() const override;
    bool startXServer(const QString &password) override;
    bool startVncServer(const QString &password) override;

private:
    const XServer m_xServer;
    XvfbProcess m_xvfb{StartSize};
    XvncProcess m_xvnc{StartSize};
    X11vncProcess m_x11vnc;
    QString m_error;
};

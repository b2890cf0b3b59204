// GNOME's own desktop (see gnomesession.h) with one X client on it, under
// Xwayland: a window that mutter shows fullscreen over the whole monitor,
// which shows the pictures and the cursor the tests set and records the
// input that reaches it. GNOME's server is in its default mode, mirroring
// the monitor: a size change of the monitor ends the VNC session, and the
// next connection gets the new size. See remotedesktop.h.
#pragma once

#include "gnomesession.h"
#include "remotedesktop.h"
#include "xinputrecorder.h"

#include <QTimer>

#include <memory>

class GnomeDesktop : public RemoteDesktop
{
public:
    // The monitor's size, upright; turned, it still fits a 1920x1200 screen.
    static const QSize MonitorSize;

    GnomeDesktop();
    QString unavailableReason() const override { return GnomeSession::unavailableReason(); }
    QString version() override { return GnomeSession::version(); }
    bool start(const QString &password) override;
    bool restart() override { return m_session.restartServer(); }
    void kill() override { m_session.killServer(); }
    int port() const override { return m_session.port(); }
    QString errorString() const override;
    QStringList viewerArguments() const override;

    QImage screen() override;
    bool showPicture(const QImage &picture) override;
    bool changeScreen() override;
    // Turns the monitor by 90 degrees, or back: this ends the VNC session.
    QSize changeSize() override;

    bool recordInput() override { return m_client && m_client->isValid(); }
    QString pointer() override;
    QString buttons() override;
    QString typedText() override;
    bool losesFirstKeys() const override { return true; }

    XCursor setCursorShape() override;
    bool setCursorHidden(bool hidden) override;

private:
    bool showClient();
    bool clientFills(QSize size) const;
    void repaintForNewViewers();

    GnomeSession m_session{MonitorSize};
    QString m_ownPassword;
    // Keeps the X client's cursor hidden while it lasts (XFixes).
    std::unique_ptr<XDisplay> m_x;
    std::unique_ptr<XInputRecorder> m_client;
    QImage m_picture;
    QTimer m_newViewerWatch;
    int m_encodingsAnnounced = 0;
    QSize m_size = MonitorSize;
    int m_pictureChanges = 0;
    QString m_error;
};

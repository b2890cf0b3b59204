/*
 * Maps server names to RemoteDesktop subclasses and draws test pictures; create returns null for
 * unlisted names.
 */
#include "remotedesktop.h"

#include "gnomedesktop.h"
#include "qemudesktop.h"
#include "xdesktops.h"

#include <QPainter>

std::unique_ptr<RemoteDesktop> RemoteDesktop::create(const QString &server)
{
    if (server == QLatin1String("x11vnc"))
        return std::make_unique<X11vncDesktop>(X11vncDesktop::XServer::Xvfb);
    if (server == QLatin1String("x11vnc on Xvnc"))
        return std::make_unique<X11vncDesktop>(X11vncDesktop::XServer::Xvnc);
    if (server == QLatin1String("Xvnc"))
        return std::make_unique<XvncDesktop>();
    if (server == QLatin1String("QEMU"))
        return std::make_unique<QemuDesktop>();
    if (server == QLatin1String("GNOME"))
        return std::make_unique<GnomeDesktop>();
    return nullptr;
}

QImage RemoteDesktop::flatPicture(QSize size, int change)
{
    QImage picture(size, QImage::Format_RGB32);
    // Each change shifts the hue 47 degrees (wrapping at 360), the white box 10 pixels right and
    // the blue box 5 down: change 2 gives hue 94, white at x 60, blue at y 210.
    picture.fill(QColor::fromHsv(change * 47 % 360, 160, 200));
    QPainter painter(&picture);
    painter.fillRect(QRect(40 + 10 * change, 30, 200, 120), Qt::white);
    painter.fillRect(QRect(60, 200 + 5 * change, 90, 90), QColor(20, 40, 160));
    return picture;
}

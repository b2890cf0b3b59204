#include "remotedesktop.h"

#include "qemudesktop.h"
#include "xdesktops.h"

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
    return nullptr;
}

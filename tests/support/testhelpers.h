// Small helpers that several tests need: a free loopback port, the viewer's
// status texts, and the status screen as a user must see it. Header only.
#pragma once

#include <QImage>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback port on which nothing listens (it was free a moment ago).
inline int unusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The reason the viewer gives when it cannot reach host:port.
inline QString couldNotConnect(const QString &host, int port)
{
    return QStringLiteral("Could not connect to %1:%2").arg(host).arg(port);
}

// The status line during the retry series against 127.0.0.1:port.
inline QString reconnectingText(int port, int attempt)
{
    return QStringLiteral("Reconnecting to 127.0.0.1:%1 (attempt %2 of 8)...")
        .arg(port)
        .arg(attempt);
}

// What the widget shows, in a format whose pixels compare directly.
inline QImage grabbed(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// What a user sees while there is no frame: the status line, white on black,
// centred in the widget's font.
inline QImage statusScreen(QWidget *widget, const QString &text)
{
    QImage image(widget->size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(widget->font());
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

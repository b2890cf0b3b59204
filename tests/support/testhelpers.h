// Small helpers that several tests need: a port that refuses, the viewer's
// status texts, and the status screen as a user must see it. Header only.
#pragma once

#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback port that refuses connections while the object lives: its
// socket is bound but never listens, so the kernel answers every connection
// attempt with a reset, and no other socket can bind the port meanwhile
// (this one does not allow address reuse).
class RefusingPort
{
public:
    RefusingPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    // 0 when no port could be had.
    int port() const { return m_port; }

private:
    const int m_fd;
    int m_port = 0;
};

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

// What the widget has really painted so far: its part of its window's
// backing store, not a fresh rendering as QWidget::grab() makes.
inline QImage onScreen(QWidget *widget)
{
    QWidget *window = widget->window();
    const QPoint origin = widget->mapTo(window, QPoint(0, 0));
    return window->screen()
        ->grabWindow(window->winId(), origin.x(), origin.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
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

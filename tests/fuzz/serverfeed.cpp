#include "serverfeed.h"

#include "rfbwire.h"
#include "viewer/vncwidget.h"

#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// How long one wait of the server thread lasts before it looks at its stop flag.
constexpr int PollMs = 100;

// RFB 3.8, security type None accepted, ServerInit of width x height with the
// viewer's own pixel format and the desktop name "fuzz".
QByteArray opening(quint8 width, quint8 height)
{
    using namespace wire;
    return version(3, 8) + securityTypes({security::None}) + securityResult(0)
        + serverInit(width, height, "fuzz");
}

// A listening UNIX socket in a directory of its own, for the whole process.
class Listener
{
public:
    Listener()
    {
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("server")));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!m_dir.isValid() || size_t(path.size()) >= sizeof(address.sun_path))
            qFatal("no directory for the feed's socket");
        memcpy(address.sun_path, path.constData(), size_t(path.size()));
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || listen(m_fd, 4) != 0)
            qFatal("the feed's socket cannot listen: %s", strerror(errno));
        m_path = QString::fromLocal8Bit(path);
    }
    ~Listener() { close(m_fd); }

    QString path() const { return m_path; }

    // The next viewer's connection, non-blocking; -1 once stop is set.
    int accept(const std::atomic<bool> &stop) const
    {
        while (!stop) {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, PollMs) > 0)
                return accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        return -1;
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    int m_fd = -1;
};

// The server's side of one connection, on a thread of its own: sends the
// bytes while reading what the viewer sends, ends its stream, then reads
// until the viewer has closed its side or stop is set.
class Conversation
{
public:
    Conversation(int fd, const std::atomic<bool> &stop) : m_fd(fd), m_stop(stop) {}
    ~Conversation() { close(m_fd); }

    void play(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size() && exchange(POLLOUT)) {
            const ssize_t n = send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent),
                                   MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                return;
        }
        shutdown(m_fd, SHUT_WR);
        while (exchange(0)) {
        }
    }

private:
    // Waits for `events` while reading (and dropping) what the viewer sends.
    // False once the viewer has gone or stop is set.
    bool exchange(short events)
    {
        while (!m_stop) {
            pollfd entry{m_fd, short(events | POLLIN), 0};
            if (poll(&entry, 1, PollMs) <= 0)
                continue;
            if ((entry.revents & POLLIN) && !drain())
                return false;
            if (entry.revents & (POLLERR | POLLHUP))
                return false;
            if (entry.revents & events)
                return true;
        }
        return false;
    }

    bool drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n > 0)
                continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    const int m_fd;
    const std::atomic<bool> &m_stop;
};

Listener &listener()
{
    static Listener instance;
    return instance;
}

} // namespace

void prepareViewerFeed()
{
    // The viewer passes the library's lines on to this category; its
    // failure lines would fill the fuzzer's output.
    QLoggingCategory::setFilterRules(QStringLiteral("quillfrost.libvncclient.warning=false"));
    listener();
}

QString feedViewer(const uint8_t *data, size_t size)
{
    const quint8 width = size > 0 ? data[0] : 0;
    const quint8 height = size > 1 ? data[1] : 0;
    const QByteArray bytes = opening(width, height)
        + QByteArray(reinterpret_cast<const char *>(data) + std::min<size_t>(size, 2),
                     qsizetype(size - std::min<size_t>(size, 2)));
    std::atomic<bool> stop{false};
    std::thread server([&] {
        const int fd = listener().accept(stop);
        if (fd >= 0)
            Conversation(fd, stop).play(bytes);
    });

    QString reason;
    {
        // Any port: a UNIX socket is reached by its path alone.
        VncWidget viewer(listener().path(), 5900, QString());
        QEventLoop loop;
        QObject::connect(&viewer, &VncWidget::disconnected, &loop, [&](const QString &why) {
            reason = why;
            loop.quit();
        });
        loop.exec();
    }
    stop = true;
    server.join();
    return reason;
}

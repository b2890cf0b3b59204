// Writes the seed corpus of the fuzz target (serverfeed.h): well-formed
// server messages of every encoding and message the viewer takes, one file
// each. Pixel encodings, cursors and desktop-size changes are recorded from
// libvncserver (the test server) as it encodes a 64 x 64 picture; what it
// does not send on request is written from the protocol.
//
//   make_fuzz_seeds DIRECTORY
#include "noisepicture.h"
#include "rfbwire.h"
#include "testserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QRandomGenerator>

#include <rfb/rfbproto.h>

#include <cstdio>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wire;

namespace {

const QSize Desktop(64, 64);
// A server that has said nothing for this long has sent its whole update.
const int IdleMs = 300;

enum class Picture {
    // Solid quarters on top (fills, subrectangles), noise of 16 colours bottom
    // left (palettes), a smooth gradient bottom right.
    Mixed,
    // Solid areas only: what RRE and CoRRE send as subrectangles, not raw.
    Solid,
    // Random colours everywhere: what Tight sends as JPEG.
    Photo,
};

QImage solidPicture()
{
    QImage image(Desktop, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 255));
    QPainter painter(&image);
    painter.fillRect(0, 0, 32, 32, QColor(255, 0, 0));
    painter.fillRect(8, 8, 5, 3, QColor(255, 255, 0));
    painter.fillRect(40, 44, 17, 9, QColor(0, 255, 0));
    return image;
}

QImage mixedPicture()
{
    QImage image = solidPicture();
    QPainter painter(&image);
    painter.drawImage(0, 32, noisePicture(QSize(32, 32), 7));
    QLinearGradient gradient(32, 32, 64, 64);
    gradient.setColorAt(0, QColor(10, 200, 30));
    gradient.setColorAt(1, QColor(240, 20, 160));
    painter.fillRect(32, 32, 32, 32, gradient);
    return image;
}

QImage photoPicture()
{
    QImage image(Desktop, QImage::Format_RGB32);
    QRandomGenerator random(11);
    for (int y = 0; y < Desktop.height(); ++y) {
        for (int x = 0; x < Desktop.width(); ++x)
            image.setPixel(x, y, 0xff000000u | random.bounded(0x1000000u));
    }
    return image;
}

QImage seedPicture(Picture picture)
{
    switch (picture) {
    case Picture::Solid:
        return solidPicture();
    case Picture::Photo:
        return photoPicture();
    case Picture::Mixed:
        break;
    }
    return mixedPicture();
}

QImage cursorPicture()
{
    QImage image(8, 12, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter(&image).fillRect(1, 1, 4, 8, QColor(0, 0, 0));
    return image;
}

// A viewer's side of the protocol, written by hand: everything the server
// sends after its ServerInit is recorded.
class RecordingClient
{
public:
    explicit RecordingClient(int port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
            && handshake();
    }
    ~RecordingClient() { close(m_fd); }

    bool connected() const { return m_connected; }

    // The viewer's pixel format, these encodings, then a request for the
    // whole desktop.
    void ask(const QList<quint32> &encodings, bool incremental)
    {
        QByteArray setEncodings = u8(rfbSetEncodings) + u8(0) + u16(quint16(encodings.size()));
        for (quint32 encoding : encodings)
            setEncodings += u32(encoding);
        const QByteArray format = serverInit(0, 0).mid(4, 16);
        send(u8(rfbSetPixelFormat) + QByteArray(3, '\0') + format + setEncodings
             + u8(rfbFramebufferUpdateRequest) + u8(incremental ? 1 : 0) + u16(0) + u16(0)
             + u16(quint16(Desktop.width())) + u16(quint16(Desktop.height())));
    }

    // What the server sends until it has been quiet for IdleMs.
    QByteArray recordUntilQuiet()
    {
        QByteArray bytes;
        char buffer[65536];
        pollfd entry{m_fd, POLLIN, 0};
        while (poll(&entry, 1, IdleMs) > 0) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }

private:
    void send(const QByteArray &bytes) { ::send(m_fd, bytes.constData(), size_t(bytes.size()), 0); }

    bool receive(char *buffer, size_t size)
    {
        return recv(m_fd, buffer, size, MSG_WAITALL) == ssize_t(size);
    }

    // RFB 3.8 with security type None, shared; reads up to the end of ServerInit.
    bool handshake()
    {
        char buffer[256];
        if (!receive(buffer, 12))
            return false;
        send(version(3, 8));
        quint8 types = 0;
        if (!receive(reinterpret_cast<char *>(&types), 1) || !receive(buffer, types))
            return false;
        send(u8(security::None));
        if (!receive(buffer, 4))
            return false;
        send(u8(1));
        quint32 nameLength = 0;
        if (!receive(buffer, 20) || !receive(reinterpret_cast<char *>(&nameLength), 4))
            return false;
        nameLength = ntohl(nameLength);
        return nameLength < sizeof(buffer) && receive(buffer, nameLength);
    }

    const int m_fd;
    bool m_connected = false;
};

struct Recording
{
    const char *name;
    QList<quint32> encodings;
    Picture picture = Picture::Mixed;
    // Whether the server may send JPEG when a quality level is asked for.
    bool lossy = false;
    // Done once the first update has been recorded; a second update, asked
    // for incrementally, is then recorded too.
    std::function<void(TestServer &)> change = nullptr;
};

QList<Recording> recordings()
{
    const auto setCursor = [](TestServer &server) {
        server.setCursor(cursorPicture(), std::vector<uint8_t>(8 * 12, 1), QPoint(1, 1));
    };
    return {
        {"raw", {rfbEncodingRaw}},
        {"rre", {rfbEncodingRRE}, Picture::Solid},
        {"corre", {rfbEncodingCoRRE}, Picture::Solid},
        {"hextile", {rfbEncodingHextile}},
        {"zlib", {rfbEncodingZlib, rfbEncodingCompressLevel0 + 6}},
        {"zrle", {rfbEncodingZRLE}},
        {"ultra", {rfbEncodingUltra}},
        {"tight", {rfbEncodingTight, rfbEncodingCompressLevel0 + 6}},
        {"tight-compress-0", {rfbEncodingTight, rfbEncodingCompressLevel0}},
        {"tight-jpeg-quality-5",
         {rfbEncodingTight, rfbEncodingCompressLevel0 + 6, rfbEncodingQualityLevel0 + 5},
         Picture::Photo, true},
        {"tight-jpeg-quality-9",
         {rfbEncodingTight, rfbEncodingCompressLevel0 + 9, rfbEncodingQualityLevel0 + 9},
         Picture::Photo, true},
        {"tight-lastrect", {rfbEncodingTight, rfbEncodingLastRect}},
        {"richcursor", {rfbEncodingRaw, rfbEncodingRichCursor}, Picture::Solid, false, setCursor},
        {"xcursor", {rfbEncodingRaw, rfbEncodingXCursor}, Picture::Solid, false, setCursor},
        {"newfbsize", {rfbEncodingRaw, rfbEncodingNewFBSize}, Picture::Solid, false,
         [](TestServer &server) { server.resize(48, 80); }},
        {"supported-encodings-server-identity",
         {rfbEncodingRaw, rfbEncodingSupportedEncodings, rfbEncodingServerIdentity}},
    };
}

QByteArray record(const Recording &recording)
{
    TestServer server(Desktop.width(), Desktop.height());
    server.setImage(seedPicture(recording.picture));
    server.setLossyEncodingsAllowed(recording.lossy);
    if (!server.start())
        qFatal("the test server does not start");
    RecordingClient client(server.port());
    if (!client.connected())
        qFatal("no connection to the test server");
    client.ask(recording.encodings, false);
    QByteArray bytes = client.recordUntilQuiet();
    if (recording.change) {
        recording.change(server);
        client.ask(recording.encodings, true);
        bytes += client.recordUntilQuiet();
    }
    return bytes;
}

// LZO1X: a run of up to 238 literal bytes, then the end of the stream.
QByteArray lzoLiterals(const QByteArray &bytes)
{
    return u8(quint8(17 + bytes.size())) + bytes + u8(0x11) + u8(0) + u8(0);
}

// UltraZip: x counts the subrectangles; here one raw 2 x 2.
QByteArray ultraZip()
{
    const QByteArray subrectangle = u16(4) + u16(4) + u16(2) + u16(2) + u32(rfbEncodingRaw)
        + u32(0x00ff0000).repeated(4);
    const QByteArray lzo = lzoLiterals(subrectangle);
    return update(1, 0, 64, 0, quint32(rfbEncodingUltraZip), u32(quint32(lzo.size())) + lzo);
}

// What libvncserver does not send on request, from the protocol.
QList<std::pair<const char *, QByteArray>> written()
{
    const QByteArray screen = u32(1) + u16(0) + u16(0) + u16(48) + u16(40) + u32(0);
    return {
        {"copyrect", update(16, 16, 16, 16, rfbEncodingCopyRect, u16(0) + u16(0))},
        {"ultrazip", ultraZip()},
        {"pointerpos", update(10, 20, 0, 0, quint32(rfbEncodingPointerPos), {})},
        {"keyboard-led-state", update(0, 0, 0, 0, quint32(rfbEncodingKeyboardLedState), {})},
        {"supported-messages",
         update(0, 0, 64, 0, quint32(rfbEncodingSupportedMessages), QByteArray(64, '\xff'))},
        {"extended-desktop-size",
         update(0, 0, 48, 40, quint32(rfbEncodingExtDesktopSize),
                u8(1) + QByteArray(3, '\0') + screen)},
        {"xvp-init", u8(rfbXvp) + u8(0) + u8(1) + u8(rfbXvp_Init)},
        {"bell", bell()},
        {"server-cut-text", cutTextHeader(5) + "hello"},
        {"colour-map", u8(rfbSetColourMapEntries) + u8(0) + u16(0) + u16(2)
                           + u16(0xffff) + u16(0) + u16(0) + u16(0) + u16(0xffff) + u16(0)},
        {"text-chat", u8(rfbTextChat) + QByteArray(3, '\0') + u32(5) + "hello"},
    };
}

void write(const QDir &dir, const char *name, const QByteArray &messages)
{
    QFile file(dir.filePath(QString::fromLatin1(name)));
    const QByteArray size = u8(quint8(Desktop.width())) + u8(quint8(Desktop.height()));
    if (!file.open(QIODevice::WriteOnly) || file.write(size + messages) < 0)
        qFatal("cannot write %s", qPrintable(file.fileName()));
    std::printf("%s: %lld bytes\n", name, static_cast<long long>(messages.size()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds DIRECTORY\n");
        return 1;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    for (const Recording &recording : recordings())
        write(dir, recording.name, record(recording));
    for (const auto &[name, messages] : written())
        write(dir, name, messages);
    return 0;
}

// The rows that start after a normal opening of a 64 x 64 desktop.
#include "hostilecases.h"

#include "rfbwire.h"

#include <QBuffer>
#include <QImage>
#include <QSize>

using namespace std::chrono_literals;
using namespace wire;
using Ending = HostileCase::Ending;

namespace {

// A normal opening, then these bytes; the server then ends the stream.
Script after(const QByteArray &bytes)
{
    return opening() << step::send(bytes);
}

QByteArray extendedDesktopSize(int width, int height)
{
    const QByteArray screen = u32(1) + u16(0) + u16(0) + u16(quint16(width))
        + u16(quint16(height)) + u32(0);
    return update(0, 0, width, height, encoding::ExtendedDesktopSize,
                  u8(1) + QByteArray(3, '\0') + screen);
}

std::vector<HostileCase> sizeAndBoundsCases()
{
    return {
        {"NewFBSize 0 x 0", after(update(0, 0, 0, 0, encoding::NewFramebufferSize, {}))},
        {"NewFBSize 65535 x 65535",
         after(update(0, 0, 65535, 65535, encoding::NewFramebufferSize, {}))},
        {"ExtendedDesktopSize 65535 x 65535", after(extendedDesktopSize(65535, 65535))},
        {"raw rectangle past the right edge",
         after(update(60, 0, 10, 1, encoding::Raw, QByteArray(40, '\0')))},
        {"rectangle at 65535,65535",
         after(update(65535, 65535, 2, 2, encoding::Raw, QByteArray(16, '\0')))},
        {"CopyRect from outside the desktop",
         after(update(0, 0, 16, 16, encoding::CopyRect, u16(60000) + u16(60000)))},
        {"RRE subrectangle outside its rectangle",
         after(update(0, 0, 16, 16, encoding::Rre,
                      u32(1) + u32(0xff) + u32(0xff00) + u16(60) + u16(60) + u16(100) + u16(100)))},
    };
}

// 16 MiB of zeros in about 16 KiB.
QByteArray zlibBomb()
{
    return zlibStream(QByteArray(16 << 20, '\0'));
}

// LZO1X: a run of up to 238 literal bytes, then the end of the stream.
QByteArray lzoLiterals(const QByteArray &bytes)
{
    return u8(quint8(17 + bytes.size())) + bytes + u8(0x11) + u8(0) + u8(0);
}

// UltraZip data of one raw subrectangle of 0 x 0 pixels.
QByteArray ultraZipOfEmptySubrectangle()
{
    const QByteArray lzo = lzoLiterals(u16(0) + u16(0) + u16(0) + u16(0) + u32(encoding::Raw));
    return u32(quint32(lzo.size())) + lzo;
}

std::vector<HostileCase> compressedCases()
{
    const QByteArray bomb = zlibBomb();
    // Tight: basic compression on stream 0 with the copy filter.
    const QByteArray tight = u8(0x00) + compactLength(int(bomb.size())) + bomb;
    return {
        {"zlib bomb in a Zlib rectangle",
         after(update(0, 0, 16, 16, encoding::Zlib, u32(quint32(bomb.size())) + bomb))},
        {"zlib bomb in a ZRLE rectangle",
         after(update(0, 0, 16, 16, encoding::Zrle, u32(quint32(bomb.size())) + bomb))},
        {"zlib bomb in a Tight rectangle", after(update(0, 0, 16, 16, encoding::Tight, tight))},
        // x is the number of subrectangles. The buffer size the library
        // works out from the width overflows an int: nothing is allocated,
        // and the subrectangle is decompressed to a null pointer.
        {"UltraZip rectangle 65535 wide",
         after(update(1, 0, 65535, 0, encoding::UltraZip, ultraZipOfEmptySubrectangle()))},
    };
}

QByteArray jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(200, 40, 90));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG"))
        qFatal("Qt's JPEG image writer is missing");
    return buffer.data();
}

QByteArray tightJpeg(int width, int height)
{
    return tightJpegUpdate(QRect(0, 0, width, height), jpeg(width, height));
}

// Rich cursors of 32 x 32, each in an update of its own.
QByteArray cursorFlood(int shapes)
{
    const QByteArray pixels(32 * 32 * 4, '\x7f');
    const QByteArray mask(32 * 4, '\xf0');
    return update(3, 3, 32, 32, encoding::RichCursor, pixels + mask).repeated(shapes);
}

std::vector<HostileCase> messageCases()
{
    return {
        {"Tight JPEG rectangle", after(tightJpeg(16, 16))},
        {"cut text over the library's limit", after(cutTextHeader((1u << 20) + 1))},
        {"text chat over the library's limit",
         after(u8(11) + QByteArray(3, '\0') + u32(10 * 1024 * 1024 + 1))},
        {"unknown message type", after(u8(0x7f))},
        {"unknown rectangle encoding", after(update(0, 0, 1, 1, 0x12345678, {}))},
        {"cursor flood: 5000 shapes", after(cursorFlood(5000))},
        {"cursor over the library's size limit",
         after(update(0, 0, 65535, 65535, encoding::RichCursor, {}))},
        {"truncated update",
         after(updateHeader(1) + rectangle(0, 0, 64, 64, encoding::Raw) + QByteArray(1000, '\0'))},
        {"stalls in the middle of an update",
         opening() << step::send(updateHeader(1) + rectangle(0, 0, 64, 64, encoding::Raw))
                   << step::stall()},
    };
}

QByteArray rreSubrectangles(int count)
{
    return (u32(0xff0000) + u16(0) + u16(0) + u16(1) + u16(1)).repeated(count);
}

std::vector<HostileCase> endlessSessionCases()
{
    const QByteArray oneRed = update(0, 0, 1, 1, encoding::Raw, u32(0xff0000));
    const QByteArray rre = update(0, 0, 64, 64, encoding::Rre, u32(0xffffffff) + u32(0));
    const QList<QStringList> input = inputMeanwhile();
    return {
        {"a message drips in at one byte a second",
         opening() << step::drip(oneRed.left(2), 1s) << step::reached()
                   << step::drip(oneRed.mid(2), 1s),
         Ending::Close, input},
        {"RRE with 0xFFFFFFFF subrectangles streamed at full speed",
         opening() << step::send(rre + rreSubrectangles(1 << 17)) << step::reached()
                   << step::repeat(rreSubrectangles(1 << 13)),
         Ending::Close, input},
        // Every empty update makes the viewer send an update request:
        // enough of them fill its send buffer. A send that stays blocked
        // ends the connection, whatever the server sends meanwhile.
        {"stops reading, sends a Bell every 0.5 s, input follows",
         opening() << step::stopReading() << step::floodWhileRead(updateHeader(0).repeated(1024))
                   << step::reached() << step::repeat(bell(), 500ms),
         Ending::GiveUp, input, ScriptedServer::Buffers::Small},
    };
}

// DesktopSize changes, alternating between two sizes.
QByteArray sizeChanges(int count, QSize first, QSize second)
{
    QByteArray changes;
    for (int i = 0; i < count; ++i) {
        const QSize size = i % 2 ? second : first;
        changes += update(0, 0, size.width(), size.height(), encoding::NewFramebufferSize, {});
    }
    return changes;
}

// The largest area the viewer takes is 64 Mi pixels, 8192 x 8192: 256 MiB a
// picture. At that size the flood goes on without end: the close request
// comes in the middle of it, once the viewer has taken 20 sizes (it asks for
// a whole picture at each, and for the next update after each), and must
// take effect. The window's backing store alone is one such picture, so the
// row has a bound of its own; holding a second or third picture of the
// remote screen, or every size in turn, goes past it.
std::vector<HostileCase> sizeFloodCases()
{
    const QSize largest(8192, 8192);
    const QSize lessOneRow(8192, 8191);
    return {
        {"200 DesktopSize changes, 16384 x 16384 and 16384 x 16383",
         after(sizeChanges(200, QSize(16384, 16384), QSize(16384, 16383)))},
        {"DesktopSize changes without end, 8192 x 8192 and 8192 x 8191",
         opening() << step::send(sizeChanges(40, largest, lessOneRow))
                   << step::awaitUpdateRequests(1 + 2 * 20) << step::reached()
                   << step::repeat(sizeChanges(2, largest, lessOneRow)),
         Ending::Close, {}, ScriptedServer::Buffers::Normal, 768},
    };
}

// Pointer moves and key presses, long enough to be still under way when the
// server plays its part.
QList<QStringList> flowingInput()
{
    QList<QStringList> input = {{"windowfocus", "WINDOW"}};
    for (int i = 0; i < 20; ++i)
        input << QStringList{"mousemove", "--window", "WINDOW", QString::number(10 + i), "10"};
    input << QStringList{"key", "a", "b", "c", "Return"};
    return input;
}

// The viewer asks for each update once, besides its first request; the
// library's own request at the end of the update with the SupportedMessages
// rectangle would be one more. (The viewer's own request for that update may
// or may not get out before the connection ends.)
QString noRequestOfTheLibrary(const std::vector<ClientMessage> &messages)
{
    const auto requests =
        std::count_if(messages.cbegin(), messages.cend(), [](const ClientMessage &message) {
            return message.type() == ClientMessage::UpdateRequest;
        });
    if (requests <= 2)
        return QString();
    return QStringLiteral("The viewer sent %1 update requests for one update").arg(requests);
}

// The viewer never asks for SupportedMessages; a server that sends it anyway,
// while the user's input flows, ends the connection before the library can
// act on it: neither a request of the library's own nor input switched off.
std::vector<HostileCase> unaskedSupportedMessagesCases()
{
    const auto lastInUpdate = [](quint8 flags) {
        return opening() << step::reached() << step::awaitInput(3)
                         << step::send(updateHeader(2) + rectangle(0, 0, 1, 1, encoding::Raw)
                                       + u32(0xff0000)
                                       + rectangle(0, 0, 64, 0, encoding::SupportedMessages)
                                       + supportedMessages(flags, flags))
                         << step::stall();
    };
    return {
        {"SupportedMessages with every bit set, last in an update, input flows",
         lastInUpdate(0xff), Ending::GiveUp, flowingInput(), ScriptedServer::Buffers::Normal, 0,
         noRequestOfTheLibrary},
        {"SupportedMessages with every bit clear, last in an update, input flows",
         lastInUpdate(0x00), Ending::GiveUp, flowingInput(), ScriptedServer::Buffers::Normal, 0,
         noRequestOfTheLibrary},
    };
}

// A close must end the connection at once by itself, even while the server
// keeps it alive: a message that never ends drips in, a byte at a time, too
// often for any stall rule to end it.
std::vector<HostileCase> closeWhileAliveCases()
{
    const int length = 1 << 20;
    return {
        {"cut text that never ends, a byte every 0.3 s",
         opening() << step::send(cutTextHeader(length)) << step::reached()
                   << step::drip(QByteArray(length, 'x'), std::chrono::milliseconds(300)),
         Ending::Close},
    };
}

// The first segment after the start of image (JFIF's APP0) claims 65535
// bytes: far more than the data holds.
QByteArray jpegWithOverlongSegment(int width, int height)
{
    QByteArray data = jpeg(width, height);
    data.replace(4, 2, u16(0xffff));
    return data;
}

// Tight JPEG rectangles that libvncclient's own decoder writes past the
// framebuffer with (empty ones on the edge: it decodes them at the picture's
// size) or reads past the data with, on a 16 x 16 desktop.
std::vector<HostileCase> jpegCases()
{
    const QByteArray picture = jpeg(16, 16);
    return {
        {"Tight JPEG 16 x 0 on the bottom edge",
         opening(16, 16) << step::send(tightJpegUpdate(QRect(0, 16, 16, 0), picture))},
        {"Tight JPEG 0 x 0 in the bottom right corner",
         opening(16, 16) << step::send(tightJpegUpdate(QRect(16, 16, 0, 0), picture))},
        {"Tight JPEG whose first segment runs past its data",
         opening(16, 16) << step::send(tightJpegUpdate(QRect(0, 0, 16, 16),
                                                       jpegWithOverlongSegment(16, 16)))},
    };
}

} // namespace

std::vector<HostileCase> floodAndUnaskedCases()
{
    std::vector<HostileCase> cases = sizeFloodCases();
    for (auto *group : {&unaskedSupportedMessagesCases, &closeWhileAliveCases}) {
        for (HostileCase &c : group())
            cases.push_back(std::move(c));
    }
    return cases;
}

std::vector<HostileCase> sessionCases()
{
    std::vector<HostileCase> cases = sizeAndBoundsCases();
    for (auto *group : {&compressedCases, &messageCases, &endlessSessionCases, &jpegCases}) {
        for (HostileCase &c : group())
            cases.push_back(std::move(c));
    }
    return cases;
}

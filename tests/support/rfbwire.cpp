/*
 * Builds RFB server messages as bytes and splits a viewer's byte stream back into messages.
 * Big-endian integer helpers are concatenated into each message; clientMessageLength sizes one
 * message from its type and length fields, and clientMessages walks the stream with it.
 */
#include "rfbwire.h"

#include <QtEndian>

namespace wire {

QByteArray u8(quint8 value)
{
    return QByteArray(1, char(value));
}

QByteArray u16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray u32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray u64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray version(int major, int minor)
{
    // Numbers are zero-padded to three digits and never cut, so version(3, 8) is the 12-byte line
    // while a number above 999 makes it longer.
    return QByteArray("RFB ") + QByteArray::number(major).rightJustified(3, '0') + '.'
        + QByteArray::number(minor).rightJustified(3, '0') + '\n';
}

QByteArray securityTypes(const QList<quint8> &types)
{
    // The count is one byte, so a list of more than 255 types wraps; types are written in the
    // given order, duplicates included.
    QByteArray bytes = u8(quint8(types.size()));
    for (quint8 type : types)
        bytes += u8(type);
    return bytes;
}

QByteArray securityResult(quint32 result)
{
    return u32(result);
}

// 32 bits a pixel, depth 24, little-endian, true colour, 8 bits a channel
// with red in bits 16-23: what the viewer asks for anyway.
static QByteArray pixelFormat()
{
    // Bits per pixel, depth, big-endian 0, true colour 1, three channel maxima, shifts 16, 8, 0
    // and three padding bytes: 16 bytes.
    return u8(32) + u8(24) + u8(0) + u8(1) + u16(255) + u16(255) + u16(255) + u8(16) + u8(8)
        + u8(0) + QByteArray(3, '\0');
}

QByteArray serverInitWithoutName(int width, int height, quint32 nameLength)
{
    // Width and height are cut to 16 bits; the fixed part is 2 + 2 + 16 + 4 = 24 bytes before the
    // name.
    return u16(quint16(width)) + u16(quint16(height)) + pixelFormat() + u32(nameLength);
}

QByteArray serverInit(int width, int height, const QByteArray &name)
{
    return serverInitWithoutName(width, height, quint32(name.size())) + name;
}

QByteArray pixels(quint32 colour, int count)
{
    QByteArray pixel(4, '\0');
    // The top byte is cleared and the pixel stored little-endian, so 0x112233 becomes 33 22 11 00.
    qToLittleEndian(colour & 0xffffff, pixel.data());
    return pixel.repeated(count);
}

QByteArray updateHeader(int rectangles)
{
    return u8(0) + u8(0) + u16(quint16(rectangles));
}

QByteArray rectangle(int x, int y, int width, int height, quint32 encoding)
{
    return u16(quint16(x)) + u16(quint16(y)) + u16(quint16(width)) + u16(quint16(height))
        + u32(encoding);
}

QByteArray update(int x, int y, int width, int height, quint32 encoding, const QByteArray &data)
{
    return updateHeader(1) + rectangle(x, y, width, height, encoding) + data;
}

QByteArray compactLength(int length)
{
    // Example: 300 is 2 * 128 + 44, so the first byte is 44 | 0x80 = 0xAC and the second 0x02; a
    // third byte, unmasked, appears only above 16383.
    QByteArray bytes = u8(quint8(length & 0x7f));
    if (length > 0x7f) {
        bytes[0] = char(bytes[0] | 0x80);
        bytes += u8(quint8((length >> 7) & 0x7f));
        if (length > 0x3fff) {
            bytes[1] = char(bytes[1] | 0x80);
            bytes += u8(quint8(length >> 14));
        }
    }
    return bytes;
}

QByteArray zlibStream(const QByteArray &bytes)
{
    // qCompress puts the uncompressed length in front of the stream.
    return qCompress(bytes, 9).mid(4);
}

QByteArray supportedMessages(quint8 everyClientFlag, quint8 everyServerFlag)
{
    // Every one of the 32 bytes of each half repeats the flag, so 0xff claims all 256 message
    // types.
    return QByteArray(32, char(everyClientFlag)) + QByteArray(32, char(everyServerFlag));
}

QByteArray tightJpegUpdate(const QRect &rect, const QByteArray &jpeg)
{
    return update(rect.x(), rect.y(), rect.width(), rect.height(), encoding::Tight,
                  u8(0x90) + compactLength(int(jpeg.size())) + jpeg);
}

QByteArray bell()
{
    return u8(2);
}

QByteArray cutTextHeader(quint32 length)
{
    return u8(3) + QByteArray(3, '\0') + u32(length);
}

QByteArray fence(quint32 flags, const QByteArray &payload)
{
    // Type 248, three padding bytes, flags, one length byte, payload: 9 bytes plus the payload,
    // which is appended whole even when the length byte wraps.
    return u8(248) + QByteArray(3, '\0') + u32(flags) + u8(quint8(payload.size())) + payload;
}

QByteArray endOfContinuousUpdates()
{
    return u8(150);
}

} // namespace wire

quint16 ClientMessage::u16(int at) const
{
    return qFromBigEndian<quint16>(bytes.constData() + at);
}

quint32 ClientMessage::u32(int at) const
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

QString ClientMessage::describe() const
{
    const QRect a = area();
    const QString place =
        QStringLiteral("%1,%2 %3x%4").arg(a.x()).arg(a.y()).arg(a.width()).arg(a.height());
    switch (type()) {
    case UpdateRequest:
        return QStringLiteral("update request, %1, %2")
            .arg(flag() ? QStringLiteral("incremental") : QStringLiteral("whole"), place);
    case EnableContinuousUpdates:
        return QStringLiteral("continuous updates %1, %2")
            .arg(flag() ? QStringLiteral("on") : QStringLiteral("off"), place);
    case Fence:
        return QStringLiteral("fence, flags %1, payload \"%2\"")
            .arg(fenceFlags(), 0, 16)
            .arg(QString::fromLatin1(fencePayload()));
    default:
        return QStringLiteral("message type %1").arg(type());
    }
}

int clientMessageLength(const QByteArray &stream, int at)
{
    // needs(n) yields n when that many bytes remain from `at`, else 0; for variable lengths the
    // fixed header is checked first so the length field can be read: SetEncodings with 3 encodings
    // needs 4 + 12 = 16 bytes.
    const int left = int(stream.size()) - at;
    auto needs = [left](int length) { return left >= length ? length : 0; };
    auto field = [&](int offset, int size) -> quint32 {
        const char *p = stream.constData() + at + offset;
        return size == 1   ? quint8(*p)
               : size == 2 ? qFromBigEndian<quint16>(p)
                           : qFromBigEndian<quint32>(p);
    };
    switch (quint8(stream[at])) {
    case ClientMessage::SetPixelFormat:
        return needs(20);
    case ClientMessage::SetEncodings:
        return needs(4) ? needs(4 + 4 * int(field(2, 2))) : 0;
    case ClientMessage::UpdateRequest:
    case ClientMessage::EnableContinuousUpdates:
        return needs(10);
    case ClientMessage::Key:
        return needs(8);
    case ClientMessage::Pointer:
        return needs(6);
    case ClientMessage::CutText:
        return needs(8) ? needs(8 + int(field(4, 4))) : 0;
    case ClientMessage::Fence:
        return needs(9) ? needs(9 + int(field(8, 1))) : 0;
    default:
        return -1;
    }
}

std::vector<ClientMessage> clientMessages(const QByteArray &stream, int handshakeBytes)
{
    std::vector<ClientMessage> messages;
    int at = handshakeBytes;
    // Lengths of 0 (partial) and -1 (unknown type) both end the walk, since the following
    // message's start cannot be found.
    while (at < stream.size()) {
        const int length = clientMessageLength(stream, at);
        if (length <= 0)
            break;
        messages.push_back({stream.mid(at, length)});
        at += length;
    }
    return messages;
}

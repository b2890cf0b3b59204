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
    return QByteArray("RFB ") + QByteArray::number(major).rightJustified(3, '0') + '.'
        + QByteArray::number(minor).rightJustified(3, '0') + '\n';
}

QByteArray securityTypes(const QList<quint8> &types)
{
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
    return u8(32) + u8(24) + u8(0) + u8(1) + u16(255) + u16(255) + u16(255) + u8(16) + u8(8)
        + u8(0) + QByteArray(3, '\0');
}

QByteArray serverInitWithoutName(int width, int height, quint32 nameLength)
{
    return u16(quint16(width)) + u16(quint16(height)) + pixelFormat() + u32(nameLength);
}

QByteArray serverInit(int width, int height, const QByteArray &name)
{
    return serverInitWithoutName(width, height, quint32(name.size())) + name;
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
    return u8(248) + QByteArray(3, '\0') + u32(flags) + u8(quint8(payload.size())) + payload;
}

QByteArray endOfContinuousUpdates()
{
    return u8(150);
}

} // namespace wire

Script openingUpToServerInit()
{
    using namespace wire;
    return {step::send(version(3, 8)),
            step::expect(12),
            step::send(securityTypes({security::None})),
            step::expect(1),
            step::send(securityResult(0)),
            step::expect(1)};
}

Script opening(int width, int height)
{
    return openingUpToServerInit() << step::messagesFollow()
                                   << step::send(wire::serverInit(width, height));
}

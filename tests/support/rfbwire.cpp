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

namespace {

// A viewer message: a fixed part, then a variable one whose length, in
// units, is a big-endian field of the fixed part (none when lengthSize is 0).
struct Layout
{
    int fixed;
    int lengthAt = 0;
    int lengthSize = 0;
    int unit = 1;
};

bool layoutOf(quint8 type, Layout *layout)
{
    switch (type) {
    case viewer::SetPixelFormat: *layout = {20}; return true;
    case viewer::SetEncodings: *layout = {4, 2, 2, 4}; return true;
    case viewer::UpdateRequest: *layout = {10}; return true;
    case viewer::KeyEvent: *layout = {8}; return true;
    case viewer::PointerEvent: *layout = {6}; return true;
    case viewer::ClientCutText: *layout = {8, 4, 4}; return true;
    case viewer::EnableContinuousUpdates: *layout = {10}; return true;
    case viewer::ClientFence: *layout = {9, 8, 1}; return true;
    default: return false;
    }
}

quint32 bigEndianAt(const QByteArray &bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

} // namespace

QList<quint8> viewerMessageTypes(const QByteArray &sent)
{
    QList<quint8> types;
    qsizetype at = 0;
    Layout layout;
    while (at < sent.size() && layoutOf(quint8(sent.at(at)), &layout)) {
        if (sent.size() - at < layout.fixed)
            break;
        const qint64 size = layout.fixed
            + qint64(layout.unit) * bigEndianAt(sent, at + layout.lengthAt, layout.lengthSize);
        if (sent.size() - at < size)
            break;
        types << quint8(sent.at(at));
        at += size;
    }
    return types;
}

QByteArray bell()
{
    return u8(2);
}

QByteArray cutTextHeader(quint32 length)
{
    return u8(3) + QByteArray(3, '\0') + u32(length);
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

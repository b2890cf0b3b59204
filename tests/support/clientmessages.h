// What a viewer sent after the RFB handshake, message by message, read from
// the bytes a proxy passed on (HoldingProxy::viewerBytes()): for tests that
// check what reached the server. Written from the protocol: the messages a
// viewer sends (RFB 3.8) and those of continuous updates and fences.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <QtEndian>

#include <vector>

struct ClientMessage
{
    enum Type : quint8 {
        SetPixelFormat = 0,
        SetEncodings = 2,
        UpdateRequest = 3,
        Key = 4,
        Pointer = 5,
        CutText = 6,
        EnableContinuousUpdates = 150,
        Fence = 248,
    };

    QByteArray bytes; // the whole message, its type first

    quint8 type() const { return quint8(bytes[0]); }
    quint16 u16(int at) const { return qFromBigEndian<quint16>(bytes.constData() + at); }
    quint32 u32(int at) const { return qFromBigEndian<quint32>(bytes.constData() + at); }

    // UpdateRequest, EnableContinuousUpdates: the incremental or enable flag and the area.
    bool flag() const { return bytes[1] != 0; }
    QRect area() const { return QRect(u16(2), u16(4), u16(6), u16(8)); }
    // Fence.
    quint32 fenceFlags() const { return u32(4); }
    QByteArray fencePayload() const { return bytes.mid(9); }

    // A line for a failure message, e.g. "update request, incremental, 0,0 64x64".
    QString describe() const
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
};

// Length of the message that starts at `at`, or 0 when it is unknown or not
// all there yet.
inline int clientMessageLength(const QByteArray &stream, int at)
{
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
        return 0;
    }
}

// The messages after the handshake: 14 bytes for RFB 3.8 without
// authentication (version, security type, ClientInit). Stops at a message
// it does not know or that is not all there.
inline std::vector<ClientMessage> clientMessages(const QByteArray &stream, int handshakeBytes = 14)
{
    std::vector<ClientMessage> messages;
    int at = handshakeBytes;
    while (at < stream.size()) {
        const int length = clientMessageLength(stream, at);
        if (length == 0)
            break;
        messages.push_back({stream.mid(at, length)});
        at += length;
    }
    return messages;
}

// RFB on the wire (numbers big-endian), written from the protocol (RFB 3.3
// to 3.8 with the common extensions): what a server sends, as bytes, so that
// a ScriptedServer's script can say exactly what it sends; and what a viewer
// sent, message by message, read from the bytes a test peer kept
// (ForwardingProxy::viewerBytes(), ScriptedServer::viewerMessages()): for
// tests that check what reached the server.
#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>

#include <vector>

namespace wire {

namespace security {
constexpr quint8 None = 1;
constexpr quint8 VncPassword = 2;
constexpr quint8 AnonymousTls = 18;
constexpr quint8 VeNCrypt = 19;
constexpr quint8 AppleDh = 30;         // ARD
constexpr quint8 MsLogonII = 113;      // UltraVNC
constexpr quint32 MsLogon = 0xfffffffa; // UltraVNC, named by RFB 3.3 servers only
constexpr quint32 VeNCryptTlsNone = 257;
} // namespace security

namespace encoding {
constexpr quint32 Raw = 0;
constexpr quint32 CopyRect = 1;
constexpr quint32 Rre = 2;
constexpr quint32 Hextile = 5;
constexpr quint32 Zlib = 6;
constexpr quint32 Tight = 7;
constexpr quint32 Zrle = 16;
constexpr quint32 UltraZip = 0xffff0009;
constexpr quint32 RichCursor = 0xffffff11;
constexpr quint32 LastRect = 0xffffff20;
constexpr quint32 NewFramebufferSize = 0xffffff21;
constexpr quint32 ExtendedDesktopSize = 0xfffffecc;
constexpr quint32 SupportedMessages = 0xfffe0001;
} // namespace encoding

QByteArray u8(quint8 value);
QByteArray u16(quint16 value);
QByteArray u32(quint32 value);
QByteArray u64(quint64 value);

// "RFB 003.008\n"
QByteArray version(int major, int minor);
// RFB 3.7 and later: the number of types, then one byte each.
QByteArray securityTypes(const QList<quint8> &types);
// 0: accepted. 1: failed, followed in RFB 3.8 by a reason.
QByteArray securityResult(quint32 result);
// Size, the viewer's 32-bit true-colour pixel format and the desktop name.
QByteArray serverInit(int width, int height, const QByteArray &name = "hostile");
// ServerInit up to and including the length of the name.
QByteArray serverInitWithoutName(int width, int height, quint32 nameLength);

// `count` pixels of one colour (0xRRGGBB) in the viewer's pixel format of
// ServerInit: 32 bits, little-endian.
QByteArray pixels(quint32 colour, int count);

QByteArray updateHeader(int rectangles);
QByteArray rectangle(int x, int y, int width, int height, quint32 encoding);
// One rectangle alone in an update.
QByteArray update(int x, int y, int width, int height, quint32 encoding, const QByteArray &data);
// Tight's length of 1 to 3 bytes, 7 bits each, least significant first.
QByteArray compactLength(int length);
// zlib-compressed bytes as one stream (header, data, checksum).
QByteArray zlibStream(const QByteArray &bytes);
// An update of one Tight rectangle of JPEG data (compression control 0x90).
QByteArray tightJpegUpdate(const QRect &rect, const QByteArray &jpeg);

// The client-to-server half (32 bytes of bit flags, bit n of byte n / 8
// for message type n) and the server-to-client half.
QByteArray supportedMessages(quint8 everyClientFlag, quint8 everyServerFlag);

QByteArray bell();
// ServerCutText up to and including the declared length.
QByteArray cutTextHeader(quint32 length);

namespace fenceflag {
constexpr quint32 BlockBefore = 1u << 0;
constexpr quint32 BlockAfter = 1u << 1;
constexpr quint32 SyncNext = 1u << 2;
constexpr quint32 Request = 1u << 31;
} // namespace fenceflag

// ServerFence; the length byte says payload.size() (cut to 8 bits).
QByteArray fence(quint32 flags, const QByteArray &payload);
QByteArray endOfContinuousUpdates();

} // namespace wire

// One message a viewer sent: the messages a viewer sends (RFB 3.8) and those
// of continuous updates and fences.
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
    quint16 u16(int at) const;
    quint32 u32(int at) const;

    // UpdateRequest, EnableContinuousUpdates: the incremental or enable flag and the area.
    bool flag() const { return bytes[1] != 0; }
    QRect area() const { return QRect(u16(2), u16(4), u16(6), u16(8)); }
    // Fence.
    quint32 fenceFlags() const { return u32(4); }
    QByteArray fencePayload() const { return bytes.mid(9); }

    // A line for a failure message, e.g. "update request, incremental, 0,0 64x64".
    QString describe() const;
};

// Length of the message that starts at `at`: 0 when it is not all there
// yet, -1 when its type is unknown.
int clientMessageLength(const QByteArray &stream, int at);

// The messages after the handshake: 14 bytes for RFB 3.8 without
// authentication (version, security type, ClientInit). Stops at a message
// it does not know or that is not all there.
std::vector<ClientMessage> clientMessages(const QByteArray &stream, int handshakeBytes = 14);

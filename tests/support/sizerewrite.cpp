/*
 * Filters both directions of an RFB connection so that desktop sizes the server announces can be
 * replaced by the added rules. UnitStream buffers arriving bytes and cuts them into protocol
 * units. ServerStream follows the server's handshake and messages and calls SizeRewriter::rewrite
 * on each size field in ServerInit and in NewFramebufferSize rectangles. ViewerStream replaces
 * SetEncodings so that the server sends only the two rectangle encodings ServerStream can follow.
 * The mutex guards both the rules and the count of rewrites.
 */
#include "sizerewrite.h"

#include "rfbwire.h"

#include <QtEndian>

#include <algorithm>
#include <functional>

namespace {

// Raw pixel data is skipped as width × height × 4 bytes, so the pixel format is taken to have 32
// bits per pixel.
constexpr quint64 BytesPerPixel = 4;

quint16 be16(const QByteArray &bytes, int at)
{
    return qFromBigEndian<quint16>(bytes.constData() + at);
}

quint32 be32(const QByteArray &bytes, int at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

// One direction of a connection, split into units. Bytes are held back only
// until the unit they belong to is complete; pixel data and anything past a
// unit that cannot be followed are passed on as they come.
class UnitStream : public StreamFilter
{
public:
    QByteArray filter(const QByteArray &arrived) override
    {
        m_in.append(arrived);
        QByteArray out;
        // The loop runs while each advance makes progress and stops at an incomplete unit or once
        // blind.
        while (!m_in.isEmpty() && advance(&out)) {
        }
        return out;
    }

protected:
    // Handles the next unit; false while it is incomplete.
    virtual bool step(QByteArray *out) = 0;

    bool has(qsizetype count) const { return m_in.size() >= count; }
    void pass(qsizetype count, QByteArray *out)
    {
        out->append(m_in.left(count));
        m_in.remove(0, count);
    }
    // Passes a whole unit on once it is there.
    bool passUnit(qsizetype count, QByteArray *out)
    {
        if (!has(count))
            return false;
        pass(count, out);
        return true;
    }
    // The next `count` bytes are passed on without being parsed, even when they arrive over
    // several filter() calls.
    void skip(quint64 count) { m_skip = count; }
    void giveUp() { m_blind = true; }

    QByteArray m_in;

private:
    bool advance(QByteArray *out)
    {
        // Blind returns false so that filter()'s loop ends after passing everything buffered.
        if (m_blind) {
            pass(m_in.size(), out);
            return false;
        }
        if (m_skip > 0) {
            // Only what is buffered goes out: with 10000 to skip and 4000 buffered, 4000 pass and
            // 6000 stay to skip.
            const qsizetype count = qsizetype(std::min<quint64>(m_skip, quint64(m_in.size())));
            pass(count, out);
            m_skip -= quint64(count);
            return true;
        }
        return step(out);
    }

    quint64 m_skip = 0;
    bool m_blind = false;
};

// Server to viewer: version, security types, security result (RFB 3.8, no
// password), ServerInit, then messages.
class ServerStream : public UnitStream
{
public:
    using Rewrite = std::function<void(QByteArray &unit, int at)>;
    explicit ServerStream(Rewrite rewrite) : m_rewrite(std::move(rewrite)) {}

private:
    enum class State { Version, SecurityTypes, SecurityResult, ServerInit, Message, Rectangle };

    bool step(QByteArray *out) override
    {
        switch (m_state) {
        case State::Version:
            // The 12-byte version string.
            return passAndGo(12, State::SecurityTypes, out);
        case State::SecurityTypes:
            return securityTypes(out);
        case State::SecurityResult:
            return passAndGo(4, State::ServerInit, out);
        case State::ServerInit:
            return serverInit(out);
        case State::Message:
            return message(out);
        case State::Rectangle:
            return rectangle(out);
        }
        return false;
    }

    bool passAndGo(qsizetype count, State next, QByteArray *out)
    {
        if (!passUnit(count, out))
            return false;
        m_state = next;
        return true;
    }

    bool securityTypes(QByteArray *out)
    {
        // The filter loop only calls this with m_in non-empty. The first byte is the count of
        // types, and zero means a refusal.
        if (m_in[0] == 0) { // a refusal with its reason follows
            giveUp();
            return true;
        }
        // The count byte plus the types: a count of 2 passes 3 bytes.
        return passAndGo(1 + quint8(m_in[0]), State::SecurityResult, out);
    }

    bool serverInit(QByteArray *out)
    {
        // The first check lets the name length at offset 20 be read. The 24 fixed bytes are
        // followed by the name.
        if (!has(24) || !has(24 + qsizetype(be32(m_in, 20))))
            return false;
        // Width and height are the first four bytes and are rewritten before the unit is passed
        // on.
        m_rewrite(m_in, 0);
        return passAndGo(24 + qsizetype(be32(m_in, 20)), State::Message, out);
    }

    bool message(QByteArray *out)
    {
        switch (quint8(m_in[0])) {
        case 0: // FramebufferUpdate
            if (!has(4))
                return false;
            // The rectangle count sits at offset 2, and an update with no rectangles goes straight
            // back to reading messages.
            m_rectanglesLeft = be16(m_in, 2);
            return passAndGo(4, m_rectanglesLeft > 0 ? State::Rectangle : State::Message, out);
        case 2: // Bell
            return passAndGo(1, State::Message, out);
        case 3: // ServerCutText
            if (!has(8))
                return false;
            // The text length is at offset 4, and the text itself is skipped.
            skip(be32(m_in, 4));
            return passAndGo(8, State::Message, out);
        // A message type whose length cannot be worked out leaves the rest of the stream unparsed.
        default:
            giveUp();
            return true;
        }
    }

    bool rectangle(QByteArray *out)
    {
        if (!has(12))
            return false;
        // A rectangle header is x, y, width and height (16 bits each), then the encoding at offset
        // 8. The rewrite at 4 changes width and height.
        const quint32 encoding = be32(m_in, 8);
        if (encoding == wire::encoding::NewFramebufferSize) {
            m_rewrite(m_in, 4);
        } else if (encoding != wire::encoding::Raw) {
            giveUp();
            return true;
        }
        const quint64 pixelBytes = quint64(be16(m_in, 4)) * be16(m_in, 6) * BytesPerPixel;
        --m_rectanglesLeft;
        // This always succeeds because has(12) was checked. The skip is set afterwards so that it
        // covers the bytes after the header; for example, a 64×64 Raw rectangle skips 16384 bytes.
        passAndGo(12, m_rectanglesLeft > 0 ? State::Rectangle : State::Message, out);
        if (encoding == wire::encoding::Raw)
            skip(pixelBytes);
        return true;
    }

    const Rewrite m_rewrite;
    State m_state = State::Version;
    int m_rectanglesLeft = 0;
};

// Viewer to server: version, security choice, ClientInit, then messages, of
// which SetEncodings is replaced by one that asks for Raw and desktop-size only.
class ViewerStream : public UnitStream
{
private:
    bool step(QByteArray *out) override
    {
        if (m_handshakeLeft > 0) {
            // The count of 3 stands for the 12-byte version, then the one-byte security choice,
            // then the one-byte ClientInit.
            const qsizetype unit = m_handshakeLeft == 3 ? 12 : 1; // version, choice, ClientInit
            if (!passUnit(unit, out))
                return false;
            --m_handshakeLeft;
            return true;
        }
        const int length = clientMessageLength(m_in, 0);
        // A negative length cannot be followed, and a zero length means more bytes are needed.
        if (length < 0) {
            giveUp();
            return true;
        }
        if (length == 0)
            return false;
        if (quint8(m_in[0]) != ClientMessage::SetEncodings)
            return passUnit(length, out);
        m_in.remove(0, length);
        // The replacement is type 2, a padding byte, a count of 2, and Raw and NewFramebufferSize:
        // 12 bytes.
        out->append(wire::u8(2) + wire::u8(0) + wire::u16(2) + wire::u32(wire::encoding::Raw)
                    + wire::u32(wire::encoding::NewFramebufferSize));
        return true;
    }

    int m_handshakeLeft = 3;
};

} // namespace

void SizeRewriter::add(QSize from, QSize to)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.emplace_back(from, to);
}

int SizeRewriter::rewrites() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rewrites;
}

std::unique_ptr<StreamFilter> SizeRewriter::serverFilter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null filter when there are no rules.
    if (m_rules.empty())
        return nullptr;
    // The filter calls back through `this`, so this SizeRewriter must outlive it.
    return std::make_unique<ServerStream>([this](QByteArray &unit, int at) { rewrite(unit, at); });
}

std::unique_ptr<StreamFilter> SizeRewriter::viewerFilter() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_rules.empty())
        return nullptr;
    return std::make_unique<ViewerStream>();
}

void SizeRewriter::rewrite(QByteArray &unit, int at)
{
    // The announced width and height are read as big-endian 16-bit values before locking.
    const QSize announced(be16(unit, at), be16(unit, at + 2));
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &[from, to] : m_rules) {
        // The first rule matching the announced size wins, and a size no rule matches is left
        // unchanged.
        if (from == announced) {
            unit.replace(at, 4, wire::u16(quint16(to.width())) + wire::u16(quint16(to.height())));
            ++m_rewrites;
            return;
        }
    }
}

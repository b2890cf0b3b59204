// A server behind VeNCrypt's anonymous TLS (TLSNone) that sends two updates
// in one TLS record: the library reads the first, and the second waits,
// decrypted, inside GnuTLS, where neither select() nor the library's buffer
// count sees it. The viewer must show it without waiting for more traffic.
#include "support/loopbackproxy.h"
#include "support/testhelpers.h"
#include "testaccess.h"

#include <QTest>

#include <gnutls/gnutls.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const int Timeout = 30000;
const QSize ScreenSize(320, 240);
// The first update's raw rectangle (24000 bytes) spans two TLS records and
// more than the library's 8 KB read buffer, so the library reads its tail
// straight from GnuTLS, no more than it needs; the second update, at the end
// of the same record, stays behind.
const QRect FirstRect(0, 0, 100, 60);
const QRect SecondRect(100, 100, 4, 4);
const QRgb FirstColour = 0x00c03030;
const QRgb SecondColour = 0x0030c030;

using Bytes = std::vector<uint8_t>;

void put16(Bytes &out, uint16_t value)
{
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void put32(Bytes &out, uint32_t value)
{
    put16(out, uint16_t(value >> 16));
    put16(out, uint16_t(value));
}

// A FramebufferUpdate of one raw rectangle in one colour, in the pixel
// format the viewer asks for (32 bits, little endian words 0x00RRGGBB).
Bytes rawUpdate(const QRect &rect, QRgb colour)
{
    Bytes out{0, 0};
    put16(out, 1);
    put16(out, uint16_t(rect.x()));
    put16(out, uint16_t(rect.y()));
    put16(out, uint16_t(rect.width()));
    put16(out, uint16_t(rect.height()));
    put32(out, 0); // raw
    for (int i = 0; i < rect.width() * rect.height(); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(uint8_t(colour >> shift));
    return out;
}

Bytes serverInit()
{
    Bytes out;
    put16(out, uint16_t(ScreenSize.width()));
    put16(out, uint16_t(ScreenSize.height()));
    const uint8_t format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    out.insert(out.end(), format, format + 16);
    put32(out, 3);
    out.insert(out.end(), {'t', 'l', 's'});
    return out;
}

// The VeNCrypt TLSNone conversation on the server's side, then the two
// updates in one record once the viewer has asked for a picture. Plain
// blocking sockets: the test ends the connection by closing it.
class TlsServer
{
public:
    TlsServer()
    {
        if (m_listener.listenOnFreePort())
            m_thread = std::thread([this] { m_sentBoth = serve(); });
    }
    ~TlsServer()
    {
        m_stop = true;
        if (m_connection >= 0)
            shutdown(m_connection, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_session)
            gnutls_deinit(m_session);
        if (m_credentials)
            gnutls_anon_free_server_credentials(m_credentials);
        if (m_connection >= 0)
            close(m_connection);
    }
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;
    int port() const { return m_listener.port(); }
    bool sentBoth() const { return m_sentBoth; }

private:
    bool serve()
    {
        if (!m_listener.waitForViewer(m_stop))
            return false;
        m_connection = m_listener.accept();
        return m_connection >= 0 && greet() && secure() && waitForUpdateRequest() && sendBoth();
    }

    bool sendPlain(const Bytes &bytes)
    {
        return send(m_connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    bool readPlain(size_t count)
    {
        std::vector<uint8_t> buffer(count);
        return recv(m_connection, buffer.data(), count, MSG_WAITALL) == ssize_t(count);
    }

    // Version, security type VeNCrypt (19), VeNCrypt 0.2, sub-type TLSNone (257).
    bool greet()
    {
        const char version[] = "RFB 003.008\n";
        return sendPlain(Bytes(version, version + 12)) && readPlain(12)
               && sendPlain({1, 19}) && readPlain(1) && sendPlain({0, 2}) && readPlain(2)
               && sendPlain({0, 1, 0, 0, 1, 1}) && readPlain(4) && sendPlain({1});
    }

    // The handshake with anonymous credentials, then the security result,
    // ClientInit and ServerInit inside TLS.
    bool secure()
    {
        gnutls_anon_allocate_server_credentials(&m_credentials);
        gnutls_init(&m_session, GNUTLS_SERVER);
        gnutls_priority_set_direct(m_session, "NORMAL:+ANON-ECDH:+ANON-DH", nullptr);
        gnutls_credentials_set(m_session, GNUTLS_CRD_ANON, m_credentials);
        gnutls_transport_set_int(m_session, m_connection);
        int result;
        do
            result = gnutls_handshake(m_session);
        while (result < 0 && !gnutls_error_is_fatal(result));
        Bytes ok;
        put32(ok, 0);
        return result >= 0 && sendSecure(ok) && readSecure(1) && sendSecure(serverInit());
    }

    // GnuTLS puts at most 16 KB into one record: the rest goes into the next.
    bool sendSecure(const Bytes &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = gnutls_record_send(m_session, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    bool readSecure(size_t count)
    {
        std::vector<uint8_t> buffer(count);
        size_t got = 0;
        while (got < count) {
            const ssize_t n = gnutls_record_recv(m_session, buffer.data() + got, count - got);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        m_lastRead = buffer;
        return true;
    }

    // Client messages up to the first FramebufferUpdateRequest.
    bool waitForUpdateRequest()
    {
        for (;;) {
            if (!readSecure(1))
                return false;
            switch (m_lastRead[0]) {
            case 0: // SetPixelFormat
                if (!readSecure(19))
                    return false;
                break;
            case 2: // SetEncodings
                if (!readSecure(3) || !readSecure(4 * ((m_lastRead[1] << 8) | m_lastRead[2])))
                    return false;
                break;
            case 3: // FramebufferUpdateRequest
                return readSecure(9);
            default:
                return false;
            }
        }
    }

    bool sendBoth()
    {
        Bytes record = rawUpdate(FirstRect, FirstColour);
        const Bytes second = rawUpdate(SecondRect, SecondColour);
        record.insert(record.end(), second.begin(), second.end());
        return sendSecure(record);
    }

    loopbackproxy::Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connection{-1};
    gnutls_anon_server_credentials_t m_credentials = nullptr;
    gnutls_session_t m_session = nullptr;
    std::vector<uint8_t> m_lastRead;
    std::atomic<bool> m_sentBoth{false};
    std::thread m_thread;
};

bool shows(VncWidget *widget, const QRect &rect, QRgb colour)
{
    const QImage image = grabbed(widget);
    return image.pixel(rect.center()) == (colour | 0xff000000u);
}

} // namespace

class TestTlsRecord : public QObject
{
    Q_OBJECT

private slots:
    void secondMessageOfARecordIsShownAtOnce();
};

void TestTlsRecord::secondMessageOfARecordIsShownAtOnce()
{
    TlsServer server;
    VncWidget widget(QStringLiteral("127.0.0.1"), server.port(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(server.sentBoth(), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(shows(&widget, FirstRect, FirstColour), Timeout);
    QTRY_VERIFY_WITH_TIMEOUT(shows(&widget, SecondRect, SecondColour), Timeout);
    widget.close();
    QVERIFY(VncWidgetTestAccess::thread(&widget)->wait(Timeout));
}

QTEST_MAIN(TestTlsRecord)
#include "tst_tlsrecord.moc"

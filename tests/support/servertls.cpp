/*
 * Holds a GnuTLS server session with anonymous credentials on one socket. The constructor sets it
 * up, handshake() is called again until it returns 1, and send() and receive() then turn GnuTLS's
 * retry codes into 0 and every other failure into -1. Session keeps the GnuTLS types out of the
 * header.
 */
#include "servertls.h"

#include <gnutls/gnutls.h>

#include <fcntl.h>
#include <poll.h>

struct ServerTls::Session
{
    gnutls_anon_server_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
};

ServerTls::ServerTls(int socket) : m_session(new Session)
{
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    gnutls_anon_allocate_server_credentials(&m_session->credentials);
    gnutls_init(&m_session->session, GNUTLS_SERVER);
    // Anonymous credentials need anonymous key exchanges, so ANON-ECDH and ANON-DH are added to
    // the NORMAL defaults.
    gnutls_priority_set_direct(m_session->session, "NORMAL:+ANON-ECDH:+ANON-DH", nullptr);
    gnutls_credentials_set(m_session->session, GNUTLS_CRD_ANON, m_session->credentials);
    gnutls_transport_set_int(m_session->session, socket);
}

ServerTls::~ServerTls()
{
    gnutls_deinit(m_session->session);
    gnutls_anon_free_server_credentials(m_session->credentials);
}

int ServerTls::handshake()
{
    const int result = gnutls_handshake(m_session->session);
    if (result == GNUTLS_E_SUCCESS)
        return 1;
    return gnutls_error_is_fatal(result) ? -1 : 0;
}

short ServerTls::events() const
{
    // A direction of 0 means the interrupted call was reading.
    return gnutls_record_get_direction(m_session->session) == 0 ? POLLIN : POLLOUT;
}

// GnuTLS puts at most 16 KB into one record: a longer send goes out in
// several calls, each its own record.
ssize_t ServerTls::send(const char *data, size_t size)
{
    const ssize_t sent = gnutls_record_send(m_session->session, data, size);
    if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED)
        return 0;
    return sent > 0 ? sent : -1;
}

ssize_t ServerTls::receive(char *buffer, size_t size)
{
    const ssize_t got = gnutls_record_recv(m_session->session, buffer, size);
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED)
        return 0;
    // A zero from gnutls_record_recv is the viewer's orderly close, so it is reported as the end
    // of the connection.
    return got > 0 ? got : -1;
}

bool ServerTls::hasPending() const
{
    return gnutls_record_check_pending(m_session->session) > 0;
}

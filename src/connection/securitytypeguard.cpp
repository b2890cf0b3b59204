#include "connection/securitytypeguard.h"

#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include <sys/socket.h>

namespace {

// The line libvncclient 0.9.14 logs with the security type it is about to run.
const char SelectedTypeFormat[] = "Selected Security Scheme %d\n";

thread_local rfbClient *t_setupClient = nullptr;

// The security types the viewer can really use: none, the VNC password, and
// VeNCrypt, whose user-and-password types the credential hook answers. Others
// (ARD, MS-Logon II, anonymous TLS, ...) run key exchanges that trust the
// server's numbers, or hang.
const uint32_t UsableTypes[] = {rfbNoAuth, rfbVncAuth, rfbVeNCrypt};

// A refusal (rfbConnFailed) is let through: the library reads its reason.
bool isAccepted(int type)
{
    return type == rfbConnFailed
           || std::find(std::begin(UsableTypes), std::end(UsableTypes), uint32_t(type))
                  != std::end(UsableTypes);
}

} // namespace

void SecurityTypeGuard::watchLog(const char *format, va_list args)
{
    if (!t_setupClient || std::strcmp(format, SelectedTypeFormat) != 0)
        return;
    va_list copy;
    va_copy(copy, args);
    const int type = va_arg(copy, int);
    va_end(copy);
    if (isAccepted(type))
        return;
    shutdown(t_setupClient->sock, SHUT_RDWR);
    // The exchange's first reads would otherwise be served from the bytes
    // read together with the type: with an empty key, that is all it reads.
    t_setupClient->buffered = 0;
    t_setupClient->bufoutptr = t_setupClient->buf;
}

SecurityTypeGuard::SecurityTypeGuard(rfbClient *client)
{
    t_setupClient = client;
}

SecurityTypeGuard::~SecurityTypeGuard()
{
    t_setupClient = nullptr;
}

void SecurityTypeGuard::acceptOnlyUsableTypes(rfbClient *client)
{
    SetClientAuthSchemes(client, UsableTypes, int(std::size(UsableTypes)));
}

// The client record from its set-up (W1, W6, W7, W8) to its release (W13,
// W14).
#include "connection/libvnc/workarounds.h"

#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The line the library logs with the security type it is about to run.
const char SelectedTypeFormat[] = "Selected Security Scheme %d\n";

thread_local rfbClient *t_setupClient = nullptr;

const uint32_t UsableTypes[] = {rfbNoAuth, rfbVncAuth, rfbVeNCrypt};

// A refusal (rfbConnFailed) is let through: the library reads its reason.
bool isAccepted(int type)
{
    return type == rfbConnFailed
           || std::find(std::begin(UsableTypes), std::end(UsableTypes), uint32_t(type))
                  != std::end(UsableTypes);
}

} // namespace

bool libvnc::isUsablePort(int port)
{
    return port >= 1 && port <= 65535;
}

void libvnc::acceptOnlyUsableSecurityTypes(rfbClient *client)
{
    SetClientAuthSchemes(client, UsableTypes, int(std::size(UsableTypes)));
}

void libvnc::giveDecodeBuffer(rfbClient *client)
{
    const int initialBytes = 4;
    client->raw_buffer = static_cast<char *>(malloc(initialBytes));
    client->raw_buffer_size = client->raw_buffer ? initialBytes : -1;
}

void libvnc::useConnectedSocket(rfbClient *client, int socket)
{
    client->sock = socket;
    client->listenSpecified = TRUE;
}

libvnc::SecurityTypeGuard::SecurityTypeGuard(rfbClient *client)
{
    t_setupClient = client;
}

libvnc::SecurityTypeGuard::~SecurityTypeGuard()
{
    t_setupClient = nullptr;
}

void libvnc::SecurityTypeGuard::watchLog(const char *format, va_list args)
{
    if (!t_setupClient || std::strcmp(format, SelectedTypeFormat) != 0)
        return;
    va_list copy;
    va_copy(copy, args);
    const int type = va_arg(copy, int);
    va_end(copy);
    if (isAccepted(type))
        return;
    // The exchange's first reads would otherwise be served from the bytes
    // read together with the type: with an empty key, that is all it reads.
    endReading(t_setupClient);
}

void libvnc::releaseCursorMask(rfbClient *client)
{
    free(client->rcMask);
    client->rcMask = nullptr;
}

void libvnc::releaseClient(rfbClient *client, uint8_t *frameBuffer)
{
    // The cursor hook has released each shape's mask; the last shape's
    // pixels are still here.
    free(client->rcSource);
    client->rcSource = nullptr;
    releaseCursorMask(client);
    rfbClientCleanup(client);
    free(frameBuffer);
}

void libvnc::releaseFailedSetUp(uint8_t *frameBuffer)
{
    free(frameBuffer);
}

#include "connection/securitytypeguard.h"

#include <rfb/rfbclient.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/socket.h>

namespace {

// The line libvncclient 0.9.14 logs with the security type it is about to run.
const char SelectedTypeFormat[] = "Selected Security Scheme %d\n";

rfbClientLogProc s_libraryLog = nullptr;
thread_local int t_setupSocket = -1;

bool isAccepted(int type)
{
    return type == rfbConnFailed || type == rfbNoAuth || type == rfbVncAuth || type == rfbVeNCrypt;
}

void refuseUnacceptedType(const char *format, va_list args)
{
    if (t_setupSocket < 0 || std::strcmp(format, SelectedTypeFormat) != 0)
        return;
    va_list copy;
    va_copy(copy, args);
    const int type = va_arg(copy, int);
    va_end(copy);
    if (!isAccepted(type))
        shutdown(t_setupSocket, SHUT_RDWR);
}

void forwardToLibraryLog(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    std::vector<char> line(size_t(length) + 1);
    std::vsnprintf(line.data(), line.size(), format, args);
    s_libraryLog("%s", line.data());
}

void guardedLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    refuseUnacceptedType(format, args);
    forwardToLibraryLog(format, args);
    va_end(args);
}

} // namespace

SecurityTypeGuard::SecurityTypeGuard(int socket)
{
    t_setupSocket = socket;
}

SecurityTypeGuard::~SecurityTypeGuard()
{
    t_setupSocket = -1;
}

void SecurityTypeGuard::install()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        s_libraryLog = rfbClientLog;
        rfbClientLog = guardedLog;
    });
}

// The process-wide side of the library: its log (W5), the hook for message
// types it does not know (W12), and SIGPIPE (W16).
#include "connection/libvnc/workarounds.h"

#include <QLoggingCategory>

#include <rfb/rfbclient.h>

#include <csignal>
#include <cstdio>
#include <mutex>

Q_LOGGING_CATEGORY(lcLibvncclient, "quillfrost.libvncclient", QtWarningMsg)

namespace {

using Watcher = void (*)(const char *format, va_list args);

// They see the format and arguments of each routine line, on the thread that
// logs it, whether the line is shown or not.
const Watcher Watchers[] = {libvnc::SecurityTypeGuard::watchLog,
                            libvnc::SupportedMessagesGuard::watchLog};

// The library ends most lines with a newline, which Qt adds itself.
__attribute__((format(printf, 1, 0))) QByteArray lineOf(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return QByteArray();
    QByteArray line(length, '\0');
    std::vsnprintf(line.data(), size_t(length) + 1, format, args);
    if (line.endsWith('\n'))
        line.chop(1);
    return line;
}

__attribute__((format(printf, 1, 2))) void routineLine(const char *format, ...)
{
    va_list args;
    for (Watcher watch : Watchers) {
        va_start(args, format);
        watch(format, args);
        va_end(args);
    }
    if (!lcLibvncclient().isInfoEnabled())
        return;
    va_start(args, format);
    const QByteArray line = lineOf(format, args);
    va_end(args);
    qCInfo(lcLibvncclient, "%s", line.constData());
}

__attribute__((format(printf, 1, 2))) void failureLine(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const QByteArray line = lineOf(format, args);
    va_end(args);
    qCWarning(lcLibvncclient, "%s", line.constData());
}

// Written once, before any connection thread reads it.
libvnc::MessageHandler s_messageHandler = nullptr;

// A client that the handler does not serve keeps the library's own handling.
rfbBool handleMessageCB(rfbClient *client, rfbServerToClientMsg *message)
{
    return s_messageHandler(client, message->type) ? TRUE : FALSE;
}

} // namespace

void libvnc::installLog()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        rfbClientLog = routineLine;
        rfbClientErr = failureLine;
    });
}

void libvnc::registerMessageHandler(MessageHandler handler)
{
    // The library keeps the record in its list for as long as the process runs.
    static rfbClientProtocolExtension extension{};
    static std::once_flag once;
    std::call_once(once, [handler] {
        s_messageHandler = handler;
        extension.handleMessage = handleMessageCB;
        rfbClientRegisterExtension(&extension);
    });
}

void libvnc::ignoreBrokenPipes()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

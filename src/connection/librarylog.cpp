/*
 * Routes libvncclient's two process-wide log hooks into Qt logging. install stores the watchers
 * once and puts routineLine and failureLine in place. Each routine line first goes to every
 * watcher, then is formatted only when the category's info level is on; failures are always
 * formatted and logged as warnings.
 */
#include "connection/librarylog.h"

#include <rfb/rfbclient.h>

#include <cstdio>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcLibvncclient, "quillfrost.libvncclient", QtWarningMsg)

namespace {

// Written once, before any connection thread reads it.
std::vector<LibraryLog::Watcher> s_watchers;

// The library ends most lines with a newline, which Qt adds itself.
__attribute__((format(printf, 1, 0))) QByteArray lineOf(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // With a null buffer vsnprintf only measures. For "%d\n" with 42 it returns 3, so line holds 3
    // bytes and the write gets room for 4, the null QByteArray keeps past its end.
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
    // Each watcher may use up its va_list, so each one gets a freshly started list.
    for (LibraryLog::Watcher watch : s_watchers) {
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

} // namespace

void LibraryLog::install(std::initializer_list<Watcher> watchers)
{
    static std::once_flag installed;
    // call_once runs the lambda before install returns, while the initializer list's array still
    // exists.
    std::call_once(installed, [watchers] {
        s_watchers.assign(watchers.begin(), watchers.end());
        rfbClientLog = routineLine;
        rfbClientErr = failureLine;
    });
}

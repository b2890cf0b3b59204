// libvncclient's log, in Qt's logging. The library reports the routine steps
// of every connection (a dozen lines each) through rfbClientLog and its
// failures through rfbClientErr, both process-wide. The routine lines go to
// the category "quillfrost.libvncclient" as info, off by default
// (QT_LOGGING_RULES="quillfrost.libvncclient.info=true" shows them); the
// failures are its warnings, shown by default.
#pragma once

#include <QLoggingCategory>

#include <cstdarg>
#include <initializer_list>

Q_DECLARE_LOGGING_CATEGORY(lcLibvncclient)

namespace LibraryLog {

// Sees the format and arguments of each routine line, on the thread that
// logs it, whether the line is shown or not: libvncclient 0.9.14 announces
// some steps only there, and workarounds of the library act on them.
using Watcher = void (*)(const char *format, va_list args);

// Puts the log functions in place, with their watchers; later calls change
// nothing. GUI thread, before any connection thread runs.
void install(std::initializer_list<Watcher> watchers);

} // namespace LibraryLog

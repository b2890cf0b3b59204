// SIGUSR1 announces a resize-triggered reconnect. The handler only writes a
// byte into a self-pipe; the GUI thread reads it and opens the
// expect-reconnect window, inside which a lost connection is retried.
#include "viewer/vncwidget.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

int VncWidget::s_sigPipe[2] = {-1, -1};

// Signal context, any thread: async-signal-safe, never blocks (the write end
// is non-blocking; a full pipe already guarantees a wake-up).
void VncWidget::handleSigUsr1(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(s_sigPipe[1], &byte, 1);
    errno = savedErrno;
}

static void installSigUsr1Handler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

// GUI thread, constructor. The pipe and the handler are set up once per
// process and stay until it ends; each widget watches the read end itself.
void VncWidget::setUpReconnectSignal()
{
    static bool s_installed = false;
    if (!s_installed) {
        s_installed = true;
        if (pipe(s_sigPipe) != 0) {
            s_sigPipe[0] = s_sigPipe[1] = -1;
            qWarning("Quillfrost VNC Viewer: could not create the SIGUSR1 self-pipe -- a "
                     "resize-triggered reconnect will be treated the same as a real logout "
                     "(closes on the first disconnect instead of reconnecting).");
        } else {
            fcntl(s_sigPipe[0], F_SETFL, O_NONBLOCK);
            fcntl(s_sigPipe[1], F_SETFL, O_NONBLOCK);
            installSigUsr1Handler(handleSigUsr1);
        }
    }
    if (s_sigPipe[0] >= 0) {
        auto *notifier = new QSocketNotifier(s_sigPipe[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &VncWidget::onExpectReconnectPipe);
    }
}

// GUI thread. Any number of signals since the last wake-up count as one.
void VncWidget::onExpectReconnectPipe()
{
    char buffer[64];
    while (read(s_sigPipe[0], buffer, sizeof(buffer)) > 0) {
    }
    m_expectReconnect = true;
    m_expectReconnectOpenedAt = std::chrono::steady_clock::now();
    m_expectReconnectTimer->start(ExpectReconnectWindowMs);
}

#include "connection/vncthread.h"

#include "connection/clientcallbacks.h"
#include "connection/readwatchdog.h"
#include "viewer/vncwidget.h"

#include <QVariant>

#include <rfb/rfbclient.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

VncThread::VncThread(VncWidget *widget, const QString &host, int port, const QString &password)
    : m_widget(widget), m_host(host), m_port(port), m_password(password)
{
}

QString VncThread::connectFailedReason() const
{
    return tr("Could not connect to %1:%2").arg(m_host, QString::number(m_port));
}

// Connection thread. 32-bit pixels with red in bits 16-23, green in 8-15 and
// blue in 0-7: the layout of QImage::Format_RGB32, painted without conversion.
rfbClient *VncThread::createClient()
{
    rfbClient *client = rfbGetClient(8, 3, 4);
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->appData.useRemoteCursor = TRUE;
    client->canHandleNewFBSize = TRUE;
    client->connectTimeout = ConnectTimeoutSeconds;
    client->readTimeout = ReadTimeoutSeconds;
    // rfbGetClient has put a C-heap copy of "" there; the library frees only
    // the host that is in place when the client is released.
    free(client->serverHost);
    client->serverHost = strdup(m_host.toUtf8().constData());
    client->serverPort = m_port;
    return client;
}

// The library sends with write(), which raises SIGPIPE on a socket that the
// server has reset or the read watchdog has shut down; the signal's default
// action would end the program where only the connection should end. The
// failed write itself ends the connection.
static void ignoreBrokenPipes()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

// Connection thread.
void VncThread::run()
{
    ignoreBrokenPipes();
    // A port outside 1-65535 would be wrapped to 16 bits, and -1 makes the
    // library replay a recording from a file named by the host.
    if (m_port < 1 || m_port > 65535) {
        emit finishedWithReason(connectFailedReason());
        return;
    }
    uint8_t *frameBuffer = nullptr;
    rfbClient *client = createClient();
    installClientCallbacks(client, m_widget, &frameBuffer);
    m_widget->setProperty("__vncPassword", m_password);

    int argc = 1;
    char programName[] = "quillfrost-vncviewer";
    char *argv[] = {programName, nullptr};
    if (!rfbInitClient(client, &argc, argv)) {
        // The library has freed the record, but not a block it had allocated.
        free(frameBuffer);
        emit finishedWithReason(connectFailedReason());
        return;
    }
    m_widget->setClient(client);
    emit m_widget->connected();
    emit frameUpdated();
    runMessageLoop(client);
    m_widget->setClient(nullptr);
    releaseClient(client, frameBuffer);
}

// Connection thread. Returns true when a message is ready to be handled,
// false when the loop must end (with *reason empty for a stop request).
bool VncThread::waitForServerMessage(rfbClient *client, QString *reason)
{
    while (!isInterruptionRequested()) {
        // The library does not look at what it has buffered already; a
        // message that arrived with the previous one is handled at once.
        if (client->buffered > 0)
            return true;
        const int result = WaitForMessage(client, MessageWaitMicroseconds);
        if (result < 0) {
            *reason = tr("Connection lost");
            return false;
        }
        if (result > 0)
            return true;
    }
    return false;
}

// Connection thread. Messages are handled one at a time under m_clientMutex,
// so the GUI thread never uses the client while the library does.
void VncThread::runMessageLoop(rfbClient *client)
{
    // Past set-up, stalls are judged by idle time on the socket (see
    // ReadWatchdog) rather than by the library's count of empty reads.
    std::unique_ptr<ReadWatchdog> watchdog;
    if (ReadWatchdog::canWatch(client->sock)) {
        client->readTimeout = 0;
        watchdog = std::make_unique<ReadWatchdog>(client->sock,
                                                  std::chrono::seconds(ReadTimeoutSeconds));
    }
    QString reason;
    while (waitForServerMessage(client, &reason)) {
        if (!handleServerMessage(client, watchdog.get())) {
            reason = tr("Server closed the connection");
            break;
        }
    }
    if (!reason.isEmpty())
        emit finishedWithReason(reason);
}

// Connection thread. The watchdog times the message from when the lock is
// held: waiting for the GUI thread is not waiting for the server.
bool VncThread::handleServerMessage(rfbClient *client, ReadWatchdog *watchdog)
{
    QMutexLocker<QRecursiveMutex> lock(&m_widget->clientMutex());
    if (watchdog)
        watchdog->beginMessage();
    const bool handled = HandleRFBServerMessage(client);
    if (watchdog)
        watchdog->endMessage();
    return handled;
}

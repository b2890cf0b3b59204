#include "connection/vncthread.h"

#include "connection/clientcallbacks.h"
#include "connection/clientwriter.h"
#include "connection/connectionwatchdog.h"
#include "connection/libvnc/workarounds.h"
#include "connection/serversocket.h"
#include "connection/tightjpeg.h"
#include "connection/updateflow.h"
#include "viewer/vncwidget.h"

#include <QVariant>

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

using Clock = std::chrono::steady_clock;

VncThread::VncThread(VncWidget *widget, const QString &host, int port, const QString &password)
    : m_widget(widget), m_host(host), m_port(port), m_password(password)
{
    libvnc::installLog();
    UpdateFlow::install();
}

QString VncThread::connectFailedReason() const
{
    return tr("Could not connect to %1:%2").arg(m_host, QString::number(m_port));
}

void VncThread::stop()
{
    requestInterruption();
    std::lock_guard<std::mutex> lock(m_watchdogMutex);
    if (m_watchdog)
        m_watchdog->shutDownNow();
}

// Connection thread. A stop requested before the watchdog was there is
// carried out as soon as it is.
void VncThread::setWatchdog(ConnectionWatchdog *watchdog)
{
    std::lock_guard<std::mutex> lock(m_watchdogMutex);
    m_watchdog = watchdog;
    if (watchdog && isInterruptionRequested())
        watchdog->shutDownNow();
}

// Connection thread. 32-bit pixels with red in bits 16-23, green in 8-15 and
// blue in 0-7: the layout of QImage::Format_RGB32, copied without conversion.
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
    libvnc::acceptOnlyUsableSecurityTypes(client);
    libvnc::giveDecodeBuffer(client);
    return client;
}

// Connection thread.
void VncThread::run()
{
    libvnc::ignoreBrokenPipes();
    if (!libvnc::isUsablePort(m_port)) {
        emit finishedWithReason(connectFailedReason());
        return;
    }
    m_widget->setProperty("__vncPassword", m_password);
    const Clock::time_point setupDeadline = Clock::now() + SetupDeadline;
    const int socket = connectSocket(setupDeadline);
    QString reason = connectFailedReason();
    if (socket >= 0) {
        ConnectionWatchdog watchdog(socket, std::chrono::seconds(ReadTimeoutSeconds), setupDeadline);
        setWatchdog(&watchdog);
        reason = runConnection(socket, &watchdog);
        setWatchdog(nullptr);
    }
    if (!reason.isEmpty())
        emit finishedWithReason(reason);
}

// Connection thread. Gives up at the set-up deadline or on a stop request.
int VncThread::connectSocket(Clock::time_point deadline)
{
    const QByteArray host = m_host.toUtf8();
    return connectToServer(host.constData(), m_port, std::chrono::seconds(ConnectTimeoutSeconds),
                           [this, deadline] {
                               return isInterruptionRequested() || Clock::now() >= deadline;
                           });
}

// Connection thread. Sets the client up on the connected socket and, once
// that succeeds, publishes it and runs its message loop. Returns the reason
// the connection ended, empty for a stop request. Everything is released
// before it returns.
QString VncThread::runConnection(int socket, ConnectionWatchdog *watchdog)
{
    FrameBufferRecord frameBuffer;
    rfbClient *client = createClient();
    installClientCallbacks(client, m_widget, &frameBuffer);
    if (!setUp(client, socket)) {
        libvnc::releaseFailedSetUp(frameBuffer.block);
        m_widget->setFrameSize(QSize());
        return connectFailedReason();
    }
    watchdog->endSetup();
    const QString reason = runPublished(client, watchdog);
    releaseTightJpegDecoder(client);
    libvnc::releaseClient(client, frameBuffer.block);
    return isInterruptionRequested() ? QString() : reason;
}

// Connection thread. The library takes the socket we connected instead of
// connecting itself.
bool VncThread::setUp(rfbClient *client, int socket)
{
    libvnc::useConnectedSocket(client, socket);
    int argc = 1;
    char programName[] = "quillfrost-vncviewer";
    char *argv[] = {programName, nullptr};
    const libvnc::SecurityTypeGuard guard(client);
    if (!rfbInitClient(client, &argc, argv))
        return false;
    libvnc::keepViewerTable(client);
    libvnc::announceEncodingsWithoutExtendedDesktopSize(client);
    return true;
}

// Connection thread. Input reaches the server through the writer from the
// moment the client is published; the writer is joined only after the
// widget can no longer reach it and the socket can no longer block it.
QString VncThread::runPublished(rfbClient *client, ConnectionWatchdog *watchdog)
{
    ClientWriter writer(client, watchdog);
    UpdateFlow flow(client, &writer);
    attachClientWriter(client, &writer);
    m_widget->setClient(client, &writer);
    emit m_widget->connected();
    emit frameUpdated();
    const QString reason = runMessageLoop(client, &flow, watchdog);
    m_widget->setClient(nullptr);
    m_widget->setFrameSize(QSize()); // the next connection starts from black
    watchdog->shutDownNow();
    attachClientWriter(client, nullptr);
    return reason;
}

// Connection thread. Returns true when a message is ready to be handled,
// false when the loop must end (with *reason empty for a stop request).
bool VncThread::waitForServerMessage(rfbClient *client, QString *reason)
{
    while (!isInterruptionRequested()) {
        // A message that arrived with the previous one is handled at once.
        if (libvnc::hasBufferedMessage(client))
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

// Connection thread. Past set-up, stalls are judged by idle time on the
// socket (see ConnectionWatchdog) rather than by the library's count of
// empty reads.
QString VncThread::runMessageLoop(rfbClient *client, UpdateFlow *flow,
                                  ConnectionWatchdog *watchdog)
{
    if (watchdog->judgesMessages())
        libvnc::leaveStallsToWatchdog(client);
    QString reason;
    while (waitForServerMessage(client, &reason)) {
        if (!handleServerMessage(client, flow, watchdog)) {
            reason = tr("Server closed the connection");
            break;
        }
    }
    return reason;
}

// Connection thread. Nothing else touches the client's receiving side, so no
// lock is held: painting and input never wait for a message.
bool VncThread::handleServerMessage(rfbClient *client, UpdateFlow *flow,
                                    ConnectionWatchdog *watchdog)
{
    watchdog->beginMessage();
    const libvnc::SupportedMessagesGuard guard(client);
    bool handled = flow->beforeMessage();
    if (handled) {
        watchForHiddenCursor(client);
        handled = HandleRFBServerMessage(client) && flow->intact();
        flow->sendDueRequest();
    }
    watchdog->endMessage();
    return handled;
}

// One connection attempt to the VNC server: connects, configures the RFB
// client, publishes it to the widget and runs the message loop.
#pragma once

#include <QString>
#include <QThread>

#include <chrono>
#include <mutex>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class ClientWriter;
class ConnectionWatchdog;
class UpdateFlow;
class VncWidget;

class VncThread : public QThread
{
    Q_OBJECT

public:
    VncThread(VncWidget *widget, const QString &host, int port, const QString &password);

    // How long connecting to one address may take before the next is tried.
    static constexpr unsigned ConnectTimeoutSeconds = 3;
    // A server that stalls in the middle of a message, or stops taking what
    // we send, ends the connection after this long.
    static constexpr unsigned ReadTimeoutSeconds = 2;
    // The whole set-up (connect, protocol version, security, authentication,
    // ServerInit) must be done in this time, however the server dribbles it.
    static constexpr std::chrono::seconds SetupDeadline{10};
    // How long one wait for a server message lasts before a stop request is looked at.
    static constexpr int MessageWaitMicroseconds = 200000;

    // Any thread: asks the thread to stop and shuts its connection down at
    // once, so that no read or write of the library keeps it.
    void stop();

signals:
    void frameUpdated();
    void finishedWithReason(const QString &reason);

protected:
    void run() override;

private:
    rfbClient *createClient();
    int connectSocket(std::chrono::steady_clock::time_point deadline);
    QString runConnection(int socket, ConnectionWatchdog *watchdog);
    bool setUp(rfbClient *client, int socket);
    QString runPublished(rfbClient *client, ConnectionWatchdog *watchdog);
    QString runMessageLoop(rfbClient *client, UpdateFlow *flow, ConnectionWatchdog *watchdog);
    bool waitForServerMessage(rfbClient *client, QString *reason);
    bool handleServerMessage(rfbClient *client, UpdateFlow *flow, ConnectionWatchdog *watchdog);
    void setWatchdog(ConnectionWatchdog *watchdog);
    QString connectFailedReason() const;

    VncWidget *m_widget;
    const QString m_host;
    const int m_port;
    const QString m_password;

    // Lets stop() reach the connection's socket from another thread.
    std::mutex m_watchdogMutex;
    ConnectionWatchdog *m_watchdog = nullptr;
};

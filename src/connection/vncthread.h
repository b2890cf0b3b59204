// One connection attempt to the VNC server: configures the RFB client,
// connects, publishes the client to the widget and runs the message loop.
#pragma once

#include <QString>
#include <QThread>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class ReadWatchdog;
class VncWidget;

class VncThread : public QThread
{
    Q_OBJECT

public:
    VncThread(VncWidget *widget, const QString &host, int port, const QString &password);

    // Seconds before an unreachable endpoint, or a stalled server, ends the attempt.
    static constexpr unsigned ConnectTimeoutSeconds = 3;
    static constexpr unsigned ReadTimeoutSeconds = 2;
    // How long one wait for a server message lasts before a stop request is looked at.
    static constexpr int MessageWaitMicroseconds = 200000;

signals:
    void frameUpdated();
    void finishedWithReason(const QString &reason);

protected:
    void run() override;

private:
    rfbClient *createClient();
    void runMessageLoop(rfbClient *client);
    bool waitForServerMessage(rfbClient *client, QString *reason);
    bool handleServerMessage(rfbClient *client, ReadWatchdog *watchdog);
    QString connectFailedReason() const;

    VncWidget *m_widget;
    const QString m_host;
    const int m_port;
    const QString m_password;
};

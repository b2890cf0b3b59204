// TigerVNC's Xvnc as a test peer: an X server with its own RFB server, on a
// free X display and a free loopback port, stopped when the object goes away.
// Use it from the thread that created it.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QDeadlineTimer;
class QProcess;

class XvncProcess
{
public:
    explicit XvncProcess(QSize size = QSize(1024, 768));
    ~XvncProcess();

    XvncProcess(const XvncProcess &) = delete;
    XvncProcess &operator=(const XvncProcess &) = delete;

    // Starts Xvnc at depth 24, RFB on 127.0.0.1 only, security type None.
    // options are Xvnc's own and come last, so they override those defaults,
    // e.g. {"-SecurityTypes", "Plain", "-PlainUsers", "x2go"}. Returns once the
    // server accepts RFB and X connections; false (see errorString()) when it
    // did not come up within timeoutMs.
    bool start(const QStringList &options = {}, int timeoutMs = 30000);
    // Runs in Xvnc's process between fork and exec, at every later start();
    // e.g. PlainLogin::PrivateAccount::childSetUp().
    void setChildSetUp(const std::function<void()> &setUp) { m_childSetUp = setUp; }
    // Stops Xvnc and starts a new one with the same options on the same port
    // (a new X display, and a new desktop).
    bool restart(int timeoutMs = 30000);
    // Kills it at once (SIGKILL), as a crash would.
    void kill();
    void stop();
    bool isRunning() const;

    int port() const { return m_port; }
    // The X display, e.g. ":3", for X clients started by a test (DISPLAY).
    QString display() const { return m_display; }
    QString errorString() const { return m_error; }
    // Everything Xvnc has logged since start() (its standard error), e.g.
    // "Client pixel format" once a client got past authentication.
    QByteArray log() const;
    // Xvnc's version line, e.g. "Xvnc TigerVNC 1.12.0 - built ...".
    static QString version();

private:
    bool launch(int port, const QStringList &options, const QDeadlineTimer &deadline);

    const QSize m_size;
    QTemporaryDir m_logDir;
    std::unique_ptr<QProcess> m_process;
    std::function<void()> m_childSetUp;
    QStringList m_options;
    int m_port = 0;
    QString m_display;
    QString m_error;
};

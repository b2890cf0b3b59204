// x11vnc as a test peer: a VNC server sharing the screen of an X server that
// runs already (an Xvfb, see xvfbprocess.h), on a free loopback port; stopped
// when the object goes away. Use it from the thread that created it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QDeadlineTimer;
class QProcess;

class X11vncProcess
{
public:
    X11vncProcess();
    ~X11vncProcess();
    X11vncProcess(const X11vncProcess &) = delete;
    X11vncProcess &operator=(const X11vncProcess &) = delete;

    // Shares `display`, listens on 127.0.0.1 only, asks for a VNC password
    // when `password` is not empty. Returns once it accepts RFB connections;
    // false (see errorString()) when it did not within timeoutMs.
    bool start(const QString &display, const QString &password = QString(),
               int timeoutMs = 30000);
    // Stops x11vnc and starts a new one on the same display and port.
    bool restart(int timeoutMs = 30000);
    // Kills it at once (SIGKILL), as a crash would.
    void kill();
    void stop();

    int port() const { return m_port; }
    QString errorString() const { return m_error; }
    // Everything x11vnc has logged since it started.
    QByteArray log() const;
    // x11vnc's version line, e.g. "x11vnc: 0.9.16 lastmod: 2019-01-05".
    static QString version();

private:
    bool launch(int port, const QDeadlineTimer &deadline);
    bool waitForListening(const QDeadlineTimer &deadline);
    QString passwordFilePath() const;
    bool writePasswordFile();

    QTemporaryDir m_dir; // x11vnc's log and password file
    std::unique_ptr<QProcess> m_process;
    QString m_display;
    QString m_password;
    int m_port = 0;
    QString m_error;
};

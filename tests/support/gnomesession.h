// GNOME's VNC server as a test peer: gnome-remote-desktop with its VNC
// backend (built by scripts/install-gnome-vnc.sh) beside the GNOME
// compositor, mutter, running headless on a virtual monitor with software
// rendering, with the private session bus, PipeWire and WirePlumber they
// need, and Xwayland for X clients. Every process runs in one process group
// of the session's own, with a throwaway home and runtime folder (settings,
// the VNC password and every log stay there), and all are ended when the
// object goes away. Use it from the thread that created it.
#pragma once

#include "processgroup.h"

#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QDeadlineTimer;
class QProcess;

class GnomeSession
{
public:
    explicit GnomeSession(QSize monitorSize);
    ~GnomeSession();
    GnomeSession(const GnomeSession &) = delete;
    GnomeSession &operator=(const GnomeSession &) = delete;

    // Why the session cannot run here (the server not built, a program
    // missing), or an empty string.
    static QString unavailableReason();
    // e.g. "GNOME Remote Desktop 43.3 on mutter 43.8, Xwayland 22.1.9".
    static QString version();
    // A password of 8 letters and digits, for a session whose password the
    // test does not choose: the server listens on every address.
    static QString randomPassword();

    // Starts the session and the VNC server on a free port, with VNC
    // authentication by `password` (GNOME's server always asks for one; it
    // compares 8 characters at most). Returns once the server takes
    // connections; false (see errorString()) when it did not within timeoutMs.
    bool start(const QString &password, int timeoutMs = 90000);
    // Starts the VNC server again on the same port, in the same session.
    bool restartServer(int timeoutMs = 60000);
    // Kills the VNC server alone at once (SIGKILL), as a crash would.
    void killServer();
    // Ends every process of the session.
    void stop();

    int port() const { return m_port; }
    QString errorString() const { return m_error; }
    // The X display of mutter's Xwayland (e.g. ":1"), open to X clients of
    // this user.
    QString xDisplay() const { return m_xDisplay; }
    // Turns the monitor by 90 degrees (true) or back upright (false), as the
    // display settings do; false when mutter refused.
    bool rotateMonitor(bool rotated);
    // How many times a viewer has told the server its encodings (the
    // server's log says so), since the session started.
    int encodingsAnnounced() const;

private:
    bool startBus(const QDeadlineTimer &deadline);
    bool startPipeWire(const QDeadlineTimer &deadline);
    bool startMutter(const QDeadlineTimer &deadline);
    bool openXDisplay(const QDeadlineTimer &deadline);
    bool configureDesktop();
    bool configureServer();
    bool launchServer(int port, const QDeadlineTimer &deadline);
    QProcess *launch(const QString &program, const QStringList &arguments,
                     const QString &logName);
    bool runInSession(const QString &program, const QStringList &arguments,
                      QByteArray *output = nullptr);
    bool fail(const QString &what, const QString &logName = QString());
    QString logTail(const QString &logName) const;
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void removeXLocksLeftBehind();

    const QSize m_monitorSize;
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    ProcessGroup m_group;
    QProcess *m_server = nullptr; // the group's
    QProcess *m_mutter = nullptr;
    qint64 m_mutterPid = 0; // holds the lock files of mutter's X displays
    QString m_password;
    QString m_xDisplay;
    QStringList m_xDisplayNumbers; // mutter's X displays: the public one, its own
    int m_port = 0;
    QString m_error;
};

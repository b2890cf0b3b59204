// The real viewer executable in a child process, for end-to-end tests: start
// it with its command line, wait for it to end, read what it wrote to
// standard error. Killed if still running when the object goes away. Use it
// from the thread that created it.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

class ViewerProcess
{
public:
    // program: the executable, normally QUILLFROST_VIEWER_PATH.
    explicit ViewerProcess(const QString &program);
    ~ViewerProcess();

    ViewerProcess(const ViewerProcess &) = delete;
    ViewerProcess &operator=(const ViewerProcess &) = delete;

    // The environment of the next start; without a call, the test's own.
    void setEnvironment(const QProcessEnvironment &environment);
    bool start(const QStringList &arguments);
    // True once the viewer has ended within timeoutMs.
    bool waitForExit(int timeoutMs);
    bool isRunning() const;
    // Kills the viewer and waits until it has gone.
    void kill();
    int exitCode() const;
    bool crashed() const;
    // Everything the viewer wrote to standard error so far.
    QByteArray standardError();
    // The viewer's process id while it runs (e.g. to send it a signal), else 0.
    qint64 processId() const;

    // The size of the visible top-level window with exactly this title on
    // the X display in DISPLAY (found with xdotool), or an invalid size. The
    // title is matched as a regular expression: keep it to letters, digits,
    // '-' and '_'.
    static QSize windowSize(const QString &title);
    // The X window id of that window (as windowSize finds it), or 0.
    static quint32 windowId(const QString &title);

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_stderr;
};

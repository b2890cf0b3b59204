#include "x11vncprocess.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

X11vncProcess::X11vncProcess() = default;

X11vncProcess::~X11vncProcess()
{
    stop();
}

bool X11vncProcess::start(const QString &display, const QString &password, int timeoutMs)
{
    stop();
    m_display = display;
    m_password = password;
    if (!m_password.isEmpty() && !writePasswordFile())
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    return ChildProcess::launchOnFreePort(deadline,
                                          [&](int port) { return launch(port, deadline); });
}

bool X11vncProcess::restart(int timeoutMs)
{
    const int port = m_port;
    stop();
    return launch(port, QDeadlineTimer(timeoutMs));
}

// -forever keeps it serving after a viewer has left (the viewer may come
// back); -xrandr makes it follow the X server's size changes instead of
// failing on them; -norc keeps a user's ~/.x11vncrc out. -noshm: x11vnc
// removes its shared memory segments only when it ends of its own accord,
// so every one the tests kill would leave some behind for good (after a few
// hundred runs the host has none left to give).
// X11VNC_AVOID_WINDOWS=never: x11vnc otherwise waits up to 45 s after the
// first viewer came for a display manager to go away before it watches the
// X cursor (XFIXES), sending its own arrow meanwhile; and when it then sets
// that up with a viewer connected, -xrandr given and a cursor of the root
// window's own, 0.9.16 crashes (SIGSEGV).
bool X11vncProcess::launch(int port, const QDeadlineTimer &deadline)
{
    QStringList arguments{QStringLiteral("-display"), m_display,
                          QStringLiteral("-rfbport"), QString::number(port),
                          QStringLiteral("-localhost"), QStringLiteral("-forever"),
                          QStringLiteral("-shared"), QStringLiteral("-norc"),
                          QStringLiteral("-noshm"), QStringLiteral("-xrandr"),
                          QStringLiteral("resize")};
    if (m_password.isEmpty())
        arguments << QStringLiteral("-nopw");
    else
        arguments << QStringLiteral("-passwdfile") << passwordFilePath();
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("X11VNC_AVOID_WINDOWS"), QStringLiteral("never"));
    m_process->setProcessEnvironment(environment);
    m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("x11vnc.log")));
    ChildProcess::killWithTest(*m_process);
    m_process->start(QStringLiteral("x11vnc"), arguments);
    if (!waitForListening(deadline)) {
        m_error = QStringLiteral("x11vnc did not start: %1").arg(QString::fromLocal8Bit(log()));
        stop();
        return false;
    }
    m_port = port;
    m_error.clear();
    return true;
}

QString X11vncProcess::passwordFilePath() const
{
    return m_dir.filePath(QStringLiteral("passwd"));
}

// The password goes in a file of the test's own, readable by its owner only,
// not on x11vnc's command line, where every process list shows it.
bool X11vncProcess::writePasswordFile()
{
    QFile file(passwordFilePath());
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        && file.write(m_password.toUtf8() + '\n') > 0;
    if (!written)
        m_error = QStringLiteral("cannot write x11vnc's password file: %1").arg(file.errorString());
    return written;
}

// x11vnc prints "PORT=<port>" on standard output once it listens.
bool X11vncProcess::waitForListening(const QDeadlineTimer &deadline)
{
    if (!m_process->waitForStarted(int(deadline.remainingTime())))
        return false;
    QByteArray output;
    while (!output.contains("PORT=") && m_process->state() == QProcess::Running
           && !deadline.hasExpired()) {
        m_process->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
        output += m_process->readAllStandardOutput();
    }
    return output.contains("PORT=") && m_process->state() == QProcess::Running;
}

void X11vncProcess::kill()
{
    if (m_process)
        ChildProcess::kill(*m_process);
}

void X11vncProcess::stop()
{
    if (!m_process)
        return;
    ChildProcess::end(*m_process);
    m_process.reset();
}

QByteArray X11vncProcess::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("x11vnc.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString X11vncProcess::version()
{
    return ChildProcess::firstOutputLine(QStringLiteral("x11vnc"), {QStringLiteral("-version")});
}

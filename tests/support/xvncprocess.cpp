#include "xvncprocess.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

XvncProcess::XvncProcess(QSize size) : m_size(size) {}

XvncProcess::~XvncProcess()
{
    stop();
}

bool XvncProcess::start(const QStringList &options, int timeoutMs)
{
    stop();
    if (!m_logDir.isValid()) {
        m_error = QStringLiteral("no temporary directory for the log");
        return false;
    }
    m_options = options;
    const QDeadlineTimer deadline(timeoutMs);
    return ChildProcess::launchOnFreePort(
        deadline, [&](int port) { return launch(port, options, deadline); });
}

bool XvncProcess::restart(int timeoutMs)
{
    const int port = m_port;
    stop();
    return launch(port, m_options, QDeadlineTimer(timeoutMs));
}

QString XvncProcess::version()
{
    return ChildProcess::firstOutputLine(QStringLiteral("Xvnc"), {QStringLiteral("-version")});
}

// -displayfd makes Xvnc choose a free display itself and print its number on
// standard output once it accepts connections; its RFB listener is set up
// before that, and a port it cannot bind ends the process. -noreset keeps
// what a test set on the desktop (a root cursor, say) when its last X client
// leaves, and keeps an X client that is still connecting from being dropped.
bool XvncProcess::launch(int port, const QStringList &options, const QDeadlineTimer &deadline)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral("Xvnc"));
    const QString geometry = QStringLiteral("%1x%2").arg(m_size.width()).arg(m_size.height());
    m_process->setArguments(QStringList{
        QStringLiteral("-displayfd"), QStringLiteral("1"),
        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
        QStringLiteral("-rfbport"), QString::number(port),
        QStringLiteral("-interface"), QStringLiteral("127.0.0.1"),
        QStringLiteral("-geometry"), geometry,
        QStringLiteral("-depth"), QStringLiteral("24"),
        QStringLiteral("-SecurityTypes"), QStringLiteral("None")} + options);
    m_process->setStandardErrorFile(m_logDir.filePath(QStringLiteral("xvnc.log")));
    ChildProcess::killWithTest(*m_process, m_childSetUp);
    m_process->start();
    const QString displayNumber = ChildProcess::readDisplayNumber(*m_process, deadline);
    if (displayNumber.isEmpty()) {
        m_error = QStringLiteral("Xvnc did not start: %1").arg(QString::fromLocal8Bit(log()));
        stop();
        return false;
    }
    m_port = port;
    m_display = QLatin1Char(':') + displayNumber;
    m_error.clear();
    return true;
}

void XvncProcess::kill()
{
    if (m_process)
        ChildProcess::kill(*m_process);
}

void XvncProcess::stop()
{
    if (!m_process)
        return;
    ChildProcess::end(*m_process);
    m_process.reset();
    m_port = 0;
    m_display.clear();
}

bool XvncProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray XvncProcess::log() const
{
    QFile file(m_logDir.filePath(QStringLiteral("xvnc.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

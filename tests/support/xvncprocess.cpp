#include "xvncprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback port that nothing listens on right now. Another process may take
// it before Xvnc does; start() then tries again with another one.
static int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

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
    const QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 0; attempt < 5 && !deadline.hasExpired(); ++attempt) {
        if (launch(freeLoopbackPort(), options, deadline))
            return true;
    }
    return false;
}

// -displayfd makes Xvnc choose a free display itself and print its number on
// standard output once it accepts connections; its RFB listener is set up
// before that, and a port it cannot bind ends the process.
bool XvncProcess::launch(int port, const QStringList &options, const QDeadlineTimer &deadline)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral("Xvnc"));
    const QString geometry = QStringLiteral("%1x%2").arg(m_size.width()).arg(m_size.height());
    m_process->setArguments(QStringList{
        QStringLiteral("-displayfd"), QStringLiteral("1"),
        QStringLiteral("-nolisten"), QStringLiteral("tcp"),
        QStringLiteral("-rfbport"), QString::number(port),
        QStringLiteral("-interface"), QStringLiteral("127.0.0.1"),
        QStringLiteral("-geometry"), geometry,
        QStringLiteral("-depth"), QStringLiteral("24"),
        QStringLiteral("-SecurityTypes"), QStringLiteral("None")} + options);
    m_process->setStandardErrorFile(m_logDir.filePath(QStringLiteral("xvnc.log")));
    if (m_childSetUp)
        m_process->setChildProcessModifier(m_childSetUp);
    m_process->start();
    const QString displayNumber = readDisplayNumber(deadline);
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

QString XvncProcess::readDisplayNumber(const QDeadlineTimer &deadline)
{
    if (!m_process->waitForStarted(int(deadline.remainingTime())))
        return QString();
    while (!m_process->canReadLine() && m_process->state() == QProcess::Running
           && !deadline.hasExpired())
        m_process->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
    if (!m_process->canReadLine())
        return QString();
    return QString::fromLatin1(m_process->readLine()).trimmed();
}

void XvncProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(-1);
        }
    }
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

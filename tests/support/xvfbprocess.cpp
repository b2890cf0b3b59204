#include "xvfbprocess.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

XvfbProcess::XvfbProcess(QSize size) : m_size(size) {}

static QByteArray readLog(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

XvfbProcess::~XvfbProcess()
{
    stop();
}

// -displayfd makes Xvfb choose a free display itself and print its number
// once it accepts connections. -noreset keeps it from starting afresh (a new
// root window, its extensions loaded again) whenever its last client leaves.
bool XvfbProcess::start(int timeoutMs)
{
    stop();
    m_process = std::make_unique<QProcess>();
    const QString logPath = m_logDir.filePath(QStringLiteral("xvfb.log"));
    m_process->setStandardErrorFile(logPath);
    ChildProcess::killWithTest(*m_process);
    const QString screen =
        QStringLiteral("%1x%2x24").arg(m_size.width()).arg(m_size.height());
    m_process->start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"),
                      QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                      QStringLiteral("-noreset"), QStringLiteral("-screen"), QStringLiteral("0"),
                      screen});
    const QString number = ChildProcess::readDisplayNumber(*m_process, QDeadlineTimer(timeoutMs));
    if (number.isEmpty()) {
        m_error = QStringLiteral("Xvfb did not start: %1")
                      .arg(QString::fromLocal8Bit(readLog(logPath)));
        stop();
        return false;
    }
    m_display = QLatin1Char(':') + number;
    return true;
}

void XvfbProcess::stop()
{
    if (!m_process)
        return;
    ChildProcess::end(*m_process);
    m_process.reset();
    m_display.clear();
}

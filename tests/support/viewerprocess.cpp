/*
 * Wraps a QProcess that runs the viewer. The constructor fixes the program, start sets the
 * arguments and waits up to 30 s for the launch, and the state queries read the QProcess directly.
 * Standard error is collected into m_stderr because each readAllStandardError call drains what it
 * returns. The static window helpers run xdotool as a separate child and parse its text output,
 * apart from any process object.
 */
#include "viewerprocess.h"

#include "childprocess.h"

#include <QProcess>
#include <QRegularExpression>

ViewerProcess::ViewerProcess(const QString &program) : m_process(std::make_unique<QProcess>())
{
    m_process->setProgram(program);
    ChildProcess::killWithTest(*m_process);
}

ViewerProcess::~ViewerProcess()
{
    kill();
}

void ViewerProcess::kill()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // A timeout of -1 waits without limit, so kill, and with it the destructor, returns only
        // once the process has ended.
        m_process->waitForFinished(-1);
    }
}

void ViewerProcess::setEnvironment(const QProcessEnvironment &environment)
{
    m_process->setProcessEnvironment(environment);
}

bool ViewerProcess::start(const QStringList &arguments)
{
    m_process->setArguments(arguments);
    m_process->start();
    // The caller's arguments replace any earlier ones; false when the launch did not happen within
    // 30 s, for example for a missing executable.
    return m_process->waitForStarted(30000);
}

bool ViewerProcess::waitForExit(int timeoutMs)
{
    // The result is the state afterwards, so a timeout that leaves the viewer running gives false.
    if (m_process->state() != QProcess::NotRunning)
        m_process->waitForFinished(timeoutMs);
    return m_process->state() == QProcess::NotRunning;
}

bool ViewerProcess::isRunning() const
{
    return m_process->state() != QProcess::NotRunning;
}

int ViewerProcess::exitCode() const
{
    return m_process->exitCode();
}

bool ViewerProcess::crashed() const
{
    return m_process->exitStatus() == QProcess::CrashExit;
}

QByteArray ViewerProcess::standardError()
{
    // Only bytes not read before come back from the QProcess, so they are appended and the whole
    // history is returned.
    m_stderr += m_process->readAllStandardError();
    return m_stderr;
}

qint64 ViewerProcess::processId() const
{
    return m_process->processId();
}

static QByteArray runXdotool(const QStringList &arguments)
{
    const ChildProcess::Outcome xdotool =
        ChildProcess::run(QStringLiteral("xdotool"), arguments, 10000);
    // A failed run yields an empty array, which windowId reads as no match.
    return xdotool.ok ? xdotool.output : QByteArray();
}

quint32 ViewerProcess::windowId(const QString &title)
{
    // The anchors make it a whole-name match: "abc" does not find a window titled "abc2".
    const QString pattern = QLatin1Char('^') + title + QLatin1Char('$');
    const QByteArray ids = runXdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--name"), pattern});
    const QList<QByteArray> lines = ids.trimmed().split('\n');
    // Exactly one id counts. No window gives one empty line, whose toUInt is 0; two windows with
    // this title give two lines and also 0.
    return lines.size() == 1 ? lines.first().toUInt() : 0;
}

QSize ViewerProcess::windowSize(const QString &title)
{
    const quint32 window = windowId(title);
    if (!window)
        return QSize();
    const QString geometry = QString::fromLatin1(runXdotool(
        {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)}));
    // --shell prints lines such as WIDTH=800 and HEIGHT=600, which give QSize(800, 600).
    const QRegularExpression size(QStringLiteral("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)"));
    const QRegularExpressionMatch match = size.match(geometry);
    if (!match.hasMatch())
        return QSize();
    return QSize(match.captured(1).toInt(), match.captured(2).toInt());
}

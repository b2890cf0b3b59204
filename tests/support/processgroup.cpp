#include "processgroup.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Member {
    pid_t pid;
    pid_t parent;
    bool ended; // a zombie, waiting for its parent to reap it
};

QList<Member> members(pid_t group)
{
    QList<Member> found;
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isProcess = false;
        const pid_t pid = entry.toInt(&isProcess);
        QFile file(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!isProcess || !file.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold spaces and ')'.
        const QByteArray stat = file.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toInt() == group)
            found.append({pid, pid_t(fields[1].toInt()), fields[0] == "Z"});
    }
    return found;
}

bool alive(pid_t group)
{
    const QList<Member> all = members(group);
    return std::any_of(all.begin(), all.end(), [](const Member &member) { return !member.ended; });
}

// Processes of the group whose parent ended first come to the test process,
// a subreaper (see ProcessGroup::start), rather than to init, which may never
// reap them (in a container). The test's own children are QProcess's to reap.
void reapOrphans(pid_t group, const QList<qint64> &ownChildren)
{
    for (const Member &member : members(group)) {
        if (member.ended && member.parent == getpid() && !ownChildren.contains(member.pid))
            waitpid(member.pid, nullptr, WNOHANG);
    }
}

} // namespace

ProcessGroup::~ProcessGroup()
{
    end();
}

QProcess *ProcessGroup::start(const QString &program, const QStringList &arguments,
                              const QProcessEnvironment &environment,
                              const QString &workingDirectory, const QString &logFile)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(workingDirectory);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(logFile, QIODevice::Append);
    const pid_t group = m_group;
    ChildProcess::killWithTest(*process, [group] { setpgid(0, group); });
    process->start(program, arguments);
    if (!process->waitForStarted(30000))
        return nullptr;
    if (m_group == 0)
        m_group = pid_t(process->processId());
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

// True once every process of the group has ended.
bool ProcessGroup::signal(int signalNumber)
{
    ::kill(-m_group, signalNumber);
    const QDeadlineTimer deadline(10000);
    while (alive(m_group)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

void ProcessGroup::end()
{
    if (m_group > 0) {
        if (!signal(SIGTERM))
            signal(SIGKILL);
        QList<qint64> ownChildren;
        for (const std::unique_ptr<QProcess> &process : m_processes)
            ownChildren.append(process->processId());
        reapOrphans(m_group, ownChildren);
    }
    for (const std::unique_ptr<QProcess> &process : m_processes)
        ChildProcess::kill(*process);
    m_processes.clear();
    m_group = 0;
}

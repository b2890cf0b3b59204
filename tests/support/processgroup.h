// Child processes started into one process group of their own, so that all
// of them, and whatever they start in turn, can be ended together; used for
// test peers made of several programs (see gnomesession.h). Every process is
// killed when the test process ends, however it ends. Use it from the thread
// that created it.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include <sys/types.h>

class QProcess;

class ProcessGroup
{
public:
    ProcessGroup() = default;
    ~ProcessGroup();
    ProcessGroup(const ProcessGroup &) = delete;
    ProcessGroup &operator=(const ProcessGroup &) = delete;

    // Starts a program in the group (the first one starts the group) with
    // its standard output and error appended to logFile; the group owns the
    // process. Null when it could not be started.
    QProcess *start(const QString &program, const QStringList &arguments,
                    const QProcessEnvironment &environment, const QString &workingDirectory,
                    const QString &logFile);
    // Ends every process of the group: SIGTERM, and SIGKILL for those still
    // there 10 s later; returns once all have ended.
    void end();

private:
    bool signal(int signalNumber);

    std::vector<std::unique_ptr<QProcess>> m_processes;
    pid_t m_group = 0;
};

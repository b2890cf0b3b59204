// The viewer programs the benchmarks of real processes compare: this one
// (built with the benchmarks, or another build of it) and TigerVNC's
// xtigervncviewer (Debian package tigervnc-viewer) when it is installed.
// Both are started against a server on 127.0.0.1 and show its screen
// unscaled at the top left of their window.
#pragma once

#include "viewerprocess.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

struct Viewer {
    QString name;
    QString program;
    bool isTigerVnc = false;

    QStringList arguments(int port) const
    {
        if (isTigerVnc) // no resizing of the server's desktop to the window
            return {QStringLiteral("-RemoteResize=0"), QStringLiteral("-geometry"),
                    QStringLiteral("+0+0"), QStringLiteral("127.0.0.1::%1").arg(port)};
        return {QStringLiteral("127.0.0.1"), QString::number(port)};
    }

    // The running viewer, or null when it did not start.
    std::unique_ptr<ViewerProcess> start(int port) const
    {
        auto process = std::make_unique<ViewerProcess>(program);
        if (!process->start(arguments(port)))
            return nullptr;
        return process;
    }
};

inline Viewer thisViewer(const QString &program = QStringLiteral(QUILLFROST_VIEWER_PATH))
{
    return {QStringLiteral("quillfrost"), program, false};
}

// This viewer, then TigerVNC's if it is installed (else a note on stderr).
inline std::vector<Viewer> viewersToCompare()
{
    std::vector<Viewer> viewers{thisViewer()};
    const QString tiger = QStandardPaths::findExecutable(QStringLiteral("xtigervncviewer"));
    if (!tiger.isEmpty())
        viewers.push_back({QStringLiteral("TigerVNC"), tiger, true});
    else
        std::fprintf(stderr, "xtigervncviewer not found (apt-get install tigervnc-viewer): "
                             "measuring this viewer only\n");
    return viewers;
}

// This build's viewer, or the executables of this viewer named in
// arguments[first...] instead (other builds of it), and TigerVNC's viewer
// if it is installed.
inline std::vector<Viewer> viewersFromArguments(int argc, char **argv, int first)
{
    std::vector<Viewer> viewers = viewersToCompare();
    if (argc <= first)
        return viewers;
    viewers.erase(viewers.begin());
    for (int i = argc - 1; i >= first; --i) {
        Viewer named = thisViewer(QString::fromLocal8Bit(argv[i]));
        named.name = named.program;
        viewers.insert(viewers.begin(), named);
    }
    return viewers;
}

// The viewers in the order of one round: each round starts with the next
// one, so that a change of the machine's load touches them alike.
inline std::vector<Viewer> inRoundOrder(const std::vector<Viewer> &viewers, int round)
{
    std::vector<Viewer> ordered;
    for (size_t i = 0; i < viewers.size(); ++i)
        ordered.push_back(viewers[(size_t(round) + i) % viewers.size()]);
    return ordered;
}

// The machine's load average over the last minute, as /proc/loadavg says.
inline QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll().split(' ').value(0));
}

inline void sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

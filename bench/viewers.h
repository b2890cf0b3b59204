// The viewer programs the benchmarks of real processes compare: this one
// (built with the benchmarks, or another build of it), TigerVNC's
// xtigervncviewer (Debian package tigervnc-viewer) when it is installed, and
// where asked for, gtk-vnc's gvncviewer (package gvncviewer). Each is started
// against a server on 127.0.0.1 and shows its screen unscaled; this viewer's
// and TigerVNC's at the top left of their window, gvncviewer's below its menu.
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
    enum Kind { Quillfrost, TigerVnc, GtkVnc };

    QString name;
    QString program;
    Kind kind = Quillfrost;

    QStringList arguments(int port) const
    {
        switch (kind) {
        case TigerVnc: // no resizing of the server's desktop to the window
            return {QStringLiteral("-RemoteResize=0"), QStringLiteral("-geometry"),
                    QStringLiteral("+0+0"), QStringLiteral("127.0.0.1::%1").arg(port)};
        case GtkVnc: // it takes a display number: port 5900 + n
            return {QStringLiteral("127.0.0.1:%1").arg(port - 5900)};
        case Quillfrost:
            break;
        }
        return {QStringLiteral("127.0.0.1"), QString::number(port)};
    }

    // The running viewer, or null when it did not start. TigerVNC's viewer
    // takes `tigerOptions` too.
    std::unique_ptr<ViewerProcess> start(int port, const QStringList &tigerOptions = {}) const
    {
        auto process = std::make_unique<ViewerProcess>(program);
        if (!process->start((kind == TigerVnc ? tigerOptions : QStringList()) + arguments(port)))
            return nullptr;
        return process;
    }
};

inline Viewer thisViewer(const QString &program = QStringLiteral(QUILLFROST_VIEWER_PATH))
{
    return {QStringLiteral("quillfrost"), program, Viewer::Quillfrost};
}

// The peer installed as `program` (else a note on stderr) appended to viewers.
inline void addPeer(std::vector<Viewer> &viewers, const Viewer &peer, const char *package)
{
    const QString found = QStandardPaths::findExecutable(peer.program);
    if (found.isEmpty()) {
        std::fprintf(stderr, "%s not found (apt-get install %s): not measured\n",
                     qPrintable(peer.program), package);
        return;
    }
    viewers.push_back({peer.name, found, peer.kind});
}

// This viewer, then TigerVNC's if it is installed.
inline std::vector<Viewer> viewersToCompare()
{
    std::vector<Viewer> viewers{thisViewer()};
    addPeer(viewers, {QStringLiteral("TigerVNC"), QStringLiteral("xtigervncviewer"), Viewer::TigerVnc},
            "tigervnc-viewer");
    return viewers;
}

// The viewers with gtk-vnc's gvncviewer added, if it is installed.
inline std::vector<Viewer> withGtkVnc(std::vector<Viewer> viewers)
{
    addPeer(viewers, {QStringLiteral("gvncviewer"), QStringLiteral("gvncviewer"), Viewer::GtkVnc},
            "gvncviewer");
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

// Time from a close request (the window manager's WM_DELETE_WINDOW) to the
// end of the viewer process, against each scripted server that never
// finishes (the Close rows of tests/support/hostilecases.h): the request is
// made once the server plays its hostile part. The target is one second.
// Prints the median and the maximum per server; runs that ended before the
// request (the viewer gave up by itself) or not within 20 s are counted
// apart.
//
// Usage: bench_close [runs]   (default 5; needs an X display: scripts/xvfb-run.sh)
#include "hostilecases.h"
#include "viewerprocess.h"
#include "xconnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const int ReachWait = 30000;
const int ExitWait = 20000;

struct Runs
{
    std::vector<double> closeMs; // sorted once all runs are done
    int endedBefore = 0;
    int notEnded = 0;
};

// Milliseconds from the close request to the end of the process; -1 if the
// viewer had ended before, -2 if it did not end in time or never got there.
double timeOneClose(const HostileCase &hostile, int run)
{
    ScriptedServer server(hostile.script);
    if (!server.start(hostile.buffers))
        return -2;
    const QString title = QStringLiteral("quillfrost-bench-close-%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(run);
    ViewerProcess viewer(QStringLiteral(QUILLFROST_VIEWER_PATH));
    if (!viewer.start({QStringLiteral("127.0.0.1"), QString::number(server.port()),
                       QStringLiteral("--title"), title}))
        return -2;
    const quint32 window = waitForHostilePart(server, viewer, title, ReachWait);
    if (!viewer.isRunning())
        return -1;
    if (!window)
        return -2;
    hostile.playInput(window);
    QElapsedTimer clock;
    clock.start();
    askWindowToClose(window);
    if (!viewer.waitForExit(ExitWait))
        return -2;
    return double(clock.nsecsElapsed()) / 1e6;
}

void print(const HostileCase &hostile, Runs runs)
{
    std::sort(runs.closeMs.begin(), runs.closeMs.end());
    if (runs.closeMs.empty())
        std::printf("%-58s  %9s  %9s", hostile.name.constData(), "-", "-");
    else
        std::printf("%-58s  %6.0f ms  %6.0f ms", hostile.name.constData(),
                    runs.closeMs[runs.closeMs.size() / 2], runs.closeMs.back());
    std::printf("  %6d  %12d  %9d\n", int(runs.closeMs.size()), runs.endedBefore, runs.notEnded);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    std::printf("%-58s  %9s  %9s  %6s  %12s  %9s\n", "server", "median", "max", "closed",
                "ended before", "not ended");
    int run = 0;
    for (const HostileCase &hostile : hostileCases()) {
        if (hostile.ending != HostileCase::Ending::Close)
            continue;
        Runs times;
        for (int i = 0; i < runs; ++i) {
            const double ms = timeOneClose(hostile, ++run);
            if (ms >= 0)
                times.closeMs.push_back(ms);
            else if (ms == -1)
                ++times.endedBefore;
            else
                ++times.notEnded;
        }
        print(hostile, times);
    }
    return 0;
}

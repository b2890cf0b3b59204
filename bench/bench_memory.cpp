// Peak memory of a viewer process showing a full 1920x1080 picture: the
// viewer connects to the test server on loopback, which shows a noise
// picture; once the whole picture is on the X screen the process's peak
// resident size (VmHWM) is read, and the viewer is closed. Runs alternate
// between the viewers.
//
// Usage: scripts/xvfb-run.sh bench_memory [runs] [viewer executable ...]
//        (default 3 runs of this build's viewer, or of the executables of
//        this viewer given, and of TigerVNC's xtigervncviewer when it is
//        installed)
#include "noisepicture.h"
#include "stats.h"
#include "testserver.h"
#include "viewers.h"
#include "xscreen.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <map>

namespace {

const QSize ScreenSize(1920, 1080);
const int TimeoutMs = 60000;

// A field of /proc/<pid>/status in MiB ("VmHWM", "VmRSS"), or -1.
double statusMiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB$").arg(QLatin1String(field)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024 : -1;
}

bool waitUntilShown(XScreen &screen, xcb_window_t window, const QImage &picture)
{
    for (int waited = 0; waited < TimeoutMs; waited += 100) {
        if (screen.image(window, picture.rect()) == picture)
            return true;
        sleepMs(100);
    }
    return false;
}

// The viewer's peak resident size in MiB once it shows the picture, or -1.
double peakWhileShowing(XScreen &screen, TestServer &server, const Viewer &viewer)
{
    const std::unique_ptr<ViewerProcess> process = viewer.start(server.port());
    const xcb_window_t window = process ? screen.waitForWindow(ScreenSize, TimeoutMs) : 0;
    if (!window)
        return -1;
    screen.moveToOrigin(window);
    if (!waitUntilShown(screen, window, server.image()))
        return -1;
    const double peak = statusMiB(process->processId(), "VmHWM");
    screen.askToClose(window);
    process->waitForExit(TimeoutMs);
    return peak;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const std::vector<Viewer> viewers = viewersFromArguments(argc, argv, 2);
    XScreen screen;
    if (!screen.isValid()) {
        std::fprintf(stderr, "bench_memory: no X display (run it under scripts/xvfb-run.sh)\n");
        return 1;
    }
    TestServer server(ScreenSize.width(), ScreenSize.height());
    server.setImage(noisePicture(ScreenSize, 1));
    if (!server.start())
        return 1;
    std::map<size_t, std::vector<double>> peaks;
    for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i < viewers.size(); ++i) {
            const size_t which = (size_t(run) + i) % viewers.size();
            const double peak = peakWhileShowing(screen, server, viewers[which]);
            if (peak < 0) {
                std::fprintf(stderr, "bench_memory: %s did not show the picture\n",
                             qPrintable(viewers[which].program));
                return 1;
            }
            peaks[which].push_back(peak);
        }
    }
    std::printf("Peak resident memory (VmHWM) showing a 1920x1080 picture:\n");
    for (size_t i = 0; i < viewers.size(); ++i)
        printSpread(qPrintable(viewers[i].name), spreadOf(peaks[i]), "MiB");
    return 0;
}

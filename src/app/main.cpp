#include "app/commandline.h"
#include "app/desktopscale.h"
#include "app/mainwindow.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMessageBox>

#include <cstdio>
#include <optional>
#include <unistd.h>

// Shown by default: a close that the connection did not follow in time is a
// fault of the viewer.
Q_LOGGING_CATEGORY(lcExit, "quillfrost.exit")

static const QString AppName = QString::fromLatin1(ApplicationName);

// How long the program waits, after its window has closed, for the
// connection to end before it exits regardless.
static constexpr int ExitWaitMs = 500;

// The usage text on standard error, and in a message box for whoever started
// the viewer from a desktop.
static int usageError(bool showBox)
{
    writeUsage();
    if (showBox) {
        QMessageBox box(QMessageBox::Critical, AppName, QString::fromLatin1(UsageText),
                        QMessageBox::Ok);
        box.exec();
    }
    return 1;
}

// Without a display Qt cannot make its GUI application object, so the
// command line is checked first, with the terminal alone. Returns the status
// to end with, or nothing when the command line is good (the GUI application
// object then says what is missing).
static std::optional<int> checkWithoutDisplay(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(AppName);
    ViewerCommandLine commandLine;
    commandLine.process(app);
    if (!commandLine.arguments())
        return usageError(false);
    return std::nullopt;
}

// The event loop has ended. The connection thread may be stuck where nothing
// interrupts it (a name lookup that hangs); it still uses the widget, so
// nothing may be destroyed under it: the process ends here instead.
static void endConnection(VncWidget *viewer, int status)
{
    if (viewer->stopConnection(ExitWaitMs))
        return;
    qCWarning(lcExit, "the connection had not ended %d ms after the window closed; exiting "
                      "without cleanup",
              ExitWaitMs);
    fflush(stderr);
    _exit(status);
}

int main(int argc, char **argv)
{
    std::vector<QByteArray> joinedTitles;
    argc = joinTitleArguments(argc, argv, joinedTitles);
    if (!displayNamed(argc, argv)) {
        if (const std::optional<int> status = checkWithoutDisplay(argc, argv))
            return *status;
    }
    const DesktopScale desktopScale = takeOverQtScaling();
    QApplication app(argc, argv);
    // Every pointer move goes to the server, as drawing programs there need.
    // The X11 platform turns merging on while the application object is made.
    QApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
    scaleOwnTexts(app, desktopScale);
    QApplication::setApplicationName(AppName);

    ViewerCommandLine commandLine;
    commandLine.process(app);
    scrubPasswordArguments(argc, argv);
    const std::optional<ViewerArguments> arguments = commandLine.arguments();
    if (!arguments)
        return usageError(true);

    QMainWindow window;
    window.setWindowTitle(arguments->title);
    auto *viewer = new VncWidget(arguments->host, arguments->port, arguments->password, &window);
    setUpMainWindow(window, viewer);
    window.show();
    const int status = app.exec();
    endConnection(viewer, status);
    return status;
}

#include "app/commandline.h"
#include "app/desktopscale.h"
#include "app/mainwindow.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QMessageBox>

#include <cstdio>
#include <unistd.h>

static const QString AppName = QStringLiteral("Quillfrost VNC Viewer");

// How long the program waits, after its window has closed, for the
// connection to end before it exits regardless.
static constexpr int ExitWaitMs = 500;

static int showUsage()
{
    QMessageBox box(QMessageBox::Critical, AppName, QString::fromLatin1(UsageText),
                    QMessageBox::Ok);
    box.exec();
    return 1;
}

int main(int argc, char **argv)
{
    std::vector<QByteArray> joinedTitles;
    argc = joinTitleArguments(argc, argv, joinedTitles);
    const DesktopScale desktopScale = takeOverQtScaling();
    QApplication app(argc, argv);
    // Every pointer move goes to the server, as drawing programs there need.
    // The X11 platform turns merging on while the application object is made.
    QApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
    scaleOwnTexts(app, desktopScale);
    QApplication::setApplicationName(AppName);

    QCommandLineParser parser;
    QCommandLineOption passwordOption(QStringLiteral("password"), QStringLiteral("VNC password"),
                                      QStringLiteral("password"), QString());
    QCommandLineOption titleOption(QStringLiteral("title"), QStringLiteral("Window title"),
                                   QStringLiteral("title"), AppName);
    addViewerArguments(parser, passwordOption, titleOption);
    parser.process(app);
    scrubPasswordArguments(argc, argv);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() < 2)
        return showUsage();

    QMainWindow window;
    window.setWindowTitle(parser.value(titleOption));
    auto *viewer = new VncWidget(positional.at(0), portFromText(positional.at(1)),
                                 parser.value(passwordOption), &window);
    setUpMainWindow(window, viewer);
    window.show();
    const int status = app.exec();
    // The connection thread may be stuck where nothing interrupts it (a name
    // lookup that hangs); it still uses the widget, so nothing may be
    // destroyed under it: the process ends here instead.
    if (!viewer->stopConnection(ExitWaitMs)) {
        fflush(stderr);
        _exit(status);
    }
    return status;
}

#include "app/commandline.h"
#include "app/mainwindow.h"
#include "viewer/vncwidget.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QMessageBox>

static const QString AppName = QStringLiteral("Quillfrost VNC Viewer");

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
    QApplication app(argc, argv);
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
    return app.exec();
}

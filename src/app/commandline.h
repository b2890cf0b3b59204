// The viewer's command line.
#pragma once

#include <QString>
#include <QStringList>

struct CommandLine {
    QString host;
    int port = 0;
    QString password;
    QString title;
};

class QCommandLineParser;
class QCommandLineOption;

// Registers the arguments and options on the parser, in help order.
void addViewerArguments(QCommandLineParser &parser, QCommandLineOption &password,
                        QCommandLineOption &title);

// The port as given, in base 10; anything else, or out of 32-bit range, is 0.
int portFromText(const QString &text);

// Overwrites the value of every --password option in the process's argument
// vector, so that the process list no longer shows it.
void scrubPasswordArguments(int argc, char **argv);

extern const char *const UsageText;

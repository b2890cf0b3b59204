// The viewer's command line.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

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

// Qt's X11 support takes "--title" and the argument after it out of the
// argument vector for itself before the parser sees them (it titles the first
// window with a non-empty value). Joins each such pair into one
// "--title=VALUE", which Qt leaves alone and the parser reads the same way.
// Only the vector's pointers change: the new strings are kept in `joined`,
// which must outlive the application object. Returns the new count. A
// --title with no argument after it is left as it is, and Qt still takes it.
int joinTitleArguments(int argc, char **argv, std::vector<QByteArray> &joined);

extern const char *const UsageText;

// The viewer's command line.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QCoreApplication;

// What the viewer is started with.
struct ViewerArguments
{
    QString host;
    int port = 0;
    QString password;
    QString title;
};

// The viewer's arguments and options, in Qt's command-line parser.
class ViewerCommandLine
{
public:
    ViewerCommandLine();

    // Parses the application's arguments. Help (on standard output, status 0)
    // and a malformed option (on standard error, status 1) end the process
    // here, as Qt's parser does.
    void process(const QCoreApplication &app);
    // The arguments, or nothing for a usage error: fewer than two positional
    // arguments, or a port that is not a number.
    std::optional<ViewerArguments> arguments() const;

private:
    QCommandLineParser m_parser;
    QCommandLineOption m_password;
    QCommandLineOption m_title;
};

// The port as given, in base 10; nothing when it is not a number or out of
// 32-bit range. Any number is taken: the connection reports one that no
// server can listen on.
std::optional<int> portFromText(const QString &text);

// Writes the usage text on standard error.
void writeUsage();

// Whether Qt has a display to open windows on: one named in the environment
// (X11 or Wayland) or a platform chosen for Qt (QT_QPA_PLATFORM, -platform).
// Without one, Qt cannot make its GUI application object at all.
bool displayNamed(int argc, char **argv);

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
extern const char *const ApplicationName;

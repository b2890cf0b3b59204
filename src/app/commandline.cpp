/*
 * Parses the viewer's command line with Qt's parser and provides helpers that work on the raw
 * argument vector around it. In main, joinTitleArguments runs before any application object exists
 * and displayNamed before the GUI one is made. scrubPasswordArguments runs after the parser has
 * processed the arguments.
 */
#include "app/commandline.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

const char *const UsageText = "Usage: quillfrost-vncviewer <host> <port> [--password PW]";
const char *const ApplicationName = "Quillfrost VNC Viewer";

ViewerCommandLine::ViewerCommandLine()
    : m_password(QStringLiteral("password"), QStringLiteral("VNC password"),
                 QStringLiteral("password"), QString()),
      m_title(QStringLiteral("title"), QStringLiteral("Window title"), QStringLiteral("title"),
              QString::fromLatin1(ApplicationName))
{
    m_parser.setApplicationDescription(
        QStringLiteral("Minimal interactive VNC viewer (Quillfrost GNOME 51 over x2go)"));
    m_parser.addHelpOption();
    m_parser.addPositionalArgument(QStringLiteral("host"),
                                   QStringLiteral("VNC host (usually 127.0.0.1, the SSH-tunneled local end)"));
    m_parser.addPositionalArgument(QStringLiteral("port"),
                                   QStringLiteral("VNC port (the local end of the tunnel, e.g. 5900)"));
    m_parser.addOption(m_password);
    m_parser.addOption(m_title);
}

void ViewerCommandLine::process(const QCoreApplication &app)
{
    m_parser.process(app);
}

std::optional<ViewerArguments> ViewerCommandLine::arguments() const
{
    const QStringList positional = m_parser.positionalArguments();
    // Any positional arguments past the second are accepted and ignored.
    if (positional.size() < 2)
        return std::nullopt;
    const std::optional<int> port = portFromText(positional.at(1));
    if (!port)
        return std::nullopt;
    return ViewerArguments{positional.at(0), *port, m_parser.value(m_password),
                           m_parser.value(m_title)};
}

std::optional<int> portFromText(const QString &text)
{
    bool ok = false;
    // Base 10 only, so "0x10" fails. A sign is read, so "-1" gives -1.
    const int port = text.toInt(&ok, 10);
    return ok ? std::optional<int>(port) : std::nullopt;
}

void writeUsage()
{
    std::fprintf(stderr, "%s\n", UsageText);
    std::fflush(stderr);
}

bool displayNamed(int argc, char **argv)
{
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(variable))
            return true;
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-platform") == 0 || strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

static void blank(char *text)
{
    // The text is overwritten in place at its own length, so "--password=secret" becomes
    // "--password=xxxxxx" and no pointer in the vector moves.
    memset(text, 'x', strlen(text));
}

void scrubPasswordArguments(int argc, char **argv)
{
    static const char option[] = "--password";
    const size_t optionLength = sizeof(option) - 1;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        // A positional "--password" after the separator is a host or port, not an option, so it is
        // left alone.
        if (strcmp(arg, "--") == 0)
            return; // everything after it is positional
        // A trailing "--password" with no argument after it has nothing to blank.
        if (strcmp(arg, option) == 0 && i + 1 < argc)
            blank(argv[++i]);
        else if (strncmp(arg, option, optionLength) == 0 && arg[optionLength] == '=')
            blank(arg + optionLength + 1);
    }
}

int joinTitleArguments(int argc, char **argv, std::vector<QByteArray> &joined)
{
    joined.reserve(joined.size() + size_t(argc)); // the kept pointers stay valid
    // argv[0] stays in place. Each pair shrinks to one entry, so count never passes i and the
    // vector can be rewritten in place. For example, {"v", "--title", "A", "h", "5900"} becomes
    // {"v", "--title=A", "h", "5900"} and 4 is returned.
    int count = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            // The separator and everything after it are copied unchanged.
            while (i < argc)
                argv[count++] = argv[i++];
            break;
        }
        if (strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
            joined.push_back(QByteArray("--title=") + argv[++i]);
            argv[count++] = joined.back().data();
        } else {
            argv[count++] = argv[i];
        }
    }
    // count is at most argc, so this slot lies within the vector's original argc + 1 entries.
    argv[count] = nullptr;
    return count;
}

#include "app/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <cstring>

const char *const UsageText = "Usage: quillfrost-vncviewer <host> <port> [--password PW]";

void addViewerArguments(QCommandLineParser &parser, QCommandLineOption &password,
                        QCommandLineOption &title)
{
    parser.setApplicationDescription(
        QStringLiteral("Minimal interactive VNC viewer (Quillfrost GNOME 51 over x2go)"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("host"),
                                 QStringLiteral("VNC host (usually 127.0.0.1, the SSH-tunneled local end)"));
    parser.addPositionalArgument(QStringLiteral("port"),
                                 QStringLiteral("VNC port (the local end of the tunnel, e.g. 5900)"));
    parser.addOption(password);
    parser.addOption(title);
}

int portFromText(const QString &text)
{
    return text.toInt(nullptr, 10);
}

static void blank(char *text)
{
    memset(text, 'x', strlen(text));
}

void scrubPasswordArguments(int argc, char **argv)
{
    static const char option[] = "--password";
    const size_t optionLength = sizeof(option) - 1;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            return; // everything after it is positional
        if (strcmp(arg, option) == 0 && i + 1 < argc)
            blank(argv[++i]);
        else if (strncmp(arg, option, optionLength) == 0 && arg[optionLength] == '=')
            blank(arg + optionLength + 1);
    }
}

int joinTitleArguments(int argc, char **argv, std::vector<QByteArray> &joined)
{
    joined.reserve(joined.size() + size_t(argc)); // the kept pointers stay valid
    int count = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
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
    argv[count] = nullptr;
    return count;
}

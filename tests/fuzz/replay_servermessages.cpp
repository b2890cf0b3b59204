// Replays inputs of the fuzz target through the same feed (serverfeed.h), one
// connection each: the seed corpus and every input that ever crashed the
// viewer. Arguments: files, or directories whose files are all replayed.
// Prints one line per input with the reason the viewer gave; a crash or a
// sanitizer report ends the program, which the test then fails on.
#include "serverfeed.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

static QStringList inputFiles(const QStringList &arguments)
{
    QStringList files;
    for (const QString &argument : arguments) {
        const QDir dir(argument);
        if (!QFileInfo(argument).isDir()) {
            files << argument;
            continue;
        }
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
            files << dir.filePath(name);
    }
    return files;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    prepareViewerFeed();
    const QStringList files = inputFiles(app.arguments().mid(1));
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
            return 1;
        }
        const QByteArray input = file.readAll();
        const QString reason =
            feedViewer(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
        std::printf("%s: %s\n", qPrintable(path), qPrintable(reason));
    }
    std::printf("%lld inputs replayed\n", static_cast<long long>(files.size()));
    return files.isEmpty() ? 1 : 0;
}

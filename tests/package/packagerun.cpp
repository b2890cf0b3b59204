/*
 * Holds what the package tests share: constants for paths inside a root and for lines the launcher
 * and viewer print, environment lists, and start(), which launches a program through
 * PackageRoot::prepare. installLoader places the bundle's loader at the interpreter path before a
 * run. verifyMaps then checks the process's mapped files against the bundle and that path.
 * verifyGivesUp drops the server's clients and collects the viewer's standard error. The
 * QVERIFY-based helpers return only from themselves, so their callers must check
 * QTest::currentTestFailed().
 */
#include "packagerun.h"

#include "support/testserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

namespace packagerun {

const QString InterpreterDir = QStringLiteral("/tmp/.quillfrost-appimage-ld");
const QString Interpreter = InterpreterDir + QStringLiteral("/ld-linux-x86-64.so.2");
const QByteArray GiveUpPrefix = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): ";
const QByteArray FallbackPrefix = "quillfrost-vncviewer: not using /tmp/.quillfrost-appimage-ld (";

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString entryState(const QString &path)
{
    struct stat st;
    // lstat, so a symlink reports its own mode rather than its target's.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("absent");
    // The octal mode keeps the type bits, e.g. a directory with rwx for the owner alone prints as
    // 40700.
    return QStringLiteral("mode %1 uid %2").arg(st.st_mode, 0, 8).arg(st.st_uid);
}

QList<QByteArray> linesStartingWith(const QByteArray &text, const QByteArray &prefix)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(prefix))
            lines << line;
    }
    return lines;
}

QStringList offscreen()
{
    return {QStringLiteral("QT_QPA_PLATFORM=offscreen")};
}

QStringList x11()
{
    // DISPLAY is passed on explicitly, since start() gives the child no other environment.
    return {QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY=") + qEnvironmentVariable("DISPLAY")};
}

QString launcher(const PackageRoot &root)
{
    return root.bundle() + QStringLiteral("/quillfrost-vncviewer");
}

bool start(QProcess &process, PackageRoot &root, const QString &program, const QStringList &arguments,
           const QStringList &env, PackageRoot::Tmp tmp)
{
    QProcessEnvironment environment;
    // section splits at the first '=', so "A=b=c" sets A to "b=c".
    for (const QString &entry : env)
        environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    // prepare must come before start(), since it installs the child hook that enters the root.
    root.prepare(process, tmp);
    process.setProgram(program);
    process.setArguments(arguments);
    // A fresh QProcessEnvironment holds only these entries, nothing from the test's own
    // environment.
    process.setProcessEnvironment(environment);
    process.start();
    // Only the start is awaited; the program keeps running.
    return process.waitForStarted(Timeout);
}

void installLoader(PackageRoot &root)
{
    const QString dir = root.outside(InterpreterDir);
    QVERIFY(QDir().mkpath(dir));
    // 0700, owner only, unlike the 0777 directory the launcher refuses.
    QVERIFY(chmod(QFile::encodeName(dir).constData(), 0700) == 0);
    QFile loader(root.outside(Interpreter));
    QVERIFY(loader.open(QIODevice::WriteOnly));
    const QByteArray bytes = root.bundledLoader();
    // write returns the byte count, so a short write fails the comparison.
    QCOMPARE(loader.write(bytes), bytes.size());
    loader.close();
    QVERIFY(chmod(QFile::encodeName(loader.fileName()).constData(), 0755) == 0);
}

void verifyMaps(qint64 pid, const PackageRoot &root, Loader loader, bool onlySharedObjects)
{
    const QString bundle = root.outside(root.bundle()) + QLatin1Char('/');
    const QString interpreter = root.outside(Interpreter);
    const QStringList files = mappedFiles(pid);
    QVERIFY2(!files.isEmpty(), "cannot read the process's maps");
    // Matches "libfoo.so" and "libfoo.so.6.2", but not ".so" in the middle of a path.
    static const QRegularExpression sharedObject(QStringLiteral("\\.so(\\.\\d+)*$"));
    QStringList foreign;
    for (const QString &file : files) {
        // With onlySharedObjects, files outside the bundle that are not shared objects (fonts,
        // locale data) are let through.
        if (!file.startsWith(bundle) && file != interpreter
            && (!onlySharedObjects || sharedObject.match(file).hasMatch()))
            foreign << file;
    }
    QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(u'\n')));

    const QString expected = loader == Loader::Bundled
        ? bundle + QStringLiteral("lib/ld-linux-x86-64.so.2") : interpreter;
    QVERIFY2(files.contains(expected), qPrintable(files.join(u'\n')));
    // At the interpreter path the loader must hold the bundle's bytes; a bundled run must not map
    // the interpreter path at all.
    if (loader == Loader::AtInterpreterPath)
        QCOMPARE(fileBytes(interpreter), root.bundledLoader());
    else
        QVERIFY(!files.contains(interpreter));
}

void verifyGivesUp(QProcess &viewer, TestServer &server, QByteArray *errors)
{
    server.dropClients();
    // After the drop, the viewer must exit by itself within Timeout.
    QVERIFY(viewer.waitForFinished(Timeout));
    *errors = viewer.readAllStandardError();
    QVERIFY2(viewer.exitStatus() == QProcess::NormalExit && viewer.exitCode() == 0, errors->constData());
    // Exactly one give-up line; two would mean the message was printed again.
    QCOMPARE(linesStartingWith(*errors, GiveUpPrefix).size(), 1);
}

} // namespace packagerun

// What the tests that run the package share: the paths and lines the launcher
// and the program are known by, starting a program inside a package root, and
// the checks of a run (which files it mapped, how it ended). The checks use
// QtTest's macros: call them from a test function and return when
// QTest::currentTestFailed().
#pragma once

#include "packageroot.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QProcess;
class TestServer;

namespace packagerun {

const int Timeout = 60000;
extern const QString InterpreterDir; // as seen inside a root
extern const QString Interpreter;
extern const QByteArray GiveUpPrefix;  // the program's last line
extern const QByteArray FallbackPrefix; // the launcher's line when it avoids the interpreter path

// Which loader a run is expected to use: the checked copy at the program's
// interpreter path, or the bundle's own, started directly.
enum class Loader { AtInterpreterPath, Bundled };

QByteArray fileBytes(const QString &path);
// Type, mode and owner of a directory entry, links not followed, e.g.
// "mode 40700 uid 0", or "absent".
QString entryState(const QString &path);
QList<QByteArray> linesStartingWith(const QByteArray &text, const QByteArray &prefix);

// Environments of "NAME=value" entries for the two platforms.
QStringList offscreen();
QStringList x11(); // on the display in DISPLAY

QString launcher(const PackageRoot &root);

// Starts `program` (a path inside the root) there with exactly `env`.
bool start(QProcess &process, PackageRoot &root, const QString &program, const QStringList &arguments,
           const QStringList &env, PackageRoot::Tmp tmp = PackageRoot::Tmp::Writable);

// Puts the bundle's loader at the interpreter path by hand, as the launcher
// would.
void installLoader(PackageRoot &root);

// Every file the process maps lies in the bundle, but for the loader, which
// is the expected one (at the interpreter path: with the bundle's bytes).
// onlySharedObjects: in a root with the host's system, data files (fonts,
// locales) may come from there, but no shared object.
void verifyMaps(qint64 pid, const PackageRoot &root, Loader loader, bool onlySharedObjects = false);

// Drops the viewer at the server: it must end with status 0 and one give-up
// line. Everything it wrote to standard error goes to *errors.
void verifyGivesUp(QProcess &viewer, TestServer &server, QByteArray *errors);

} // namespace packagerun

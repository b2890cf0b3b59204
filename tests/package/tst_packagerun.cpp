// The package run the way a user runs it on another machine: the launcher of
// the tarball, unpacked into an otherwise empty root (packageroot.h). It
// prints its help; with the offscreen platform it connects to the test server
// on loopback and, when the server drops it, gives up with status 0; on the X
// display it shows the server's picture; and all the while it maps no file
// from outside the bundle except the loader it checked. The launcher's checks
// of the interpreter path in /tmp: a planted loader is never executed and the
// program still works, and two launchers started at the same moment both
// work. In a root that also has the host's system, only the bundle's
// libraries and plugins are used, whichever way the program is started.
#include "packageroot.h"
#include "support/noisepicture.h"
#include "support/testserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

const int Timeout = 60000;
const QString InterpreterDir = QStringLiteral("/tmp/.quillfrost-appimage-ld");
const QString Interpreter = InterpreterDir + QStringLiteral("/ld-linux-x86-64.so.2");
const QString PlantedDir = QStringLiteral("/tmp/planted");
const QString PlantedLoader = PlantedDir + QStringLiteral("/ld-linux-x86-64.so.2");
const QString PlantedMarker = QStringLiteral("/tmp/planted-loader-ran");
const QByteArray GiveUpPrefix = "Quillfrost VNC Viewer: disconnected (gave up reconnecting): ";
const QByteArray FallbackPrefix =
    "quillfrost-vncviewer: not using /tmp/.quillfrost-appimage-ld (";

// Which loader a run is expected to use: the checked copy at the program's
// interpreter path, or the bundle's own, started directly.
enum class Loader { AtInterpreterPath, Bundled };

// What is found at the interpreter path before a launcher starts.
enum class Plant {
    Nothing,
    BundleLoader,      // what an earlier launcher installed
    DirectoryLink,     // the directory is a link to one holding a planted loader
    ForeignDirectory,  // the directory and its loader belong to another user
    OpenDirectory,     // the directory is writable by everyone
    OtherLoader,       // a loader with other bytes in our own directory
    LoaderLink,        // a link to a planted loader in our own directory
};

// A user of its own for the test, removed again at the end. Users that a
// run which died left behind (named after its process id) go first.
class ThrowawayUser
{
public:
    ThrowawayUser() : m_name(Prefix + QString::number(getpid())) {}
    ~ThrowawayUser()
    {
        if (m_uid)
            QProcess::execute(QStringLiteral("userdel"), {m_name});
    }
    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    bool create()
    {
        removeLeftovers();
        if (QProcess::execute(QStringLiteral("useradd"),
                              {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                               QStringLiteral("--no-user-group"), QStringLiteral("--shell"),
                               QStringLiteral("/usr/sbin/nologin"), m_name}) != 0)
            return false;
        const passwd *entry = getpwnam(m_name.toLatin1().constData());
        m_uid = entry ? entry->pw_uid : 0;
        return m_uid != 0;
    }
    uid_t uid() const { return m_uid; }

private:
    static void removeLeftovers()
    {
        QStringList names;
        setpwent();
        while (const passwd *entry = getpwent()) {
            const QString name = QString::fromLatin1(entry->pw_name);
            bool isNumber = false;
            const pid_t pid = name.mid(Prefix.size()).toInt(&isNumber);
            if (name.startsWith(Prefix) && isNumber && kill(pid, 0) != 0 && errno == ESRCH)
                names << name;
        }
        endpwent();
        for (const QString &name : names)
            QProcess::execute(QStringLiteral("userdel"), {name});
    }

    static inline const QString Prefix = QStringLiteral("qfpkg");
    QString m_name;
    uid_t m_uid = 0;
};

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Type, mode and owner of a directory entry, links not followed.
QString entryState(const QString &path)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("absent");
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

QProcessEnvironment environment(const QStringList &assignments)
{
    QProcessEnvironment env;
    for (const QString &assignment : assignments)
        env.insert(assignment.section(u'=', 0, 0), assignment.section(u'=', 1));
    return env;
}

QStringList offscreen() { return {QStringLiteral("QT_QPA_PLATFORM=offscreen")}; }

QStringList x11()
{
    return {QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY=") + qEnvironmentVariable("DISPLAY")};
}

QByteArray xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(Timeout) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput().trimmed();
}

} // namespace

class TestPackageRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void helpInEmptyRoot();
    void interpreterPath_data();
    void interpreterPath();
    void simultaneousLaunchers_data();
    void simultaneousLaunchers();
    void showsServerPictureOnX11();
    void onlyBundleLibrariesAndPlugins_data();
    void onlyBundleLibrariesAndPlugins();

private:
    void plant(Plant what);
    void installLoader(PackageRoot &root);
    bool start(QProcess &process, PackageRoot &root, const QString &program,
               const QStringList &arguments, const QStringList &env,
               PackageRoot::Tmp tmp = PackageRoot::Tmp::Writable);
    void verifyMaps(qint64 pid, PackageRoot &root, Loader loader, bool onlySharedObjects = false);
    void verifyGivesUp(QProcess &viewer, TestServer &server, QByteArray *errors);
    QString launcher(const PackageRoot &root) const;

    std::unique_ptr<PackageRoot> m_empty;
    std::unique_ptr<PackageRoot> m_host;
    QByteArray m_loader; // the bundle's loader
    ThrowawayUser m_otherUser;
};

void TestPackageRun::initTestCase()
{
    const QString reason = PackageRoot::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString tarball = QStringLiteral(QUILLFROST_PACKAGE_TARBALL);
    QVERIFY2(QFileInfo::exists(tarball), "no package: run scripts/package.sh first");
    // Below the build directory: /tmp may be mounted noexec.
    const QString base = QCoreApplication::applicationDirPath();
    m_empty = std::make_unique<PackageRoot>(PackageRoot::Contents::BundleOnly, base);
    m_host = std::make_unique<PackageRoot>(PackageRoot::Contents::BundleAndHostSystem, base);
    QString error;
    QVERIFY2(m_empty->unpack(tarball, &error), qPrintable(error));
    QVERIFY2(m_host->unpack(tarball, &error), qPrintable(error));
    m_loader = fileBytes(m_empty->outside(m_empty->bundle() + QStringLiteral("/lib/ld-linux-x86-64.so.2")));
    QVERIFY(!m_loader.isEmpty());
    QVERIFY2(m_otherUser.create(), "useradd failed");
}

void TestPackageRun::init()
{
    QVERIFY(m_empty->resetTmp());
    QVERIFY(m_host->resetTmp());
}

QString TestPackageRun::launcher(const PackageRoot &root) const
{
    return root.bundle() + QStringLiteral("/quillfrost-vncviewer");
}

bool TestPackageRun::start(QProcess &process, PackageRoot &root, const QString &program,
                           const QStringList &arguments, const QStringList &env,
                           PackageRoot::Tmp tmp)
{
    root.prepare(process, tmp);
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment(env));
    process.start();
    return process.waitForStarted(Timeout);
}

// Every file the process maps lies in the bundle, but for the loader, which
// is the expected one (and at the interpreter path, the bundle's bytes). In a
// root with the host's system, data files (fonts, locales) may come from
// there, but no shared object.
void TestPackageRun::verifyMaps(qint64 pid, PackageRoot &root, Loader loader, bool onlySharedObjects)
{
    const QString bundle = root.outside(root.bundle()) + QLatin1Char('/');
    const QString interpreter = root.outside(Interpreter);
    const QStringList files = mappedFiles(pid);
    QVERIFY2(!files.isEmpty(), "cannot read the process's maps");
    static const QRegularExpression sharedObject(QStringLiteral("\\.so(\\.\\d+)*$"));
    QStringList foreign;
    for (const QString &file : files) {
        if (!file.startsWith(bundle) && file != interpreter
            && (!onlySharedObjects || sharedObject.match(file).hasMatch()))
            foreign << file;
    }
    QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(u'\n')));

    const QString expected = loader == Loader::Bundled
        ? bundle + QStringLiteral("lib/ld-linux-x86-64.so.2") : interpreter;
    QVERIFY2(files.contains(expected), qPrintable(files.join(u'\n')));
    if (loader == Loader::AtInterpreterPath)
        QCOMPARE(fileBytes(interpreter), m_loader);
    else
        QVERIFY(!files.contains(interpreter));
}

// Drops the viewer at the server: it must end with status 0 and one give-up
// line. Everything it wrote to standard error goes to *errors.
void TestPackageRun::verifyGivesUp(QProcess &viewer, TestServer &server, QByteArray *errors)
{
    server.dropClients();
    QVERIFY(viewer.waitForFinished(Timeout));
    *errors = viewer.readAllStandardError();
    QVERIFY2(viewer.exitStatus() == QProcess::NormalExit && viewer.exitCode() == 0, errors->constData());
    QCOMPARE(linesStartingWith(*errors, GiveUpPrefix).size(), 1);
}

void TestPackageRun::helpInEmptyRoot()
{
    QProcess viewer;
    QVERIFY(start(viewer, *m_empty, launcher(*m_empty), {QStringLiteral("--help")}, offscreen()));
    QVERIFY(viewer.waitForFinished(Timeout));
    const QByteArray help = viewer.readAllStandardOutput();
    QVERIFY2(viewer.exitStatus() == QProcess::NormalExit && viewer.exitCode() == 0,
             viewer.readAllStandardError().constData());
    QVERIFY2(help.contains("Minimal interactive VNC viewer (Quillfrost GNOME 51 over x2go)"), help.constData());
    QVERIFY2(help.contains("--password <password>"), help.constData());
    // The launcher made the interpreter path on the way.
    QCOMPARE(entryState(m_empty->outside(InterpreterDir)), QStringLiteral("mode 40700 uid 0"));
    QCOMPARE(fileBytes(m_empty->outside(Interpreter)), m_loader);
}

void TestPackageRun::plant(Plant what)
{
    const auto at = [this](const QString &inside) { return m_empty->outside(inside); };
    const auto makeDir = [&](const QString &inside, mode_t mode) {
        QVERIFY(QDir().mkpath(at(inside)));
        QVERIFY(chmod(QFile::encodeName(at(inside)).constData(), mode) == 0);
    };
    const auto plantLoader = [&](const QString &inside) {
        QVERIFY(QFile::copy(QStringLiteral(QUILLFROST_PLANTED_LOADER), at(inside)));
        QVERIFY(chmod(QFile::encodeName(at(inside)).constData(), 0755) == 0);
    };
    switch (what) {
    case Plant::Nothing:
        return;
    case Plant::BundleLoader:
        return installLoader(*m_empty);
    case Plant::DirectoryLink:
        makeDir(PlantedDir, 0700);
        plantLoader(PlantedLoader);
        QVERIFY(QFile::link(PlantedDir, at(InterpreterDir)));
        return;
    case Plant::ForeignDirectory:
        makeDir(InterpreterDir, 0755);
        plantLoader(Interpreter);
        for (const QString &path : {InterpreterDir, Interpreter})
            QVERIFY(chown(QFile::encodeName(at(path)).constData(), m_otherUser.uid(), 0) == 0);
        return;
    case Plant::OpenDirectory:
        makeDir(InterpreterDir, 0777);
        plantLoader(Interpreter);
        return;
    case Plant::OtherLoader:
        makeDir(InterpreterDir, 0700);
        plantLoader(Interpreter);
        return;
    case Plant::LoaderLink:
        makeDir(InterpreterDir, 0700);
        makeDir(PlantedDir, 0700);
        plantLoader(PlantedLoader);
        QVERIFY(QFile::link(PlantedLoader, at(Interpreter)));
        return;
    }
}

// What the launcher installs, put there by hand: for starting the program
// itself.
void TestPackageRun::installLoader(PackageRoot &root)
{
    const QString dir = root.outside(InterpreterDir);
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(chmod(QFile::encodeName(dir).constData(), 0700) == 0);
    QFile loader(root.outside(Interpreter));
    QVERIFY(loader.open(QIODevice::WriteOnly));
    QCOMPARE(loader.write(m_loader), m_loader.size());
    loader.close();
    QVERIFY(chmod(QFile::encodeName(loader.fileName()).constData(), 0755) == 0);
}

void TestPackageRun::interpreterPath_data()
{
    QTest::addColumn<Plant>("planted");
    QTest::addColumn<PackageRoot::Tmp>("tmp");
    QTest::addColumn<QString>("refusal"); // empty when the interpreter path is used

    using Tmp = PackageRoot::Tmp;
    QTest::newRow("fresh /tmp") << Plant::Nothing << Tmp::Writable << QString();
    QTest::newRow("loader in place") << Plant::BundleLoader << Tmp::Writable << QString();
    QTest::newRow("loader with other bytes") << Plant::OtherLoader << Tmp::Writable << QString();
    QTest::newRow("loader is a link") << Plant::LoaderLink << Tmp::Writable << QString();
    QTest::newRow("directory is a link")
        << Plant::DirectoryLink << Tmp::Writable << QStringLiteral("is not a directory");
    QTest::newRow("directory of another user")
        << Plant::ForeignDirectory << Tmp::Writable << QStringLiteral("belongs to another user");
    QTest::newRow("directory writable by others")
        << Plant::OpenDirectory << Tmp::Writable << QStringLiteral("is writable by other users");
    QTest::newRow("read-only /tmp")
        << Plant::Nothing << Tmp::ReadOnly << QStringLiteral("cannot create it: Read-only file system");
    QTest::newRow("noexec /tmp") << Plant::Nothing << Tmp::NoExec
                                 << QStringLiteral("cannot start the program through it: Permission denied");
}

void TestPackageRun::interpreterPath()
{
    QFETCH(Plant, planted);
    QFETCH(PackageRoot::Tmp, tmp);
    QFETCH(QString, refusal);
    plant(planted);
    const QString plantedState = entryState(m_empty->outside(InterpreterDir));
    const QByteArray plantedLoader = fileBytes(m_empty->outside(PlantedLoader));

    TestServer server(320, 240);
    QVERIFY(server.start());
    QProcess viewer;
    QVERIFY(start(viewer, *m_empty, launcher(*m_empty),
                  {QStringLiteral("127.0.0.1"), QString::number(server.port())}, offscreen(), tmp));
    QVERIFY2(server.waitForClients(1, Timeout), viewer.readAllStandardError().constData());
    verifyMaps(viewer.processId(), *m_empty, refusal.isEmpty() ? Loader::AtInterpreterPath : Loader::Bundled);
    QByteArray errors;
    verifyGivesUp(viewer, server, &errors);

    QVERIFY2(!QFileInfo::exists(m_empty->outside(PlantedMarker)), "the planted loader ran");
    QCOMPARE(fileBytes(m_empty->outside(PlantedLoader)), plantedLoader);
    const QList<QByteArray> fallback = linesStartingWith(errors, FallbackPrefix);
    if (refusal.isEmpty()) {
        QCOMPARE(fallback.size(), 0);
        QCOMPARE(entryState(m_empty->outside(InterpreterDir)), QStringLiteral("mode 40700 uid 0"));
        QCOMPARE(entryState(m_empty->outside(Interpreter)), QStringLiteral("mode 100755 uid 0"));
    } else {
        QCOMPARE(fallback.size(), 1);
        QVERIFY2(fallback.first().contains(refusal.toUtf8()), fallback.first().constData());
        // What someone else put there is left as it was.
        if (planted != Plant::Nothing)
            QCOMPARE(entryState(m_empty->outside(InterpreterDir)), plantedState);
    }
}

void TestPackageRun::simultaneousLaunchers_data()
{
    QTest::addColumn<int>("round");
    for (int round = 1; round <= 3; ++round)
        QTest::addRow("round %d", round) << round;
}

// Both launchers find no interpreter directory and race to make it and to
// install the loader; both must end up using it. Each starts through a gate
// in the root that waits on one pipe, so that both go at the same moment.
void TestPackageRun::simultaneousLaunchers()
{
    const QString gate = QStringLiteral("/tmp/start-gate");
    QVERIFY(QFile::copy(QStringLiteral(QUILLFROST_START_GATE), m_empty->outside(gate)));
    TestServer server(320, 240);
    QVERIFY(server.start());
    int barrier[2];
    QVERIFY(pipe2(barrier, O_CLOEXEC) == 0);
    QVERIFY(fcntl(barrier[0], F_SETFD, 0) == 0); // the gates inherit it
    QProcess viewers[2];
    for (QProcess &viewer : viewers) {
        QVERIFY(start(viewer, *m_empty, gate,
                      {QString::number(barrier[0]), launcher(*m_empty), QStringLiteral("127.0.0.1"),
                       QString::number(server.port())},
                      offscreen()));
    }
    close(barrier[0]);
    QCOMPARE(write(barrier[1], "go", 2), 2);
    close(barrier[1]);

    QVERIFY(server.waitForClients(2, Timeout));
    for (QProcess &viewer : viewers)
        verifyMaps(viewer.processId(), *m_empty, Loader::AtInterpreterPath);
    for (QProcess &viewer : viewers) {
        QByteArray errors;
        verifyGivesUp(viewer, server, &errors);
        QVERIFY2(linesStartingWith(errors, FallbackPrefix).isEmpty(), errors.constData());
    }
}

void TestPackageRun::showsServerPictureOnX11()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("no X display (scripts/xvfb-run.sh provides one)");
    TestServer server(320, 240);
    server.setImage(noisePicture(QSize(320, 240), 16));
    QVERIFY(server.start());
    QProcess viewer;
    QVERIFY(start(viewer, *m_empty, launcher(*m_empty),
                  {QStringLiteral("127.0.0.1"), QString::number(server.port())}, x11()));
    QByteArray window;
    QTRY_VERIFY2_WITH_TIMEOUT(
        !(window = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--pid"), QString::number(viewer.processId()),
                            QStringLiteral("--classname"), QStringLiteral("^quillfrost-vncviewer$")}))
             .isEmpty(),
        viewer.readAllStandardError().constData(), Timeout);
    QScreen *screen = QGuiApplication::primaryScreen();
    const auto shown = [&] {
        return screen->grabWindow(window.toULongLong()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    QTRY_COMPARE_WITH_TIMEOUT(shown(), server.image(), Timeout);
    verifyMaps(viewer.processId(), *m_empty, Loader::AtInterpreterPath);
    QByteArray errors;
    verifyGivesUp(viewer, server, &errors);
}

// The ways to start the program: through the launcher (which overrides a
// plugin path of the host's Qt in the environment) and without it.
enum class Start { Launcher, LauncherFallingBack, Program, BundledLoader };

void TestPackageRun::onlyBundleLibrariesAndPlugins_data()
{
    QTest::addColumn<Start>("how");
    QTest::newRow("launcher") << Start::Launcher;
    QTest::newRow("launcher, bundled loader") << Start::LauncherFallingBack;
    QTest::newRow("program itself") << Start::Program;
    QTest::newRow("bundled loader itself") << Start::BundledLoader;
}

void TestPackageRun::onlyBundleLibrariesAndPlugins()
{
    QFETCH(Start, how);
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("no X display (scripts/xvfb-run.sh provides one)");
    const QString bundle = m_host->bundle();
    QStringList env = x11() << QStringLiteral("QT_DEBUG_PLUGINS=1");
    QString program = launcher(*m_host);
    QStringList arguments;
    if (how == Start::Launcher || how == Start::LauncherFallingBack)
        env << QStringLiteral("QT_PLUGIN_PATH=") + QLibraryInfo::path(QLibraryInfo::PluginsPath);
    if (how == Start::LauncherFallingBack) {
        QVERIFY(QDir().mkpath(m_host->outside(InterpreterDir)));
        QVERIFY(chown(QFile::encodeName(m_host->outside(InterpreterDir)).constData(), m_otherUser.uid(), 0) == 0);
    } else if (how == Start::Program) {
        installLoader(*m_host);
        program = bundle + QStringLiteral("/bin/quillfrost-vncviewer");
    } else if (how == Start::BundledLoader) {
        program = bundle + QStringLiteral("/lib/ld-linux-x86-64.so.2");
        arguments = QStringList{QStringLiteral("--library-path"), bundle + QStringLiteral("/lib"),
                                bundle + QStringLiteral("/bin/quillfrost-vncviewer")};
    }

    TestServer server(320, 240);
    QVERIFY(server.start());
    QProcess viewer;
    QVERIFY(start(viewer, *m_host, program,
                  arguments << QStringLiteral("127.0.0.1") << QString::number(server.port()), env));
    QVERIFY2(server.waitForClients(1, Timeout), viewer.readAllStandardError().constData());
    const bool bundled = how == Start::LauncherFallingBack || how == Start::BundledLoader;
    verifyMaps(viewer.processId(), *m_host, bundled ? Loader::Bundled : Loader::AtInterpreterPath, true);
    QByteArray errors;
    verifyGivesUp(viewer, server, &errors);

    // Every plugin path Qt looked at or loaded from lies in the bundle.
    static const QRegularExpression pluginPath(
        QStringLiteral("^qt\\.core\\.(?:plugin\\.factoryloader|library): .*?\"(/[^\"]*)\""),
        QRegularExpression::MultilineOption);
    QStringList outside;
    int looked = 0;
    for (const QRegularExpressionMatch &match : pluginPath.globalMatch(QString::fromLocal8Bit(errors))) {
        ++looked;
        if (!match.captured(1).startsWith(bundle + QLatin1Char('/')))
            outside << match.captured(1);
    }
    QVERIFY2(looked > 0, errors.constData());
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u'\n')));
}

int main(int argc, char **argv)
{
    // The X display is needed to look at the viewer's window; without one
    // those tests skip.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestPackageRun test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_packagerun.moc"

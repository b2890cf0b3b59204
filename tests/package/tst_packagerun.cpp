// The package run the way a user runs it on another machine: the launcher of
// the tarball, unpacked into an otherwise empty root (packageroot.h). It
// prints its help; with the offscreen platform it connects to the test server
// on loopback and, when the server drops it, gives up with status 0; on the X
// display it shows the server's picture; and all the while it maps no file
// from outside the bundle except the loader it checked. The launcher's checks
// of the interpreter path in /tmp: a planted loader is never executed and the
// program still works, and two launchers started at the same moment both
// work.
#include "packageroot.h"
#include "packagerun.h"
#include "throwawayuser.h"
#include "support/noisepicture.h"
#include "support/testserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace packagerun;

namespace {

const QString PlantedDir = QStringLiteral("/tmp/planted");
const QString PlantedLoader = PlantedDir + QStringLiteral("/ld-linux-x86-64.so.2");
const QString PlantedMarker = QStringLiteral("/tmp/planted-loader-ran");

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

private:
    void plant(Plant what);

    std::unique_ptr<PackageRoot> m_root;
    ThrowawayUser m_otherUser;
};

void TestPackageRun::initTestCase()
{
    const QString reason = PackageRoot::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // Below the build directory: /tmp may be mounted noexec.
    m_root = std::make_unique<PackageRoot>(PackageRoot::Contents::BundleOnly,
                                           QCoreApplication::applicationDirPath());
    QString error;
    QVERIFY2(m_root->unpack(QStringLiteral(QUILLFROST_PACKAGE_TARBALL), &error), qPrintable(error));
    QVERIFY2(m_otherUser.create(), "useradd failed");
}

void TestPackageRun::init()
{
    QVERIFY(m_root->resetTmp());
}

void TestPackageRun::helpInEmptyRoot()
{
    QProcess viewer;
    QVERIFY(start(viewer, *m_root, launcher(*m_root), {QStringLiteral("--help")}, offscreen()));
    QVERIFY(viewer.waitForFinished(Timeout));
    const QByteArray help = viewer.readAllStandardOutput();
    QVERIFY2(viewer.exitStatus() == QProcess::NormalExit && viewer.exitCode() == 0,
             viewer.readAllStandardError().constData());
    QVERIFY2(help.contains("Minimal interactive VNC viewer (Quillfrost GNOME 51 over x2go)"), help.constData());
    QVERIFY2(help.contains("--password <password>"), help.constData());
    // The launcher made the interpreter path on the way.
    QCOMPARE(entryState(m_root->outside(InterpreterDir)), QStringLiteral("mode 40700 uid 0"));
    QCOMPARE(fileBytes(m_root->outside(Interpreter)), m_root->bundledLoader());
}

void TestPackageRun::plant(Plant what)
{
    const auto at = [this](const QString &inside) { return m_root->outside(inside); };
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
        return installLoader(*m_root);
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
    const QString plantedState = entryState(m_root->outside(InterpreterDir));
    const QByteArray plantedLoader = fileBytes(m_root->outside(PlantedLoader));

    TestServer server(320, 240);
    QVERIFY(server.start());
    QProcess viewer;
    QVERIFY(start(viewer, *m_root, launcher(*m_root),
                  {QStringLiteral("127.0.0.1"), QString::number(server.port()),
                   QStringLiteral("--password"), QStringLiteral("secret")},
                  offscreen(), tmp));
    QVERIFY2(server.waitForClients(1, Timeout), viewer.readAllStandardError().constData());
    verifyMaps(viewer.processId(), *m_root, refusal.isEmpty() ? Loader::AtInterpreterPath : Loader::Bundled);
    // Either way the program found its password where it expects it and
    // blanked it in its command line, which other users can read. It does
    // that before it connects.
    const QByteArray commandLine = fileBytes(QStringLiteral("/proc/%1/cmdline").arg(viewer.processId()));
    QVERIFY2(commandLine.contains("--password") && commandLine.contains("xxxxxx")
                 && !commandLine.contains("secret"),
             commandLine.constData());
    QByteArray errors;
    verifyGivesUp(viewer, server, &errors);

    QVERIFY2(!QFileInfo::exists(m_root->outside(PlantedMarker)), "the planted loader ran");
    QCOMPARE(fileBytes(m_root->outside(PlantedLoader)), plantedLoader);
    const QList<QByteArray> fallback = linesStartingWith(errors, FallbackPrefix);
    if (refusal.isEmpty()) {
        QCOMPARE(fallback.size(), 0);
        QCOMPARE(entryState(m_root->outside(InterpreterDir)), QStringLiteral("mode 40700 uid 0"));
        QCOMPARE(entryState(m_root->outside(Interpreter)), QStringLiteral("mode 100755 uid 0"));
    } else {
        QCOMPARE(fallback.size(), 1);
        QVERIFY2(fallback.first().contains(refusal.toUtf8()), fallback.first().constData());
        // What someone else put there is left as it was.
        if (planted != Plant::Nothing)
            QCOMPARE(entryState(m_root->outside(InterpreterDir)), plantedState);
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
    QVERIFY(QFile::copy(QStringLiteral(QUILLFROST_START_GATE), m_root->outside(gate)));
    TestServer server(320, 240);
    QVERIFY(server.start());
    int barrier[2];
    QVERIFY(pipe2(barrier, O_CLOEXEC) == 0);
    QVERIFY(fcntl(barrier[0], F_SETFD, 0) == 0); // the gates inherit it
    QProcess viewers[2];
    for (QProcess &viewer : viewers) {
        QVERIFY(start(viewer, *m_root, gate,
                      {QString::number(barrier[0]), launcher(*m_root), QStringLiteral("127.0.0.1"),
                       QString::number(server.port())},
                      offscreen()));
    }
    close(barrier[0]);
    QCOMPARE(write(barrier[1], "go", 2), 2);
    close(barrier[1]);

    QVERIFY(server.waitForClients(2, Timeout));
    for (QProcess &viewer : viewers)
        verifyMaps(viewer.processId(), *m_root, Loader::AtInterpreterPath);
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
    QVERIFY(start(viewer, *m_root, launcher(*m_root),
                  {QStringLiteral("127.0.0.1"), QString::number(server.port())}, x11()));
    // Kept once found: QTRY checks its condition once more after the wait,
    // and a search can come back empty while other tests' windows come and go
    // on the same display.
    QByteArray windows;
    const auto windowFound = [&] {
        if (windows.isEmpty())
            windows = xdotool({QStringLiteral("search"), QStringLiteral("--all"),
                               QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                               QString::number(viewer.processId()), QStringLiteral("--classname"),
                               QStringLiteral("^quillfrost-vncviewer$")});
        return !windows.isEmpty();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(windowFound(), viewer.readAllStandardError().constData(), Timeout);
    bool isNumber = false;
    const WId window = windows.toULongLong(&isNumber);
    QVERIFY2(isNumber, windows.constData());
    QScreen *screen = QGuiApplication::primaryScreen();
    const auto shown = [&] {
        return screen->grabWindow(window).toImage().convertToFormat(QImage::Format_RGB32);
    };
    QTRY_COMPARE_WITH_TIMEOUT(shown(), server.image(), Timeout);
    verifyMaps(viewer.processId(), *m_root, Loader::AtInterpreterPath);
    // Opened at run time (for Tight JPEG rectangles), so no dependency tree
    // shows it: loaded from the bundle all the same.
    const QString turboJpeg = m_root->outside(m_root->bundle()) + QStringLiteral("/lib/libturbojpeg.so.0");
    QVERIFY2(mappedFiles(viewer.processId()).contains(turboJpeg), qPrintable(turboJpeg));
    QByteArray errors;
    verifyGivesUp(viewer, server, &errors);
}

int main(int argc, char **argv)
{
    // The X display is needed to look at the viewer's window; without one
    // that test skips.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestPackageRun test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_packagerun.moc"

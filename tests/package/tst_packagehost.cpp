// The package in a root that also holds the host's system (its /usr and
// /etc, read-only): every shared object the program maps and every plugin
// directory Qt looks at is still the bundle's, whichever way the program is
// started. The launcher also overrides a plugin path of the host's Qt given
// in the environment; the program and the bundled loader started by hand
// find the bundle's plugins through the qt.conf beside them. Qt's xcb
// support is used, as it opens a library by name at run time.
#include "packageroot.h"
#include "packagerun.h"
#include "support/testserver.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

#include <memory>

using namespace packagerun;

namespace {

// The ways to start the program.
enum class Start { Launcher, LauncherFallingBack, Program, BundledLoader };

// The paths Qt reports with QT_DEBUG_PLUGINS=1 as searched or loaded that
// lie outside `bundle`; *reported counts them all.
QStringList pluginPathsOutside(const QString &bundle, const QByteArray &errors, int *reported)
{
    static const QRegularExpression pluginPath(
        QStringLiteral("^qt\\.core\\.(?:plugin\\.factoryloader|library): .*?\"(/[^\"]*)\""),
        QRegularExpression::MultilineOption);
    QStringList outside;
    *reported = 0;
    for (const QRegularExpressionMatch &match : pluginPath.globalMatch(QString::fromLocal8Bit(errors))) {
        ++*reported;
        if (!match.captured(1).startsWith(bundle + QLatin1Char('/')))
            outside << match.captured(1);
    }
    return outside;
}

} // namespace

class TestPackageHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void onlyBundleLibrariesAndPlugins_data();
    void onlyBundleLibrariesAndPlugins();

private:
    std::unique_ptr<PackageRoot> m_root;
};

void TestPackageHost::initTestCase()
{
    const QString reason = PackageRoot::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("no X display (scripts/xvfb-run.sh provides one)");
    m_root = std::make_unique<PackageRoot>(PackageRoot::Contents::BundleAndHostSystem,
                                           QCoreApplication::applicationDirPath());
    QString error;
    QVERIFY2(m_root->unpack(QStringLiteral(QUILLFROST_PACKAGE_TARBALL), &error), qPrintable(error));
}

void TestPackageHost::init()
{
    QVERIFY(m_root->resetTmp());
}

void TestPackageHost::onlyBundleLibrariesAndPlugins_data()
{
    QTest::addColumn<Start>("how");
    QTest::newRow("launcher") << Start::Launcher;
    QTest::newRow("launcher, bundled loader") << Start::LauncherFallingBack;
    QTest::newRow("program itself") << Start::Program;
    QTest::newRow("bundled loader itself") << Start::BundledLoader;
}

void TestPackageHost::onlyBundleLibrariesAndPlugins()
{
    QFETCH(Start, how);
    const QString bundle = m_root->bundle();
    QStringList env = x11() << QStringLiteral("QT_DEBUG_PLUGINS=1");
    QString program = launcher(*m_root);
    QStringList arguments;
    if (how == Start::Launcher || how == Start::LauncherFallingBack)
        env << QStringLiteral("QT_PLUGIN_PATH=") + QLibraryInfo::path(QLibraryInfo::PluginsPath);
    if (how == Start::LauncherFallingBack) {
        // A directory open to everyone: the launcher will not use it.
        const QByteArray dir = QFile::encodeName(m_root->outside(InterpreterDir));
        QVERIFY(QDir().mkpath(QFile::decodeName(dir)) && chmod(dir.constData(), 0777) == 0);
    } else if (how == Start::Program) {
        installLoader(*m_root);
        program = bundle + QStringLiteral("/bin/quillfrost-vncviewer");
    } else if (how == Start::BundledLoader) {
        program = bundle + QStringLiteral("/lib/ld-linux-x86-64.so.2");
        arguments = QStringList{QStringLiteral("--library-path"), bundle + QStringLiteral("/lib"),
                                bundle + QStringLiteral("/bin/quillfrost-vncviewer")};
    }

    TestServer server(320, 240);
    QVERIFY(server.start());
    QProcess viewer;
    QVERIFY(start(viewer, *m_root, program,
                  arguments << QStringLiteral("127.0.0.1") << QString::number(server.port()), env));
    QVERIFY2(server.waitForClients(1, Timeout), viewer.readAllStandardError().constData());
    const bool bundled = how == Start::LauncherFallingBack || how == Start::BundledLoader;
    verifyMaps(viewer.processId(), *m_root, bundled ? Loader::Bundled : Loader::AtInterpreterPath, true);
    QByteArray errors;
    verifyGivesUp(viewer, server, &errors);

    int reported = 0;
    const QStringList outside = pluginPathsOutside(bundle, errors, &reported);
    QVERIFY2(reported > 0, errors.constData());
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestPackageHost)
#include "tst_packagehost.moc"

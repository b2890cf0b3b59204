// The files of the package as scripts/package.sh lays them out, read from the
// unpacked tarball with readelf: the program's interpreter and run path
// exactly; every other bundled ELF file with a run path relative to itself
// and every library it needs in lib/; the loader the system's own, untouched;
// everything else stripped; Qt's xcb and offscreen platform plugins and no
// other plugin, found through qt.conf; the launcher the only executable file
// at the top, and statically linked.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString LoaderName = QStringLiteral("ld-linux-x86-64.so.2");

QString readelf(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("readelf"), QStringList{QStringLiteral("-W")} + arguments);
    process.waitForFinished(-1);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// The values of one kind of dynamic entry, e.g. "NEEDED" or "RUNPATH".
QStringList dynamicEntries(const QString &file, const QString &tag)
{
    const QRegularExpression entry(QStringLiteral("\\(%1\\)\\s+.*\\[(.*)\\]$").arg(tag),
                                   QRegularExpression::MultilineOption);
    QStringList values;
    for (const QRegularExpressionMatch &match : entry.globalMatch(readelf({QStringLiteral("-d"), file})))
        values << match.captured(1);
    return values;
}

QString programInterpreter(const QString &file)
{
    static const QRegularExpression interpreter(
        QStringLiteral("Requesting program interpreter: (.*)\\]"));
    return interpreter.match(readelf({QStringLiteral("-l"), file})).captured(1);
}

bool isElf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(4) == "\x7f" "ELF";
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPackageLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void programInterpreterAndRunPath();
    void bundledElfFiles_data();
    void bundledElfFiles();
    void loaderIsTheSystemsUntouched();
    void onlyPlatformPluginsThroughQtConf();
    void launcherIsTheOnlyExecutableAtTheTop();

private:
    QTemporaryDir m_unpacked;
    QString m_bundle;
};

void TestPackageLayout::initTestCase()
{
    const QString tarball = QStringLiteral(QUILLFROST_PACKAGE_TARBALL);
    QVERIFY2(QFile::exists(tarball), "no package: run scripts/package.sh first");
    QVERIFY(m_unpacked.isValid());
    QProcess tar;
    tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), tarball, QStringLiteral("-C"), m_unpacked.path()});
    QVERIFY(tar.waitForFinished(-1));
    QCOMPARE(tar.exitCode(), 0);
    const QStringList top = QDir(m_unpacked.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QCOMPARE(top, QStringList{QFileInfo(tarball).fileName().remove(QStringLiteral(".tar.gz"))});
    m_bundle = m_unpacked.path() + QLatin1Char('/') + top.first();
}

void TestPackageLayout::programInterpreterAndRunPath()
{
    const QString program = m_bundle + QStringLiteral("/bin/quillfrost-vncviewer");
    QCOMPARE(programInterpreter(program), QStringLiteral("/tmp/.quillfrost-appimage-ld/ld-linux-x86-64.so.2"));
    QCOMPARE(dynamicEntries(program, QStringLiteral("RUNPATH")), QStringList{QStringLiteral("$ORIGIN/../lib")});
    QCOMPARE(dynamicEntries(program, QStringLiteral("RPATH")), QStringList());
}

void TestPackageLayout::bundledElfFiles_data()
{
    QTest::addColumn<QString>("file");    // relative to the bundle
    QTest::addColumn<QString>("runPath"); // the one it must have
    const QList<std::pair<QString, QString>> places = {
        {QStringLiteral("bin"), QStringLiteral("$ORIGIN/../lib")},
        {QStringLiteral("lib"), QStringLiteral("$ORIGIN")},
        {QStringLiteral("plugins/platforms"), QStringLiteral("$ORIGIN/../../lib")}};
    int files = 0;
    for (const auto &[directory, runPath] : places) {
        QDir dir(m_bundle + QLatin1Char('/') + directory);
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            if (name == LoaderName || !isElf(dir.filePath(name)))
                continue;
            const QString file = directory + QLatin1Char('/') + name;
            QTest::newRow(qPrintable(file)) << file << runPath;
            ++files;
        }
    }
    QVERIFY(files > 3);
}

void TestPackageLayout::bundledElfFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, runPath);
    const QString path = m_bundle + QLatin1Char('/') + file;
    QCOMPARE(dynamicEntries(path, QStringLiteral("RUNPATH")), QStringList{runPath});
    QCOMPARE(dynamicEntries(path, QStringLiteral("RPATH")), QStringList());
    // The run path leads to lib/, so everything it needs must be there.
    for (const QString &needed : dynamicEntries(path, QStringLiteral("NEEDED")))
        QVERIFY2(QFile::exists(m_bundle + QStringLiteral("/lib/") + needed), qPrintable(needed));
    const QString sections = readelf({QStringLiteral("-S"), path});
    QVERIFY2(!sections.contains(QStringLiteral(" .symtab ")), "not stripped");
    QVERIFY2(!sections.contains(QStringLiteral(" .debug_")), "carries debug information");
}

// Copied, not patched: with a run path set, the loader crashes at once.
void TestPackageLayout::loaderIsTheSystemsUntouched()
{
    const QString system = programInterpreter(QCoreApplication::applicationFilePath());
    QVERIFY(!system.isEmpty());
    const QByteArray bundled = fileBytes(m_bundle + QStringLiteral("/lib/") + LoaderName);
    QVERIFY(!bundled.isEmpty());
    QVERIFY2(bundled == fileBytes(system), qPrintable(system));
}

void TestPackageLayout::onlyPlatformPluginsThroughQtConf()
{
    QStringList plugins;
    QDirIterator it(m_bundle + QStringLiteral("/plugins"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        plugins << it.next().mid(m_bundle.size() + 1);
    plugins.sort();
    QCOMPARE(plugins, (QStringList{QStringLiteral("plugins/platforms/libqoffscreen.so"),
                                   QStringLiteral("plugins/platforms/libqxcb.so")}));
    // Read beside the running executable: the program, or the loader when
    // that is started directly.
    for (const QString &directory : {QStringLiteral("bin"), QStringLiteral("lib")}) {
        QSettings conf(m_bundle + QLatin1Char('/') + directory + QStringLiteral("/qt.conf"),
                       QSettings::IniFormat);
        QCOMPARE(conf.value(QStringLiteral("Paths/Prefix")).toString(), QStringLiteral(".."));
        QCOMPARE(conf.value(QStringLiteral("Paths/Plugins")).toString(), QStringLiteral("plugins"));
    }
}

void TestPackageLayout::launcherIsTheOnlyExecutableAtTheTop()
{
    const QFileInfoList top = QDir(m_bundle).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    QStringList executables;
    for (const QFileInfo &file : top) {
        if (file.isExecutable())
            executables << file.fileName();
    }
    QCOMPARE(executables, QStringList{QStringLiteral("quillfrost-vncviewer")});
    const QString launcher = m_bundle + QStringLiteral("/quillfrost-vncviewer");
    QVERIFY(isElf(launcher));
    QCOMPARE(programInterpreter(launcher), QString());
    QVERIFY(readelf({QStringLiteral("-d"), launcher}).contains(QStringLiteral("no dynamic section")));
}

QTEST_GUILESS_MAIN(TestPackageLayout)
#include "tst_packagelayout.moc"

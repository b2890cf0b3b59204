/*
 * Builds a directory that a child process enters with chroot, and lists the files a process has
 * mapped. The constructor makes the empty mount points (and, for a host-like root, links or mount
 * points for the host's system directories). unpack then fills the root from the tarball and
 * records the bundle and its loader. prepare installs a child-side hook that, in a new mount
 * namespace, mounts /proc, /dev, the recorded host directories, the /tmp flags and the X socket
 * directory before the chroot. resetTmp and the destructor both refuse to delete anything while a
 * mount shows below the root.
 */
#include "packageroot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

const QString XSocketDirectory = QStringLiteral("/tmp/.X11-unix");
// What a host-like root takes from the host: links as links, directories
// bound read-only.
const QStringList HostSystem = {QStringLiteral("usr"),   QStringLiteral("etc"),
                                QStringLiteral("bin"),   QStringLiteral("sbin"),
                                QStringLiteral("lib"),   QStringLiteral("lib32"),
                                QStringLiteral("lib64"), QStringLiteral("libx32")};

// Runs in the child between fork and exec, while QProcess waits for the exec:
// system calls only, no allocation, nothing that blocks.
[[noreturn]] void childFailed(const char *step)
{
    // Raw write() to fd 2 with fixed lengths, because stdio or QString could allocate in the
    // forked child.
    const char prefix[] = "could not enter the package root: ";
    (void)!write(2, prefix, sizeof(prefix) - 1);
    (void)!write(2, step, strlen(step));
    (void)!write(2, "\n", 1);
    // _exit skips the atexit handlers and stdio buffers the child copied from the parent, so
    // nothing of the parent's is flushed twice.
    _exit(125);
}

void bindInChild(const char *source, const char *target, unsigned long extraFlags)
{
    // MS_REC brings the source's submounts along, e.g. /dev/pts and /dev/shm under /dev.
    if (mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        childFailed(target);
    // A bind mount ignores flags such as MS_RDONLY when it is created; they only take effect on a
    // remount of that bind, hence the second call.
    if (extraFlags
        && mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | extraFlags, nullptr) != 0)
        childFailed(target);
}

} // namespace

QString PackageRoot::unavailableReason()
{
    if (geteuid() != 0)
        return QStringLiteral("running the package in an empty root needs root (chroot, mount namespace)");
    // unshare(0) unshares nothing; it only checks that the system call exists and is permitted.
    if (unshare(0) != 0)
        return QStringLiteral("unshare() is not available");
    return QString();
}

// m_root can be read from m_dir's path here because m_dir is declared before m_root in the class.
PackageRoot::PackageRoot(Contents contents, const QString &base)
    : m_dir(base + QStringLiteral("/package-root-XXXXXX")), m_root(m_dir.path())
{
    QDir root(m_root);
    for (const char *name : {"proc", "dev", "tmp"})
        root.mkdir(QLatin1String(name));
    if (contents == Contents::BundleOnly)
        return;
    for (const QString &name : HostSystem) {
        const QFileInfo host(QLatin1Char('/') + name);
        // A host name that is a symlink is recreated as a link; mid(1) drops the leading slash, so
        // an absolute target "/usr/bin" becomes "usr/bin", which resolves inside the root both
        // from the host and after chroot.
        if (host.isSymLink()) {
            QFile::link(host.symLinkTarget().mid(1), m_root + QLatin1Char('/') + name);
        } else if (host.isDir()) {
            // A directory only gets an empty mount point here; prepare binds it read-only in the
            // child.
            root.mkdir(name);
            m_hostDirectories << name;
        }
    }
}

PackageRoot::~PackageRoot()
{
    // With a mount visible below the root, automatic removal is turned off so that host files
    // bound there are not deleted; the directory then stays behind.
    if (hasMountsBelow())
        m_dir.setAutoRemove(false);
}

bool PackageRoot::hasMountsBelow() const
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    // An unreadable mountinfo counts as mounted, so nothing gets deleted.
    if (!mounts.open(QIODevice::ReadOnly))
        return true;
    // The '/' on both sides makes "/x/root" match itself and "/x/root/proc", but not "/x/root2".
    const QByteArray below = QFile::encodeName(m_root) + '/';
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        // id parent major:minor root mount-point ...
        const QList<QByteArray> fields = line.split(' ');
        // Field 4 is the mount point; mountinfo escapes spaces in paths as \040, so splitting on
        // spaces keeps the fields in place.
        if (fields.size() > 4 && (fields[4] + '/').startsWith(below))
            return true;
    }
    return false;
}

bool PackageRoot::unpack(const QString &tarball, QString *error)
{
    if (!QFileInfo::exists(tarball)) {
        *error = QStringLiteral("no package at %1: run scripts/package.sh first").arg(tarball);
        return false;
    }
    QProcess tar;
    // tar runs on the host; -C extracts relative to the root directory.
    tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), tarball, QStringLiteral("-C"), m_root});
    // waitForFinished(-1) waits without a limit; a crash and a non-zero exit both count as
    // failure.
    if (!tar.waitForFinished(-1) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        *error = QStringLiteral("tar could not unpack %1: %2")
                     .arg(tarball, QString::fromLocal8Bit(tar.readAllStandardError()));
        return false;
    }
    const QStringList bundles = QDir(m_root).entryList({QStringLiteral("quillfrost-vncviewer-*")},
                                                       QDir::Dirs);
    // Exactly one top-level bundle directory is required; none or several give an error listing
    // what was found.
    if (bundles.size() != 1) {
        *error = QStringLiteral("the tarball holds no single bundle directory: %1").arg(bundles.join(u' '));
        return false;
    }
    // Stored with a leading slash so that outside() can append it directly to m_root.
    m_bundle = QLatin1Char('/') + bundles.first();
    QFile loader(outside(m_bundle + QStringLiteral("/lib/ld-linux-x86-64.so.2")));
    if (!loader.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the bundle has no loader");
        return false;
    }
    m_loader = loader.readAll();
    // unpack ends with a fresh /tmp, so the first run already has the X socket mount point.
    return resetTmp();
}

bool PackageRoot::resetTmp()
{
    const QString tmp = outside(QStringLiteral("/tmp"));
    // removeRecursively would also delete through a bind mount, so any mount below the root makes
    // it fail first; mkpath recreates /tmp together with .X11-unix.
    bool ok = !hasMountsBelow() && QDir(tmp).removeRecursively() && QDir().mkpath(tmp + QStringLiteral("/.X11-unix"));
    // 01777 is world-writable with the sticky bit, like a system /tmp.
    ok = ok && chmod(QFile::encodeName(tmp).constData(), 01777) == 0;
    return ok;
}

void PackageRoot::prepare(QProcess &process, Tmp tmp) const
{
    // Everything the child needs, made before the fork.
    const QByteArray root = QFile::encodeName(m_root);
    // Every path is built in the parent: the lambda runs after fork, where it must not allocate,
    // so it only reads these copies captured by value.
    const QByteArray proc = root + "/proc", dev = root + "/dev", rootTmp = root + "/tmp";
    const QByteArray xSocketTarget = root + QFile::encodeName(XSocketDirectory);
    // An empty source means the host has no X socket directory, and the child skips that bind.
    const QByteArray xSocketSource =
        QFileInfo(XSocketDirectory).isDir() ? QFile::encodeName(XSocketDirectory) : QByteArray();
    std::vector<std::pair<QByteArray, QByteArray>> system;
    for (const QString &name : m_hostDirectories)
        system.emplace_back(QFile::encodeName(QLatin1Char('/') + name), root + '/' + QFile::encodeName(name));
    // Writable gives 0 flags, and then /tmp is not remounted at all.
    const unsigned long tmpFlags = tmp == Tmp::ReadOnly ? MS_RDONLY : tmp == Tmp::NoExec ? MS_NOEXEC : 0;

    process.setChildProcessModifier([=] {
        // The new mount namespace belongs to the child alone; its mounts vanish with it.
        if (unshare(CLONE_NEWNS) != 0)
            childFailed("unshare");
        // Making every mount private first keeps the binds below from propagating back into the
        // host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            childFailed("making mounts private");
        if (mount("proc", proc.constData(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            childFailed(proc.constData());
        bindInChild("/dev", dev.constData(), 0);
        for (const auto &[source, target] : system)
            bindInChild(source.constData(), target.constData(), MS_RDONLY);
        // /tmp is bound onto itself only so that the bind can be remounted with MS_RDONLY or
        // MS_NOEXEC.
        if (tmpFlags)
            bindInChild(rootTmp.constData(), rootTmp.constData(), tmpFlags);
        if (!xSocketSource.isEmpty())
            bindInChild(xSocketSource.constData(), xSocketTarget.constData(), 0);
        // chdir("/") after chroot moves the working directory inside the new root.
        if (chroot(root.constData()) != 0 || chdir("/") != 0)
            childFailed("chroot");
    });
}

QStringList mappedFiles(qint64 pid)
{
    // An unreadable maps file gives an empty list.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    // address perms offset device inode path
    static const QRegularExpression line(QStringLiteral("^\\S+\\s+\\S+\\s+\\S+\\s+\\S+\\s+\\d+\\s+(/.*)$"),
                                         QRegularExpression::MultilineOption);
    // A set, because one file is usually mapped several times (code, data, read-only segments).
    QSet<QString> files;
    for (const QRegularExpressionMatch &match : line.globalMatch(QString::fromLocal8Bit(maps.readAll()))) {
        // Shared memory has a name there but is no file: memfd_create()
        // (e.g. from the X server) and System V segments (MIT-SHM).
        const QString name = match.captured(1);
        if (!name.startsWith(QLatin1String("/memfd:")) && !name.startsWith(QLatin1String("/SYSV")))
            files.insert(name);
    }
    // Sorted, giving a stable order.
    QStringList sorted(files.begin(), files.end());
    sorted.sort();
    return sorted;
}

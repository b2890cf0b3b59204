// A root directory in which the package runs the way it runs on a machine
// that has none of our libraries: the tarball unpacked into an otherwise empty
// directory, which a started process enters with chroot from a private mount
// namespace that adds only /proc, /dev and the X socket directory (and, for a
// host-like root, the host's system directories, read-only). The mounts live
// and die with that process, so nothing needs undoing. Needs root; use it
// from the thread that created it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QProcess;

class PackageRoot
{
public:
    enum class Contents { BundleOnly, BundleAndHostSystem };
    enum class Tmp { Writable, ReadOnly, NoExec };

    // Why processes cannot be run in a root here, or an empty string.
    static QString unavailableReason();

    // The root is made below `base`, which must allow executing files.
    PackageRoot(Contents contents, const QString &base);
    ~PackageRoot();
    PackageRoot(const PackageRoot &) = delete;
    PackageRoot &operator=(const PackageRoot &) = delete;

    // Unpacks the tarball into the root; false with the reason in *error.
    bool unpack(const QString &tarball, QString *error);
    // The bundle's own loader, as unpacked.
    QByteArray bundledLoader() const { return m_loader; }

    // The bundle as seen inside the root (e.g. "/quillfrost-vncviewer-0.1-x86_64").
    QString bundle() const { return m_bundle; }
    // The host's path of a path inside the root.
    QString outside(const QString &inside) const { return m_root + inside; }

    // Makes /tmp in the root empty again (mode 1777), with the mount point
    // for the X socket directory.
    bool resetTmp();

    // Makes `process` start inside the root, with /tmp mounted as asked.
    void prepare(QProcess &process, Tmp tmp = Tmp::Writable) const;

private:
    // Never delete below a mount point: the host's /usr or /dev bound into the
    // root must not be emptied should a mount ever show here.
    bool hasMountsBelow() const;

    QTemporaryDir m_dir;
    QString m_root;
    QString m_bundle;
    QByteArray m_loader;
    QStringList m_hostDirectories; // bound read-only into a host-like root
};

// The files mapped into the process, by the paths the host sees (for a
// process in a root: its paths in the mount namespace, which for files of
// the root are the host's paths of those files).
QStringList mappedFiles(qint64 pid);

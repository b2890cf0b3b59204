/*
 * Builds a throwaway login account for Xvnc in a temporary directory and hands out a step, run in
 * the child, that shows it at /etc. The constructor creates upper/pam.d and work, then writes
 * copies of /etc/passwd and /etc/shadow in which the user's old lines are replaced by a new one,
 * then the PAM service file. The first failure is kept in m_error and stops the later steps.
 * childSetUp packs the overlay options into a lambda for the time between fork and exec, and probe
 * tries that whole path once with cat, so that unavailableReason can say why it fails.
 */
#include "plainlogin.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>

#include <crypt.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// nodelay: a refused password is answered at once instead of after PAM's
// delay of about two seconds.
static const char PamService[] =
    "# Written by quillfrost-vncviewer's tests: Xvnc checks Plain logins against\n"
    "# local accounts.\n"
    "auth     required pam_unix.so nodelay\n"
    "account  required pam_unix.so\n";

// The search for a free uid starts here and climbs past every uid the passwd copy already holds.
static const int FirstThrowawayUid = 61000;
static const int NoGroup = 65534;

// On failure this returns an empty array and sets the error. Callers check the error string, since
// an empty file also reads as empty.
static QByteArray readFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return QByteArray();
    }
    return file.readAll();
}

// Permissions are set after the open and before any content goes in, so the shadow copy never
// holds the hash under the file's creation mode.
static bool writeFile(const QString &path, const QByteArray &content,
                      QFile::Permissions permissions, QString *error)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.setPermissions(permissions)
        && file.write(content) == content.size())
        return true;
    *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return false;
}

// The lines of an /etc/passwd-style file, less those of `user`.
static QList<QByteArray> linesWithout(const QByteArray &content, const QByteArray &user)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : content.split('\n')) {
        // Matching "user:" rather than the bare name keeps "x2gouser" when the user is "x2go".
        // Empty lines are dropped, so the later join plus one '\n' ends the file with exactly one
        // newline.
        if (!line.isEmpty() && !line.startsWith(user + ':'))
            lines << line;
    }
    return lines;
}

static int unusedUid(const QList<QByteArray> &passwdLines)
{
    QSet<int> used;
    // The third field is the uid; a line with fewer fields counts as uid 0.
    for (const QByteArray &line : passwdLines)
        used << line.split(':').value(2).toInt();
    int uid = FirstThrowawayUid;
    while (used.contains(uid))
        ++uid;
    return uid;
}

// A SHA-512 crypt hash with a fresh salt, as pam_unix reads it from the shadow file.
static QByteArray passwordHash(const QByteArray &password)
{
    // A count of 0 and null random bytes let crypt_gensalt choose the rounds and draw the salt
    // itself. crypt can report failure with a string that does not start with '$', so that case is
    // treated like null.
    const char *setting = crypt_gensalt("$6$", 0, nullptr, 0);
    const char *hash = setting ? crypt(password.constData(), setting) : nullptr;
    return hash && hash[0] == '$' ? QByteArray(hash) : QByteArray();
}

static int daysSinceEpoch()
{
    // The shadow file's third field is the day of the last password change, counted in days from
    // 1970-01-01.
    return int(QDate(1970, 1, 1).daysTo(QDate::currentDate()));
}

// Between fork and exec only async-signal-safe calls: write, _exit.
[[noreturn]] static void failChild(const char *step)
{
    // strerrorname_np can give null for an unknown errno, so "?" takes its place.
    const char *name = strerrorname_np(errno);
    const char *parts[] = {"private mount namespace for Xvnc: ", step, " failed: ",
                           name ? name : "?", "\n"};
    for (const char *part : parts)
        (void)!write(STDERR_FILENO, part, strlen(part));
    _exit(126);
}

namespace PlainLogin {

// Each step runs only if the one before it succeeded; any failure leaves m_error non-empty, and
// isValid then returns false.
PrivateAccount::PrivateAccount(const QString &user, const QByteArray &password)
{
    if (!m_dir.isValid())
        m_error = QStringLiteral("no temporary directory: %1").arg(m_dir.errorString());
    else if (!QDir().mkpath(m_dir.filePath(QStringLiteral("upper/pam.d")))
             || !QDir().mkpath(m_dir.filePath(QStringLiteral("work"))))
        m_error = QStringLiteral("cannot create directories in %1").arg(m_dir.path());
    else if (writeAccountFiles(user, password))
        writePamService();
}

QByteArray PrivateAccount::pathOf(const char *name) const
{
    return QFile::encodeName(m_dir.filePath(QString::fromLatin1(name)));
}

bool PrivateAccount::writeAccountFiles(const QString &user, const QByteArray &password)
{
    const QByteArray name = user.toLocal8Bit();
    const QByteArray hash = passwordHash(password);
    if (hash.isEmpty()) {
        m_error = QStringLiteral("crypt() could not hash the password");
        return false;
    }
    // Both files are read before the check, so a failure on either one shows up in m_error.
    QList<QByteArray> passwd = linesWithout(readFile(QStringLiteral("/etc/passwd"), &m_error), name);
    QList<QByteArray> shadow = linesWithout(readFile(QStringLiteral("/etc/shadow"), &m_error), name);
    if (!m_error.isEmpty())
        return false;
    // "x" sends the password check to the shadow copy. The uid is the first free one from 61000
    // up, with no home directory and the nologin shell.
    passwd << name + ":x:" + QByteArray::number(unusedUid(passwd)) + ':'
                  + QByteArray::number(NoGroup) + "::/nonexistent:/usr/sbin/nologin";
    // Shadow fields after the hash: today's day number, a minimum age of 0, a maximum of 99999 and
    // a warning of 7 days.
    shadow << name + ':' + hash + ':' + QByteArray::number(daysSinceEpoch()) + ":0:99999:7:::";
    const auto owner = QFile::ReadOwner | QFile::WriteOwner;
    // The passwd copy is readable by everyone, as /etc/passwd is; the shadow copy only by its
    // owner.
    const auto everyone = owner | QFile::ReadGroup | QFile::ReadOther;
    return writeFile(QString::fromLocal8Bit(pathOf("upper/passwd")), passwd.join('\n') + '\n',
                     everyone, &m_error)
           && writeFile(QString::fromLocal8Bit(pathOf("upper/shadow")), shadow.join('\n') + '\n',
                        owner, &m_error);
}

bool PrivateAccount::writePamService()
{
    return writeFile(QString::fromLocal8Bit(pathOf("upper/pam.d/vnc")), PamService,
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther,
                     &m_error);
}

std::function<void()> PrivateAccount::childSetUp() const
{
    // validity is taken now and checked in the child, so a failed set-up is reported on the
    // child's standard error instead of the child running with the host's /etc.
    const bool valid = isValid();
    // overlayfs needs the work directory on the same filesystem as the upper one; both sit in
    // m_dir.
    const QByteArray layers = "lowerdir=/etc,upperdir=" + pathOf("upper") + ",workdir=" + pathOf("work");
    return [valid, layers] {
        // Cleared so that the invalid-object case does not report an errno left over from before.
        errno = 0;
        if (!valid)
            failChild("writing the account files");
        // The child gets its own copy of the mount table.
        if (unshare(CLONE_NEWNS) != 0)
            failChild("unshare(CLONE_NEWNS)");
        // Without this the mount below would reach the host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failChild("making the mounts private");
        // Lookups in /etc find the upper copies first and the host's /etc for everything else.
        if (mount("overlay", "/etc", "overlay", 0, layers.constData()) != 0)
            failChild("mounting the overlay on /etc");
    };
}

// Sets up an account for real and reads the "vnc" service back from inside
// the namespace.
static QString probe()
{
    if (geteuid() != 0)
        return QStringLiteral("needs root: Xvnc runs in a mount namespace of its own with a "
                              "throwaway account, and must read the shadow file through PAM");
    // A full set-up, so that any failure here is the one a test would meet.
    const PrivateAccount account(QStringLiteral("x2go"), "probe");
    if (!account.isValid())
        return account.errorString();
    QProcess process;
    process.setChildProcessModifier(account.childSetUp());
    process.start(QStringLiteral("cat"), {QStringLiteral("/etc/pam.d/vnc")});
    const bool finished = process.waitForFinished(30000);
    const QByteArray shown = process.readAllStandardOutput();
    // The bytes must equal PamService, which proves that the child sees the overlay and not the
    // host's /etc.
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
        && shown == PamService)
        return QString();
    return QStringLiteral("cannot give Xvnc a private mount namespace here: %1")
        .arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
}

QString unavailableReason()
{
    // A function-local static: probe runs on the first call only, and its answer is reused.
    static const QString reason = probe();
    return reason;
}

} // namespace PlainLogin

#include "plainlogin.h"

#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

static const char PamServicePath[] = "/etc/pam.d/vnc";

// nodelay: a refused password is answered at once instead of after PAM's
// delay of about two seconds.
static const char PamService[] =
    "# Written by quillfrost-vncviewer's tests: Xvnc checks Plain logins against\n"
    "# local accounts.\n"
    "auth     required pam_unix.so nodelay\n"
    "account  required pam_unix.so\n";

static bool run(const QString &program, const QStringList &arguments, const QByteArray &input,
                QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0)
        return true;
    *error = QStringLiteral("%1 failed: %2 %3")
                 .arg(program, process.errorString(), QString::fromLocal8Bit(process.readAll()));
    return false;
}

static bool ensureAccount(const QString &user, QString *error)
{
    if (getpwnam(user.toLocal8Bit().constData()))
        return true;
    return run(QStringLiteral("/usr/sbin/useradd"),
               {QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                QStringLiteral("/usr/sbin/nologin"), user},
               QByteArray(), error);
}

static bool ensurePamService(QString *error)
{
    QFile file(QString::fromLatin1(PamServicePath));
    if (file.exists())
        return true;
    if (file.open(QIODevice::WriteOnly) && file.write(PamService) == qint64(sizeof(PamService) - 1))
        return true;
    *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
    return false;
}

namespace PlainLogin {

AccountLock::AccountLock()
    : m_fd(::open("/tmp/quillfrost-plainlogin.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
{
    if (m_fd >= 0)
        flock(m_fd, LOCK_EX);
}

AccountLock::~AccountLock()
{
    if (m_fd >= 0)
        close(m_fd); // releases the lock
}

QString unavailableReason()
{
    if (geteuid() != 0)
        return QStringLiteral("needs root: creates a local account and /etc/pam.d/vnc, and "
                              "Xvnc must read /etc/shadow to check the password through PAM");
    return QString();
}

bool prepare(const QString &user, const QByteArray &password, QString *error)
{
    const QByteArray line = user.toLocal8Bit() + ':' + password + '\n';
    return ensureAccount(user, error)
           && run(QStringLiteral("/usr/sbin/chpasswd"), {}, line, error)
           && ensurePamService(error);
}

} // namespace PlainLogin

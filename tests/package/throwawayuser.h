// A local user of its own for a test, removed again when the object goes.
// Users that a run which died left behind (named after its process id) are
// removed first. Needs root (useradd, userdel).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>

#include <pwd.h>
#include <unistd.h>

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

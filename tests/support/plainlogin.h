// Set-up for Xvnc's user-and-password security types (Plain, TLSPlain), which
// check a login through PAM under the service name "vnc": a local account and
// /etc/pam.d/vnc. This changes the machine, so it is done only as root, and
// Xvnc itself must run as root for PAM to read the shadow file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace PlainLogin {

// Why the set-up cannot be done here, or an empty string when it can.
QString unavailableReason();

// Keeps other processes from changing the accounts' passwords while it
// lives: test suites of several builds may run at the same time. Take it
// before prepare() and hold it until the server has checked the login.
class AccountLock
{
public:
    AccountLock();
    ~AccountLock();
    AccountLock(const AccountLock &) = delete;
    AccountLock &operator=(const AccountLock &) = delete;

private:
    int m_fd;
};

// Creates the account user when it is missing, sets its password to exactly
// these bytes (e.g. UTF-8) and writes /etc/pam.d/vnc when it is missing.
// Returns false with the reason in *error.
bool prepare(const QString &user, const QByteArray &password, QString *error);

// Xvnc's arguments for one user-and-password security type that lets only
// `user` in.
inline QStringList xvncArguments(const QString &securityType, const QString &user)
{
    return {QStringLiteral("-SecurityTypes"), securityType, QStringLiteral("-PlainUsers"), user};
}

} // namespace PlainLogin

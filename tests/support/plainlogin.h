// A throwaway account for Xvnc's user-and-password security types (Plain,
// TLSPlain), which check a login through PAM under the service name "vnc".
//
// The host's accounts and /etc are never touched. Xvnc runs in a private
// mount namespace of its own, whose /etc is the host's with an overlay on
// top: copies of /etc/passwd and /etc/shadow that hold the account (instead
// of any host account of that name), and /etc/pam.d/vnc. Everything else
// sees the host's files; the copies go with the object, the mount with the
// process. (Copies bind-mounted over single files would not do: the kernel
// drops such a mount when the host replaces the file, as useradd and
// passwd do.) Needs root: for the namespace, and for PAM to read the
// shadow file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace PlainLogin {

// Why a throwaway account cannot be set up here (not root, no mount
// namespaces), or an empty string when it can. Tried once per process.
QString unavailableReason();

class PrivateAccount
{
public:
    // The account `user` with exactly these password bytes (e.g. UTF-8).
    PrivateAccount(const QString &user, const QByteArray &password);

    PrivateAccount(const PrivateAccount &) = delete;
    PrivateAccount &operator=(const PrivateAccount &) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // Runs in a child process between fork and exec (e.g. as a QProcess
    // child process modifier): moves it into a new mount namespace with the
    // copies in place. On failure it says why on standard error and exits
    // with status 126. The object must outlive the child's start.
    std::function<void()> childSetUp() const;

private:
    bool writeAccountFiles(const QString &user, const QByteArray &password);
    bool writePamService();
    QByteArray pathOf(const char *name) const;

    QTemporaryDir m_dir;
    QString m_error;
};

// Xvnc's arguments for one user-and-password security type that lets only
// `user` in.
inline QStringList xvncArguments(const QString &securityType, const QString &user)
{
    return {QStringLiteral("-SecurityTypes"), securityType, QStringLiteral("-PlainUsers"), user};
}

} // namespace PlainLogin

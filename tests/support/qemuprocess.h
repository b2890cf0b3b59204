// QEMU's PC emulator as a test peer: a VNC server on a free loopback port in
// front of a guest that boots from the test boot sector (guest/bootsector.asm)
// and needs no other disk. The tests drive and inspect it through QMP, QEMU's
// machine protocol, on the child's standard input and output: the guest's
// screen, its memory (where the boot sector logs the input it got) and keys
// typed on its behalf. Stopped when the object goes away. Use it from the
// thread that created it.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QDeadlineTimer;
class QProcess;

class QemuProcess
{
public:
    QemuProcess();
    ~QemuProcess();
    QemuProcess(const QemuProcess &) = delete;
    QemuProcess &operator=(const QemuProcess &) = delete;

    // Why QEMU cannot run here (no qemu-system-x86_64, no boot sector), or an
    // empty string.
    static QString unavailableReason();

    // Boots the guest with VNC on 127.0.0.1, with VNC authentication when
    // `password` is not empty. Returns once the guest has drawn its first
    // screen; false (see errorString()) when that did not happen within
    // timeoutMs.
    bool start(const QString &password = QString(), int timeoutMs = 60000);
    // Stops QEMU and boots a new guest on the same port.
    bool restart(int timeoutMs = 60000);
    // Kills it at once (SIGKILL), as a crash would.
    void kill();
    void stop();

    int port() const { return m_port; }
    QString errorString() const { return m_error; }
    // "QEMU 7.2.22 (Debian ...)", from QMP.
    QString version();

    // What the guest shows now, as QEMU's display has it.
    QImage screen();
    // Bytes of guest memory from a physical address.
    QByteArray memory(quint32 address, int count);
    // Presses and releases keys on the guest's keyboard, e.g. {"f2"} or
    // {"shift", "a"} (QEMU's key codes), without going through VNC.
    bool sendKeys(const QStringList &keys);
    // How many screens the guest has drawn (one per video mode switch).
    int screensDrawn();

private:
    bool launch(int port, const QDeadlineTimer &deadline);
    bool waitForGuest(const QDeadlineTimer &deadline);
    QJsonObject execute(const QString &command, const QJsonObject &arguments = {});
    QJsonObject readReply(const QDeadlineTimer &deadline);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    QString m_password;
    int m_port = 0;
    QString m_error;
};

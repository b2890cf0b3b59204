// QEMU's VNC server in front of a guest that boots from the test boot sector
// (guest/bootsector.asm). See remotedesktop.h.
#pragma once

#include "qemuprocess.h"
#include "remotedesktop.h"

// Hands server control straight to QemuProcess, and reads input back from the boot sector's log in
// guest memory.
class QemuDesktop : public RemoteDesktop
{
public:
    QString unavailableReason() const override { return QemuProcess::unavailableReason(); }
    QString version() override { return m_qemu.version(); }
    bool start(const QString &password) override { return m_qemu.start(password); }
    bool restart() override { return m_qemu.restart(); }
    void kill() override { m_qemu.kill(); }
    int port() const override { return m_qemu.port(); }
    QString errorString() const override { return m_qemu.errorString(); }

    QImage screen() override { return m_qemu.screen(); }
    // The guest draws its own screen, so no picture can be put on it; false says so.
    bool showPicture(const QImage &) override { return false; }
    bool changeScreen() override;
    QSize changeSize() override;

    // Always true: nothing has to be switched on before the guest's memory log is read back.
    bool recordInput() override { return true; }
    QString pointer() override;
    QString buttons() override;
    QString typedText() override;
    QString wheelUnsupported() const override;

    // An empty shape: no cursor is set on this server.
    XCursor setCursorShape() override { return {}; }

private:
    QemuProcess m_qemu;
    // These counters pick the next mode key and the next letter in turn.
    int m_modeChanges = 0;
    int m_changes = 0;
};

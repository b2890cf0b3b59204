#include "qemudesktop.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QtEndian>

// The boot sector's log (see guest/bootsector.asm).
static const quint32 MouseAddress = 0x510;
static const quint32 ButtonLogAddress = 0x515;
static const int ButtonLogMax = 40;
static const quint32 KeyLogAddress = 0x540;
static const int KeyLogMax = 63;
static const int WaitMs = 30000;

// The guest echoes a typed letter on its screen.
bool QemuDesktop::changeScreen()
{
    const QString letter(QChar(u'a' + m_changes++ % 26));
    return m_qemu.sendKeys({letter});
}

// The guest's video modes in turn: VGA mode 13h (F2; 640x400 on QEMU's
// display), mode 12h (F3; 640x480), its text screen (F1; 720x400). Done once
// the guest has drawn the new screen.
QSize QemuDesktop::changeSize()
{
    static const char *const modeKeys[] = {"f2", "f3", "f1"};
    const int drawn = m_qemu.screensDrawn();
    const QString key = QString::fromLatin1(modeKeys[m_modeChanges++ % 3]);
    if (drawn < 0 || !m_qemu.sendKeys({key}))
        return QSize();
    const QDeadlineTimer deadline(WaitMs);
    while (m_qemu.screensDrawn() == drawn && !deadline.hasExpired())
        QThread::msleep(20);
    return m_qemu.screensDrawn() == drawn + 1 ? m_qemu.screen().size() : QSize();
}

QString QemuDesktop::pointer()
{
    const QByteArray sums = m_qemu.memory(MouseAddress, 4);
    if (sums.size() != 4)
        return QString();
    const auto *data = reinterpret_cast<const uchar *>(sums.constData());
    return QStringLiteral("moved %1,%2")
        .arg(qFromLittleEndian<qint16>(data))
        .arg(qFromLittleEndian<qint16>(data + 2));
}

// The log holds the PS/2 buttons held after each change: bit 0 left, bit 1
// right, bit 2 middle; X numbers them 1 left, 2 middle, 3 right.
QString QemuDesktop::buttons()
{
    const QByteArray log = m_qemu.memory(ButtonLogAddress, 1 + ButtonLogMax);
    if (log.isEmpty())
        return QString();
    static const struct {
        int bit;
        int xButton;
    } buttonBits[] = {{1, 1}, {4, 2}, {2, 3}};
    QStringList changes;
    int held = 0;
    for (int i = 1; i <= qMin(int(quint8(log[0])), ButtonLogMax); ++i) {
        const int now = quint8(log[i]);
        for (const auto &button : buttonBits) {
            if ((now ^ held) & button.bit)
                changes << QStringLiteral("%1%2").arg(button.xButton).arg(
                    now & button.bit ? QLatin1Char('+') : QLatin1Char('-'));
        }
        held = now;
    }
    return changes.join(QLatin1Char(' '));
}

QString QemuDesktop::typedText()
{
    const QByteArray log = m_qemu.memory(KeyLogAddress, 1 + KeyLogMax);
    if (log.isEmpty())
        return QString();
    return QString::fromLatin1(log.mid(1, qMin(int(quint8(log[0])), KeyLogMax)));
}

QString QemuDesktop::wheelUnsupported() const
{
    return QStringLiteral("the guest's PS/2 mouse runs in its standard 3-byte mode, which has "
                          "no wheel, so QEMU drops wheel clicks");
}

/*
 * Runs qemu-system-x86_64 as a VNC server around a guest that boots a copy of the test boot
 * sector, and drives it over QMP on the process's standard input and output. start picks a free
 * port at or above 5900; launch copies the disk, starts QEMU and waits for the guest. waitForGuest
 * reads the greeting, negotiates capabilities, sets the VNC password, then polls guest memory for
 * the ready byte. Every later query is one execute call: a JSON line is written and the next line
 * that is not an event is read back as its reply, so only one command may be in flight at a time.
 */
#include "qemuprocess.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

// QEMU numbers its VNC displays from this port on.
static const int FirstVncPort = 5900;
// The boot sector's log (see guest/bootsector.asm).
static const quint32 ReadyAddress = 0x500;
// A one-byte count of screens drawn, read by screensDrawn.
static const quint32 ScreensAddress = 0x501;
// waitForGuest waits for this byte at ReadyAddress.
static const char ReadyMark = 0x5a;

static QString bootSectorPath()
{
    // The build supplies this path; it may be empty, and unavailableReason checks for that.
    return QStringLiteral(QUILLFROST_GUEST_BOOTSECTOR);
}

QemuProcess::QemuProcess() = default;

QemuProcess::~QemuProcess()
{
    stop();
}

QString QemuProcess::unavailableReason()
{
    if (!ChildProcess::isInstalled(QStringLiteral("qemu-system-x86_64")))
        return QStringLiteral("qemu-system-x86_64 is not installed (scripts/install-deps.sh)");
    if (bootSectorPath().isEmpty() || !QFile::exists(bootSectorPath()))
        return QStringLiteral("the guest boot sector was not built (nasm is missing)");
    return QString();
}

bool QemuProcess::start(const QString &password, int timeoutMs)
{
    stop();
    m_password = password;
    const QDeadlineTimer deadline(timeoutMs);
    // Ports below 5900 are refused because the VNC display number is the port minus 5900.
    return ChildProcess::launchOnFreePort(deadline, [&](int port) {
        return port >= FirstVncPort && launch(port, deadline);
    });
}

bool QemuProcess::restart(int timeoutMs)
{
    // The same port is reused, so a client can reconnect to the address it had.
    const int port = m_port;
    stop();
    return launch(port, QDeadlineTimer(timeoutMs));
}

// No disk but a copy of the boot sector (QEMU wants to be able to write to
// its IDE disk), no network, no default devices but the standard VGA card.
bool QemuProcess::launch(int port, const QDeadlineTimer &deadline)
{
    const QString disk = m_dir.filePath(QStringLiteral("boot.img"));
    // QFile::copy does not overwrite an existing file, so the disk from the last launch is removed
    // first.
    QFile::remove(disk);
    QString vnc = QStringLiteral("127.0.0.1:%1").arg(port - FirstVncPort);
    if (!m_password.isEmpty())
        vnc += QStringLiteral(",password=on");
    if (!QFile::copy(bootSectorPath(), disk)) {
        m_error = QStringLiteral("cannot copy the boot sector to %1").arg(disk);
        return false;
    }
    m_process = std::make_unique<QProcess>();
    // Only standard error goes to the log; standard output stays a pipe, because it carries QMP.
    m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("qemu.log")));
    ChildProcess::killWithTest(*m_process);
    m_process->start(QStringLiteral("qemu-system-x86_64"),
                     {QStringLiteral("-nodefaults"), QStringLiteral("-no-user-config"),
                      QStringLiteral("-machine"), QStringLiteral("pc"), QStringLiteral("-accel"),
                      QStringLiteral("tcg"), QStringLiteral("-m"), QStringLiteral("16"),
                      QStringLiteral("-vga"), QStringLiteral("std"), QStringLiteral("-display"),
                      QStringLiteral("none"), QStringLiteral("-vnc"), vnc, QStringLiteral("-drive"),
                      QStringLiteral("file=%1,format=raw,if=ide").arg(disk),
                      QStringLiteral("-qmp"), QStringLiteral("stdio")});
    // Recorded before the wait, so restart finds the port even after a failed launch.
    m_port = port;
    if (waitForGuest(deadline)) {
        m_error.clear();
        return true;
    }
    QFile log(m_dir.filePath(QStringLiteral("qemu.log")));
    log.open(QIODevice::ReadOnly);
    m_error = QStringLiteral("QEMU did not start: %1").arg(QString::fromLocal8Bit(log.readAll()));
    // On failure the process is ended and m_process is left null, so execute returns empty
    // objects.
    stop();
    return false;
}

// QEMU listens for VNC before it greets on QMP. The password can only be set
// through QMP; until then every VNC login fails.
bool QemuProcess::waitForGuest(const QDeadlineTimer &deadline)
{
    // The greeting comes first. QMP takes no other command until qmp_capabilities has ended its
    // negotiation mode.
    if (!m_process->waitForStarted(int(deadline.remainingTime())) || readReply(deadline).isEmpty()
        || !execute(QStringLiteral("qmp_capabilities")).contains(QStringLiteral("return")))
        return false;
    const QJsonObject password{{QStringLiteral("password"), m_password}};
    if (!m_password.isEmpty()
        && !execute(QStringLiteral("change-vnc-password"), password)
                .contains(QStringLiteral("return")))
        return false;
    // Memory is polled every 20 ms. QEMU ending stops the loop before the deadline does.
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        if (memory(ReadyAddress, 1) == QByteArray(1, ReadyMark))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// The next message from QEMU other than an event: the greeting, or the
// reply to the last command. Empty when QEMU ended or the deadline passed.
QJsonObject QemuProcess::readReply(const QDeadlineTimer &deadline)
{
    while (m_process->state() == QProcess::Running && !deadline.hasExpired()) {
        if (!m_process->canReadLine()) {
            // Each wait is capped at 1 s, so an exit of QEMU is seen at the next state check.
            m_process->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
            continue;
        }
        const QJsonObject message = QJsonDocument::fromJson(m_process->readLine()).object();
        // Events come from QEMU on their own and are skipped, so the line returned answers the
        // last request.
        if (!message.contains(QStringLiteral("event")))
            return message;
    }
    return QJsonObject();
}

QJsonObject QemuProcess::execute(const QString &command, const QJsonObject &arguments)
{
    // With no running process the result is an empty object, and callers treat the missing
    // "return" as failure.
    if (!m_process || m_process->state() != QProcess::Running)
        return QJsonObject();
    QJsonObject request{{QStringLiteral("execute"), command}};
    if (!arguments.isEmpty())
        request.insert(QStringLiteral("arguments"), arguments);
    // The compact form has no line breaks, so QEMU reads the whole request as one line.
    m_process->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // Each command gets its own 30-second deadline.
    return readReply(QDeadlineTimer(30000));
}

void QemuProcess::kill()
{
    if (m_process)
        ChildProcess::kill(*m_process);
}

void QemuProcess::stop()
{
    if (!m_process)
        return;
    ChildProcess::end(*m_process);
    m_process.reset();
}

QString QemuProcess::version()
{
    const QJsonObject reply = execute(QStringLiteral("query-version"))
                                  .value(QStringLiteral("return"))
                                  .toObject();
    const QJsonObject qemu = reply.value(QStringLiteral("qemu")).toObject();
    return QStringLiteral("QEMU %1.%2.%3 (%4)")
        .arg(qemu.value(QStringLiteral("major")).toInt())
        .arg(qemu.value(QStringLiteral("minor")).toInt())
        .arg(qemu.value(QStringLiteral("micro")).toInt())
        .arg(reply.value(QStringLiteral("package")).toString());
}

QImage QemuProcess::screen()
{
    const QString path = m_dir.filePath(QStringLiteral("screen.png"));
    QFile::remove(path);
    const QJsonObject reply = execute(
        QStringLiteral("screendump"),
        {{QStringLiteral("filename"), path}, {QStringLiteral("format"), QStringLiteral("png")}});
    if (!reply.contains(QStringLiteral("return")))
        return QImage();
    // The dump is converted to RGB32, so comparisons see one fixed format.
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

// Through the human monitor's "xp", which prints lines such as
// "0000000000000500: 0x5a 0x01".
QByteArray QemuProcess::memory(quint32 address, int count)
{
    // Example: memory(0x500, 1) sends "xp /1bx 0x500".
    const QString command = QStringLiteral("xp /%1bx 0x%2").arg(count).arg(address, 0, 16);
    const QString output = execute(QStringLiteral("human-monitor-command"),
                                   {{QStringLiteral("command-line"), command}})
                               .value(QStringLiteral("return"))
                               .toString();
    QByteArray bytes;
    static const QRegularExpression byte(QStringLiteral("\\b0x([0-9a-f]{2})\\b"));
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        // Only the text after the first ':' is searched, so the address is never taken for a byte.
        QRegularExpressionMatchIterator it = byte.globalMatch(line.section(QLatin1Char(':'), 1));
        while (it.hasNext())
            bytes.append(char(it.next().captured(1).toInt(nullptr, 16)));
    }
    // Any other count, such as QEMU's error text or a short read, gives an empty array, which
    // callers treat as failure.
    return bytes.size() == count ? bytes : QByteArray();
}

bool QemuProcess::sendKeys(const QStringList &keys)
{
    // Keys are QEMU key names such as "f2" or "a"; send-key presses all of them together, as one
    // combination.
    QJsonArray codes;
    for (const QString &key : keys)
        codes.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("qcode")},
                                 {QStringLiteral("data"), key}});
    return execute(QStringLiteral("send-key"), {{QStringLiteral("keys"), codes}})
        .contains(QStringLiteral("return"));
}

int QemuProcess::screensDrawn()
{
    const QByteArray count = memory(ScreensAddress, 1);
    // -1 when the memory read failed, otherwise the counter byte from 0 to 255.
    return count.isEmpty() ? -1 : quint8(count[0]);
}

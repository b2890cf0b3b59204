#include "gnomesession.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <functional>

#include <pwd.h>
#include <unistd.h>

// Where scripts/install-gnome-vnc.sh installs the server.
static QString serverPrefix()
{
    return QStringLiteral(QUILLFROST_GNOME_VNC_PREFIX);
}

static QString daemonPath()
{
    return serverPrefix() + QStringLiteral("/libexec/gnome-remote-desktop-daemon");
}

static QString grdctlPath()
{
    return serverPrefix() + QStringLiteral("/bin/grdctl");
}

static const int CommandWaitMs = 30000;

// Polls until `done` or the deadline; true when done.
static bool waitUntil(const QDeadlineTimer &deadline, const std::function<bool()> &done)
{
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// QProcess learns that a child has ended from its event loop; this asks.
static bool hasEnded(QProcess &process)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(0);
}

static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

GnomeSession::GnomeSession(QSize monitorSize) : m_monitorSize(monitorSize) {}

GnomeSession::~GnomeSession()
{
    stop();
}

QString GnomeSession::unavailableReason()
{
    if (!QFile::exists(daemonPath()) || !QFile::exists(grdctlPath()))
        return QStringLiteral("GNOME's VNC server is not built in %1 "
                              "(scripts/install-gnome-vnc.sh, run by scripts/install-deps.sh)")
            .arg(serverPrefix());
    for (const char *program : {"dbus-daemon", "pipewire", "wireplumber", "mutter", "Xwayland",
                                "gdbus", "xhost"}) {
        if (!ChildProcess::isInstalled(QString::fromLatin1(program)))
            return QStringLiteral("%1 is not installed (scripts/install-gnome-vnc.sh)")
                .arg(QString::fromLatin1(program));
    }
    return QString();
}

QString GnomeSession::randomPassword()
{
    static const char characters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString password;
    for (int i = 0; i < 8; ++i)
        password += QLatin1Char(
            characters[QRandomGenerator::system()->bounded(int(sizeof characters - 1))]);
    return password;
}

QString GnomeSession::version()
{
    return QStringLiteral("%1 (VNC backend, built from tests/support/gnome) on %2, %3")
        .arg(ChildProcess::firstOutputLine(daemonPath(), {QStringLiteral("--version")}),
             ChildProcess::firstOutputLine(QStringLiteral("mutter"), {QStringLiteral("--version")}),
             ChildProcess::firstOutputLine(QStringLiteral("Xwayland"), {QStringLiteral("-version")})
                 .remove(QStringLiteral("The X.Org Foundation ")));
}

// Everything of the session's own goes into the throwaway folder: settings
// (dconf), the VNC password (grdctl's credentials file, as there is no
// TPM), PipeWire's and mutter's sockets, the bus.
static QProcessEnvironment sessionEnvironment(const QString &dir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_ID"})
        environment.remove(QString::fromLatin1(name));
    const QString home = dir + QStringLiteral("/home");
    const QList<std::pair<const char *, QString>> settings{
        {"HOME", home},
        {"XDG_RUNTIME_DIR", dir + QStringLiteral("/run")},
        {"XDG_CONFIG_HOME", home + QStringLiteral("/.config")},
        {"XDG_DATA_HOME", home + QStringLiteral("/.local/share")},
        {"XDG_STATE_HOME", home + QStringLiteral("/.local/state")},
        {"XDG_CACHE_HOME", home + QStringLiteral("/.cache")},
        {"XDG_SESSION_TYPE", QStringLiteral("wayland")},
        {"XDG_CURRENT_DESKTOP", QStringLiteral("GNOME")},
        {"DBUS_SESSION_BUS_ADDRESS", QStringLiteral("unix:path=%1/bus").arg(dir)},
        // There is no GPU: Mesa's software renderer.
        {"LIBGL_ALWAYS_SOFTWARE", QStringLiteral("1")},
        // gnome-remote-desktop's settings, which Debian's schemas lack.
        {"GSETTINGS_SCHEMA_DIR", serverPrefix() + QStringLiteral("/share/glib-2.0/schemas")},
    };
    for (const auto &[name, value] : settings)
        environment.insert(QString::fromLatin1(name), value);
    return environment;
}

bool GnomeSession::start(const QString &password, int timeoutMs)
{
    stop();
    m_password = password;
    const QDeadlineTimer deadline(timeoutMs);
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkpath(QStringLiteral("home"))
        || !QDir(m_dir.path()).mkpath(QStringLiteral("run"))
        || !QFile::setPermissions(path(QStringLiteral("run")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner))
        return fail(QStringLiteral("no throwaway folder for the session"));
    m_environment = sessionEnvironment(m_dir.path());
    const bool started =
        startBus(deadline) && configureDesktop() && startPipeWire(deadline) && startMutter(deadline)
        && openXDisplay(deadline) && configureServer()
        && ChildProcess::launchOnFreePort(deadline,
                                          [&](int port) { return launchServer(port, deadline); });
    if (!started)
        stop();
    return started;
}

bool GnomeSession::fail(const QString &what, const QString &logName)
{
    m_error = what;
    if (!logName.isEmpty())
        m_error += QStringLiteral("; the end of %1.log: %2").arg(logName, logTail(logName));
    return false;
}

QString GnomeSession::logTail(const QString &logName) const
{
    const QByteArray log = readFile(path(logName + QStringLiteral(".log")));
    return QString::fromLocal8Bit(log.right(2000));
}

// A process of the session, its output in <logName>.log.
QProcess *GnomeSession::launch(const QString &program, const QStringList &arguments,
                               const QString &logName)
{
    return m_group.start(program, arguments, m_environment, path(QStringLiteral("home")),
                         path(logName + QStringLiteral(".log")));
}

// A command with the session's environment (the bus, the settings), run
// to its end; its standard output in *output.
bool GnomeSession::runInSession(const QString &program, const QStringList &arguments,
                                QByteArray *output)
{
    QProcess process;
    process.setProcessEnvironment(m_environment);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(CommandWaitMs);
    if (!finished)
        ChildProcess::kill(process);
    if (output)
        *output = process.readAllStandardOutput();
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    return fail(QStringLiteral("%1 %2 failed: %3")
                    .arg(program, arguments.join(QLatin1Char(' ')),
                         QString::fromLocal8Bit(process.readAllStandardError())));
}

// A session bus of its own, on a socket in the throwaway folder; it starts
// the settings service (dconf) when asked for it.
bool GnomeSession::startBus(const QDeadlineTimer &deadline)
{
    const QString socket = path(QStringLiteral("bus"));
    if (!launch(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile"), QStringLiteral("--address=unix:path=") + socket},
                QStringLiteral("dbus")))
        return fail(QStringLiteral("dbus-daemon did not start"));
    if (!waitUntil(deadline, [&] { return QFile::exists(socket); }))
        return fail(QStringLiteral("the session bus did not come up"), QStringLiteral("dbus"));
    return true;
}

bool GnomeSession::startPipeWire(const QDeadlineTimer &deadline)
{
    if (!launch(QStringLiteral("pipewire"), {}, QStringLiteral("pipewire")))
        return fail(QStringLiteral("pipewire did not start"));
    const QString socket = path(QStringLiteral("run/pipewire-0"));
    if (!waitUntil(deadline, [&] { return QFile::exists(socket); }))
        return fail(QStringLiteral("PipeWire did not come up"), QStringLiteral("pipewire"));
    if (!launch(QStringLiteral("wireplumber"), {}, QStringLiteral("wireplumber")))
        return fail(QStringLiteral("wireplumber did not start"));
    return true;
}

// Mutter logs "Using public X11 display :1, (using :2 for managed services)".
bool GnomeSession::startMutter(const QDeadlineTimer &deadline)
{
    const QString size =
        QStringLiteral("%1x%2").arg(m_monitorSize.width()).arg(m_monitorSize.height());
    m_mutter = launch(QStringLiteral("mutter"),
                      {QStringLiteral("--headless"), QStringLiteral("--virtual-monitor"), size,
                       QStringLiteral("--wayland")},
                      QStringLiteral("mutter"));
    if (!m_mutter)
        return fail(QStringLiteral("mutter did not start"));
    m_mutterPid = m_mutter->processId();
    static const QRegularExpression displays(
        QStringLiteral("Using public X11 display :(\\d+), \\(using :(\\d+) for managed"));
    QRegularExpressionMatch match;
    const bool announced = waitUntil(deadline, [&] {
        match = displays.match(QString::fromLocal8Bit(readFile(path(QStringLiteral("mutter.log")))));
        return match.hasMatch() || hasEnded(*m_mutter);
    });
    if (!announced || !match.hasMatch())
        return fail(QStringLiteral("mutter did not set up its X display"), QStringLiteral("mutter"));
    m_xDisplayNumbers = QStringList{match.captured(1), match.captured(2)};
    m_xDisplay = QLatin1Char(':') + match.captured(1);
    const int seconds = int(qMax<qint64>(1, deadline.remainingTime() / 1000));
    if (!runInSession(QStringLiteral("gdbus"),
                      {QStringLiteral("wait"), QStringLiteral("--session"), QStringLiteral("--timeout"),
                       QString::number(seconds), QStringLiteral("org.gnome.Mutter.RemoteDesktop")}))
        return fail(m_error + QStringLiteral("; mutter offers no remote desktop"),
                    QStringLiteral("mutter"));
    return true;
}

// Xwayland takes X clients that bring the cookie mutter wrote for it; the
// tests' own X clients and tools do not, so the session opens the display
// to this user's clients (it is the session's own X server).
bool GnomeSession::openXDisplay(const QDeadlineTimer &deadline)
{
    QString cookie;
    waitUntil(deadline, [&] {
        const QStringList files =
            QDir(path(QStringLiteral("run"))).entryList({QStringLiteral(".mutter-Xwaylandauth.*")},
                                                       QDir::Files | QDir::Hidden);
        cookie = files.isEmpty() ? QString() : path(QStringLiteral("run/") + files.first());
        return !cookie.isEmpty();
    });
    if (cookie.isEmpty())
        return fail(QStringLiteral("mutter wrote no cookie for Xwayland"), QStringLiteral("mutter"));
    const passwd *user = getpwuid(geteuid());
    if (!user)
        return fail(QStringLiteral("who am I?"));
    const QProcessEnvironment sessionOnly = m_environment;
    m_environment.insert(QStringLiteral("DISPLAY"), m_xDisplay);
    m_environment.insert(QStringLiteral("XAUTHORITY"), cookie);
    const bool opened =
        runInSession(QStringLiteral("xhost"),
                     {QStringLiteral("+si:localuser:") + QString::fromLocal8Bit(user->pw_name)});
    m_environment = sessionOnly;
    return opened || fail(m_error, QStringLiteral("mutter"));
}

// Keys do not repeat: on a busy machine a key's release can reach mutter
// late, and a held key would type twice (the tests' own X server makes
// keys repeat only after a minute, for the same reason).
bool GnomeSession::configureDesktop()
{
    return runInSession(QStringLiteral("gsettings"),
                        {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.peripherals.keyboard"),
                         QStringLiteral("repeat"), QStringLiteral("false")});
}

// What a user of a headless GNOME sets with grdctl: the password, password
// authentication (not a prompt on the desktop), input allowed, VNC on.
bool GnomeSession::configureServer()
{
    const QList<QStringList> settings{
        {QStringLiteral("set-password"), m_password},
        {QStringLiteral("set-auth-method"), QStringLiteral("password")},
        {QStringLiteral("disable-view-only")},
        {QStringLiteral("enable")},
    };
    for (const QStringList &setting : settings) {
        if (!runInSession(grdctlPath(),
                          QStringList{QStringLiteral("--headless"), QStringLiteral("vnc")} + setting))
            return false;
    }
    return true;
}

// The server listens on every address of the machine (it has no setting
// for one); it says whether it could, once it has found mutter.
bool GnomeSession::launchServer(int port, const QDeadlineTimer &deadline)
{
    const QString logName = QStringLiteral("gnome-remote-desktop");
    const qsizetype logStart = readFile(path(logName + QStringLiteral(".log"))).size();
    const QProcessEnvironment sessionOnly = m_environment;
    // libvncserver's own log: encodings, and each connection's statistics.
    m_environment.insert(QStringLiteral("GNOME_REMOTE_DESKTOP_DEBUG"), QStringLiteral("vnc"));
    m_server = launch(daemonPath(),
                      {QStringLiteral("--headless"), QStringLiteral("--vnc-port"),
                       QString::number(port)},
                      logName);
    m_environment = sessionOnly;
    if (!m_server)
        return fail(QStringLiteral("gnome-remote-desktop-daemon did not start"));
    QByteArray log;
    waitUntil(deadline, [&] {
        log = readFile(path(logName + QStringLiteral(".log"))).mid(logStart);
        return log.contains("VNC server started") || log.contains("Failed to initialize VNC")
               || hasEnded(*m_server);
    });
    if (log.contains("VNC server started")) {
        m_port = port;
        return true;
    }
    ChildProcess::kill(*m_server);
    return fail(QStringLiteral("GNOME's VNC server did not start on port %1").arg(port), logName);
}

// libvncserver logs "Using tight encoding for client ..." for each.
int GnomeSession::encodingsAnnounced() const
{
    return int(readFile(path(QStringLiteral("gnome-remote-desktop.log")))
                   .count(" encoding for client "));
}

bool GnomeSession::restartServer(int timeoutMs)
{
    killServer();
    return launchServer(m_port, QDeadlineTimer(timeoutMs));
}

void GnomeSession::killServer()
{
    if (m_server)
        ChildProcess::kill(*m_server);
}

// GetCurrentState answers "(uint32 SERIAL, [(('Meta-0', vendor, product,
// serial), [('1024x768@60.000', ...". ApplyMonitorsConfig with method 1
// (temporary: nothing is stored) takes the same monitor and mode, turned.
bool GnomeSession::rotateMonitor(bool rotated)
{
    const QStringList displayConfig{
        QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
        QStringLiteral("org.gnome.Mutter.DisplayConfig"), QStringLiteral("--object-path"),
        QStringLiteral("/org/gnome/Mutter/DisplayConfig"), QStringLiteral("--method")};
    QByteArray state;
    if (!runInSession(QStringLiteral("gdbus"),
                      displayConfig
                          + QStringList{QStringLiteral(
                              "org.gnome.Mutter.DisplayConfig.GetCurrentState")},
                      &state))
        return false;
    static const QRegularExpression pattern(
        QStringLiteral("^\\(uint32 (\\d+), \\[\\(\\('([^']+)', '[^']*', '[^']*', '[^']*'\\), "
                       "\\[\\('([^']+)'"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(state));
    if (!match.hasMatch())
        return fail(QStringLiteral("unexpected display state: %1").arg(QString::fromUtf8(state)));
    const QString monitors =
        QStringLiteral("[(0, 0, 1.0, uint32 %1, true, [('%2', '%3', @a{sv} {})])]")
            .arg(rotated ? 1 : 0)
            .arg(match.captured(2), match.captured(3));
    return runInSession(QStringLiteral("gdbus"),
                        displayConfig
                            + QStringList{QStringLiteral(
                                              "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig"),
                                          match.captured(1), QStringLiteral("1"), monitors,
                                          QStringLiteral("@a{sv} {}")});
}

void GnomeSession::stop()
{
    m_group.end();
    removeXLocksLeftBehind();
    m_server = nullptr;
    m_mutter = nullptr;
    m_mutterPid = 0;
    m_port = 0;
    m_xDisplay.clear();
    m_xDisplayNumbers.clear();
}

// Mutter holds the lock files of its X displays itself; one that did not
// end of its own accord leaves them, and the sockets, behind.
void GnomeSession::removeXLocksLeftBehind()
{
    for (const QString &number : std::as_const(m_xDisplayNumbers)) {
        const QString lock = QStringLiteral("/tmp/.X%1-lock").arg(number);
        if (m_mutterPid <= 0 || readFile(lock).trimmed().toLongLong() != m_mutterPid)
            continue;
        QFile::remove(lock);
        QFile::remove(QStringLiteral("/tmp/.X11-unix/X%1").arg(number));
    }
}

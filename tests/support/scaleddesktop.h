// A scaled desktop for end-to-end tests: how a desktop asks Qt programs to
// scale (environment variables, Xft.dpi among the root window's resources,
// two monitors), the viewer's environment on it, and the X display set up
// that way for as long as a DesktopSetUp lives. Header only; needs xrandr
// and the X connection of xdisplay.h.
#pragma once

#include "childprocess.h"
#include "xdisplay.h"

#include <QByteArray>
#include <QMetaType>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

struct ScaledDesktop {
    QStringList environment;  // NAME=value, for the viewer
    QByteArray xftDpi;        // Xft.dpi among the root window's resources; empty: none
    bool twoMonitors = false; // the screen split into a left (primary) and a right monitor
    double factor = 1;        // by how much the desktop scales on its primary monitor
};
Q_DECLARE_METATYPE(ScaledDesktop)

// The test's own environment without any scaling setting, and the desktop's.
inline QProcessEnvironment viewerEnvironment(const ScaledDesktop &desktop)
{
    static const char *const scalingVariables[] = {
        "QT_SCALE_FACTOR",           "QT_SCREEN_SCALE_FACTORS",     "QT_FONT_DPI",
        "QT_ENABLE_HIGHDPI_SCALING", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_USE_PHYSICAL_DPI",
        "QT_SCALE_FACTOR_ROUNDING_POLICY"};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : scalingVariables)
        environment.remove(QString::fromLatin1(name));
    for (const QString &setting : desktop.environment)
        environment.insert(setting.section('=', 0, 0), setting.section('=', 1));
    return environment;
}

// Sets the X display up as a desktop asks and puts it back as it was. The
// X server forgets both when its last client leaves; the test stays
// connected meanwhile.
class DesktopSetUp
{
public:
    // The names of the two monitors.
    static constexpr const char *LeftMonitor = "quillfrost-left";
    static constexpr const char *RightMonitor = "quillfrost-right";

    DesktopSetUp(XDisplay &display, const ScaledDesktop &desktop) : m_display(display)
    {
        if (!desktop.xftDpi.isEmpty())
            setXftDpi(desktop.xftDpi);
        if (desktop.twoMonitors)
            splitIntoTwoMonitors();
    }
    ~DesktopSetUp()
    {
        for (auto it = m_monitors.crbegin(); it != m_monitors.crend(); ++it)
            xrandr({QStringLiteral("--delmonitor"), *it});
        if (m_resourcesChanged)
            m_display.setRootProperty("RESOURCE_MANAGER", m_oldResources);
    }
    DesktopSetUp(const DesktopSetUp &) = delete;
    DesktopSetUp &operator=(const DesktopSetUp &) = delete;

    // Empty when the display is set up.
    QString error() const { return m_error; }
    // The right monitor, or an empty rectangle.
    QRect secondMonitor() const { return m_secondMonitor; }

private:
    static bool xrandr(const QStringList &arguments, QByteArray *output = nullptr)
    {
        const ChildProcess::Outcome xrandr =
            ChildProcess::run(QStringLiteral("xrandr"), arguments, 30000);
        if (output)
            *output = xrandr.output;
        return xrandr.ok;
    }

    void setXftDpi(const QByteArray &dpi)
    {
        m_oldResources = m_display.rootProperty("RESOURCE_MANAGER");
        const QByteArray resources =
            m_oldResources.value_or(QByteArray()) + "\nXft.dpi:\t" + dpi + '\n';
        m_display.setRootProperty("RESOURCE_MANAGER", resources);
        m_resourcesChanged = true;
    }

    // RandR monitors: the left one takes the screen's output, so that it
    // replaces the monitor the X server made for it; the right one has none.
    void splitIntoTwoMonitors()
    {
        QByteArray listing; // "Monitors: 1\n 0: +screen 1920/508x1200/317+0+0  screen"
        xrandr({QStringLiteral("--listmonitors")}, &listing);
        const QList<QByteArray> firstMonitor = listing.split('\n').value(1).simplified().split(' ');
        const QString output =
            firstMonitor.size() == 4 ? QString::fromLatin1(firstMonitor.last()) : QString();
        const QSize root = m_display.screenSize();
        const QSize half(root.width() / 2, root.height());
        m_secondMonitor = QRect(QPoint(half.width(), 0), half);
        if (output.isEmpty())
            m_error = QStringLiteral("xrandr --listmonitors names no output: %1")
                          .arg(QString::fromLatin1(listing));
        else if (addMonitor(LeftMonitor, QRect(QPoint(0, 0), half), output))
            addMonitor(RightMonitor, m_secondMonitor, QStringLiteral("none"));
    }

    bool addMonitor(const char *name, const QRect &area, const QString &output)
    {
        // Sizes in millimetres as at 96 dots per inch.
        const auto millimetres = [](int pixels) { return pixels * 254 / 960; };
        const QString geometry = QStringLiteral("%1/%2x%3/%4+%5+%6")
                                     .arg(area.width())
                                     .arg(millimetres(area.width()))
                                     .arg(area.height())
                                     .arg(millimetres(area.height()))
                                     .arg(area.x())
                                     .arg(area.y());
        const QString monitor = QString::fromLatin1(name);
        if (!xrandr({QStringLiteral("--setmonitor"), monitor, geometry, output})) {
            m_error = QStringLiteral("xrandr could not add the monitor %1").arg(monitor);
            return false;
        }
        m_monitors << monitor;
        return true;
    }

    XDisplay &m_display;
    std::optional<QByteArray> m_oldResources;
    bool m_resourcesChanged = false;
    QStringList m_monitors;
    QRect m_secondMonitor;
    QString m_error;
};

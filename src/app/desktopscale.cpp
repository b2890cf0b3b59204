#include "app/desktopscale.h"

#include <QApplication>
#include <QFont>
#include <QScreen>

DesktopScale takeOverQtScaling()
{
    DesktopScale scale;
    bool valid = false;
    const double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&valid);
    if (valid && factor > 0)
        scale.factor = factor;
    scale.screenFactors = qgetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    return scale;
}

// QT_SCREEN_SCALE_FACTORS is a list separated by ';', either of factors in
// screen order or of name=factor pairs.
static double screenFactor(const QByteArray &spec, const QScreen *screen, int index)
{
    const QList<QByteArray> entries = spec.split(';');
    for (int i = 0; i < entries.size(); ++i) {
        const QList<QByteArray> parts = entries.at(i).split('=');
        const bool matches = parts.size() == 2 ? parts.at(0) == screen->name().toUtf8() : i == index;
        bool valid = false;
        const double factor = parts.last().toDouble(&valid);
        if (matches && valid && factor > 0)
            return factor;
    }
    return 1;
}

void scaleOwnTexts(QApplication &app, const DesktopScale &scale)
{
    QScreen *primary = QGuiApplication::primaryScreen();
    const int index = QGuiApplication::screens().indexOf(primary);
    const double factor =
        scale.factor * (primary ? screenFactor(scale.screenFactors, primary, index) : 1);
    if (qFuzzyCompare(factor, 1.0))
        return;
    QFont font = app.font();
    font.setPointSizeF(font.pointSizeF() * factor);
    app.setFont(font);
}

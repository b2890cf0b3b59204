#include "app/desktopscale.h"

#include <QApplication>
#include <QFont>
#include <QScreen>

#include <algorithm>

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

// X11's reference font resolution, at which a desktop is not scaled.
static constexpr double ReferenceDpi = 96;

struct ScreenFactor {
    bool named;      // else the factor is for the screen at its place in the list
    QByteArray name;
    double factor;
};

// QT_SCREEN_SCALE_FACTORS is a list separated by ';', either of factors in
// screen order or of name=factor pairs. Entries that are not positive
// numbers are left out, as Qt does.
static QList<ScreenFactor> parseScreenFactors(const QByteArray &list)
{
    QList<ScreenFactor> factors;
    for (const QByteArray &entry : list.split(';')) {
        const qsizetype equals = entry.lastIndexOf('=');
        bool valid = false;
        const double factor = entry.mid(equals + 1).toDouble(&valid);
        if (valid && factor > 0)
            factors.append({equals >= 0, equals >= 0 ? entry.left(equals) : QByteArray(), factor});
    }
    return factors;
}

// As in Qt, the list counts only once a factor in it differs from 1, and
// then a screen's factor takes the place of the one its font resolution
// (Xft.dpi) gives: fonts, which still follow that resolution, are scaled by
// the factor over it.
static double screenFactor(const QByteArray &list, const QScreen *screen, int index)
{
    const QList<ScreenFactor> factors = parseScreenFactors(list);
    const bool counts = std::any_of(factors.cbegin(), factors.cend(), [](const ScreenFactor &f) {
        return !qFuzzyCompare(f.factor, 1.0);
    });
    for (int i = 0; counts && i < factors.size(); ++i) {
        const ScreenFactor &f = factors.at(i);
        if (f.named ? f.name == screen->name().toUtf8() : i == index)
            return f.factor * ReferenceDpi / screen->logicalDotsPerInchY();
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

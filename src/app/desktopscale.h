// The remote screen is shown one remote pixel per screen pixel. Qt's own
// high-DPI scaling would stretch every remote pixel over 1.25 or 2 screen
// pixels (blurring text, and leaving pointer positions out of reach), so the
// program turns it off for itself and scales only its own texts: the status
// line and the usage box.
//
// With Qt's scaling off, fonts still follow the desktop's font resolution
// (Xft.dpi); the factors given to Qt through QT_SCALE_FACTOR and
// QT_SCREEN_SCALE_FACTORS are applied to the application font instead.
#pragma once

#include <QByteArray>

class QApplication;

struct DesktopScale {
    double factor = 1;           // QT_SCALE_FACTOR
    QByteArray screenFactors;    // QT_SCREEN_SCALE_FACTORS, as given
};

// Before the application object exists: turns Qt's scaling off for this
// process and returns what the environment asked Qt to scale by.
DesktopScale takeOverQtScaling();

// Once it exists: scales the application font by that much, for the
// primary screen. As in Qt, a factor for that screen in
// QT_SCREEN_SCALE_FACTORS replaces the one Xft.dpi gives.
void scaleOwnTexts(QApplication &app, const DesktopScale &scale);

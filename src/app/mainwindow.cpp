/*
 * Wires a viewer to its window through signal connections whose lambdas act on the window.
 */
#include "app/mainwindow.h"

#include "viewer/vncwidget.h"

#include <QMainWindow>

void setUpMainWindow(QMainWindow &window, VncWidget *viewer)
{
    window.setCentralWidget(viewer);
    window.resize(1024, 768);
    // Giving window as the context drops these connections once the window is destroyed.
    QObject::connect(viewer, &VncWidget::serverSizeChanged, &window,
                     [&window](int width, int height) { window.resize(width, height); });
    QObject::connect(viewer, &VncWidget::disconnected, &window, [&window](const QString &reason) {
        qWarning("Quillfrost VNC Viewer: disconnected (gave up reconnecting): %s",
                 reason.toLocal8Bit().constData());
        window.close();
    });
}

#include "viewer/vncwidget.h"

#include <QPainter>

#include <rfb/rfbclient.h>

// GUI thread (queued from the connection thread).
void VncWidget::resizeToServer(int width, int height)
{
    resize(width, height);
    emit serverSizeChanged(width, height);
}

// GUI thread. Repeated requests before the next paint merge into one.
void VncWidget::onFrameUpdated()
{
    update();
}

// GUI thread. The framebuffer is drawn straight from the library's memory,
// under m_clientMutex so that the connection thread can neither decode into
// it nor reallocate it meanwhile.
void VncWidget::paintEvent(QPaintEvent *)
{
    QMutexLocker<QRecursiveMutex> clientLock(&m_clientMutex);
    QPainter painter(this);
    if (!m_client || !m_client->frameBuffer) {
        paintStatus(painter);
        return;
    }
    const int width = m_client->width;
    const int height = m_client->height;
    const QImage frame(m_client->frameBuffer, width, height,
                       qsizetype(width) * (m_client->format.bitsPerPixel / 8),
                       QImage::Format_RGB32);
    painter.drawImage(0, 0, frame);
    clientLock.unlock();
    // A window larger than the remote screen shows black around it.
    const QRegion outside = QRegion(rect()).subtracted(QRect(0, 0, width, height));
    for (const QRect &r : outside)
        painter.fillRect(r, Qt::black);
    paintCursor(painter, width, height);
}

// GUI thread, without m_clientMutex held.
void VncWidget::paintCursor(QPainter &painter, int fbWidth, int fbHeight)
{
    QMutexLocker<QMutex> lock(&m_cursorMutex);
    const bool insideFrame = m_cursorPos.x() >= 0 && m_cursorPos.x() < fbWidth
                             && m_cursorPos.y() >= 0 && m_cursorPos.y() < fbHeight;
    if (m_hasCursorShape && !m_cursorImage.isNull() && insideFrame)
        painter.drawImage(m_cursorPos - m_cursorHotspot, m_cursorImage);
}

// GUI thread, with m_clientMutex held.
void VncWidget::paintStatus(QPainter &painter)
{
    painter.fillRect(rect(), Qt::black);
    painter.setPen(Qt::white);
    const QString text = m_reconnectAttempt > 0
                             ? tr("Reconnecting to %1:%2 (attempt %3 of %4)...")
                                   .arg(m_host, QString::number(m_port),
                                        QString::number(m_reconnectAttempt),
                                        QString::number(MaxReconnectAttempts))
                             : tr("Connecting to %1:%2 ...").arg(m_host, QString::number(m_port));
    painter.drawText(rect(), Qt::AlignCenter, text);
}

// Connection thread, inside message handling (m_clientMutex held, so the lock
// order is client before cursor). The repaint is asked of the GUI thread.
void VncWidget::setCursorShape(const QImage &image, QPoint hotspot)
{
    {
        QMutexLocker<QMutex> lock(&m_cursorMutex);
        m_cursorImage = image;
        m_cursorHotspot = hotspot;
        m_hasCursorShape = true;
    }
    QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
}

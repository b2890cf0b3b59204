#include "viewer/vncwidget.h"

#include "viewer/repaintregion.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QWindow>
#include <QPainter>

#include <cstring>

// GUI thread (queued from the connection thread).
void VncWidget::resizeToServer(int width, int height)
{
    resize(width, height);
    emit serverSizeChanged(width, height);
}

// Connection thread. A picture of another size is black until the server
// sends the new one; one of the same size (a server may announce its size
// again) stays as it is. Like a change, a new picture asks for a repaint
// unless one is already asked for: later changes only join m_changed.
void VncWidget::setFrameSize(QSize size)
{
    bool firstChange = false;
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        if (size == m_frame.size())
            return;
        QImage frame;
        if (!size.isEmpty()) {
            frame = QImage(size, QImage::Format_RGB32);
            frame.fill(Qt::black);
        }
        m_frame = frame;
        firstChange = m_changed.empty() && !frame.isNull();
        m_changed.clear();
        if (!frame.isNull())
            m_changed.push_back(frame.rect());
    }
    if (firstChange)
        QMetaObject::invokeMethod(this, "onFrameUpdated", Qt::QueuedConnection);
}

// Connection thread. Only the first change after a repaint asks for one;
// later ones are only noted until the GUI thread takes them: a rectangle
// costs a copy and an append here, whatever came before it.
void VncWidget::updateFrame(const uchar *frameBuffer, QSize frameSize, const QRect &rect)
{
    const QRect area = rect.intersected(QRect(QPoint(0, 0), frameSize));
    bool firstChange = false;
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        if (m_frame.size() != frameSize || area.isEmpty())
            return;
        const qsizetype lineBytes = qsizetype(frameSize.width()) * 4;
        const qsizetype offset = area.top() * lineBytes + area.left() * 4;
        uchar *target = m_frame.bits() + offset;
        const uchar *source = frameBuffer + offset;
        for (int row = 0; row < area.height(); ++row)
            memcpy(target + row * lineBytes, source + row * lineBytes, size_t(area.width()) * 4);
        firstChange = m_changed.empty();
        m_changed.push_back(area);
    }
    if (firstChange)
        QMetaObject::invokeMethod(this, "onFrameUpdated", Qt::QueuedConnection);
}

// GUI thread. Paints what changed since the last call at once, with no
// second trip through the event loop, or everything when nothing is
// recorded (the first picture of a connection).
void VncWidget::onFrameUpdated()
{
    std::vector<QRect> changed;
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        changed.swap(m_changed);
    }
    if (changed.empty()) {
        update();
        return;
    }
    const QRegion region = repaintRegion(changed);
    if (region.isEmpty())
        return;
    repaint(region);
    QMetaObject::invokeMethod(
        this, [this, painted = *region.begin()] { settleBackingStore(painted); },
        Qt::QueuedConnection);
}

// GUI thread, once a repaint has been flushed and the events queued
// meanwhile are handled. Qt's X11 backing store lets the X server read a
// flushed area from shared memory, and before that area is painted again it
// waits for the server to be done (a round trip). Unless the next change is
// already there, a paint begun and ended here, with nothing drawn, makes
// that wait now, while the window is idle, instead of when the next change
// arrives. Elsewhere beginning a paint may clear its area, so it is left out.
void VncWidget::settleBackingStore(const QRect &painted)
{
    static const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        if (!x11 || !m_changed.empty())
            return;
    }
    // Qt paints only exposed windows; before its first paint the store has
    // no image yet, and ending a paint then would use none.
    QBackingStore *store = backingStore();
    const QWindow *shown = window()->windowHandle();
    if (!store || !shown || !shown->isExposed() || !store->paintDevice())
        return;
    const QPoint corner = mapTo(window(), painted.topLeft());
    store->beginPaint(QRegion(corner.x(), corner.y(), 1, 1));
    store->endPaint();
}

// GUI thread.
bool VncWidget::published()
{
    QMutexLocker<QMutex> lock(&m_clientMutex);
    return m_client != nullptr;
}

// GUI thread. Only the region asked for is painted.
void VncWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    if (!published() || !paintFrame(painter, event->region())) {
        paintStatus(painter);
        return;
    }
    paintCursor(painter, event->region());
}

// GUI thread. Draws from the widget's own picture, under m_frameMutex so that
// the connection thread cannot copy into it meanwhile; false when there is
// no picture. A window larger than the remote screen shows black around it.
bool VncWidget::paintFrame(QPainter &painter, const QRegion &region)
{
    QMutexLocker<QMutex> lock(&m_frameMutex);
    if (m_frame.isNull())
        return false;
    const QRect frameRect = m_frame.rect();
    for (const QRect &r : region) {
        const QRect inside = r.intersected(frameRect);
        if (!inside.isEmpty())
            painter.drawImage(inside.topLeft(), m_frame, inside);
    }
    lock.unlock();
    for (const QRect &r : region.subtracted(frameRect))
        painter.fillRect(r, Qt::black);
    return true;
}

// With m_cursorMutex held: where the cursor image lies, or an empty
// rectangle when none is drawn. It is drawn only while the local pointer is
// over the widget, where it stands in for that pointer.
QRect VncWidget::cursorRect() const
{
    if (!m_hasCursorShape || m_cursorImage.isNull() || !m_pointerInside)
        return QRect();
    return QRect(m_cursorPos - m_cursorHotspot, m_cursorImage.size());
}

// GUI thread.
void VncWidget::paintCursor(QPainter &painter, const QRegion &region)
{
    QSize frameSize;
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        frameSize = m_frame.size();
    }
    QMutexLocker<QMutex> lock(&m_cursorMutex);
    const bool insideFrame = QRect(QPoint(0, 0), frameSize).contains(m_cursorPos);
    const QRect where = cursorRect();
    if (insideFrame && region.intersects(where)) {
        painter.setClipRegion(region);
        painter.drawImage(where.topLeft(), m_cursorImage);
    }
}

// GUI thread.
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

// Connection thread. The old and the new cursor area are repainted, on the
// GUI thread, and the local pointer is hidden over the widget: the remote
// shape takes its place.
void VncWidget::setCursorShape(const QImage &image, QPoint hotspot)
{
    QRect changed;
    {
        QMutexLocker<QMutex> lock(&m_cursorMutex);
        changed = cursorRect();
        m_cursorImage = image;
        m_cursorHotspot = hotspot;
        m_hasCursorShape = true;
        changed |= cursorRect();
    }
    QMetaObject::invokeMethod(
        this,
        [this, changed] {
            setCursor(Qt::BlankCursor);
            update(changed);
        },
        Qt::QueuedConnection);
}

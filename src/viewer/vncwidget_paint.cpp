#include "viewer/vncwidget.h"

#include "viewer/repaintregion.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QWindow>
#include <QPainter>

#include <cstdlib>
#include <cstring>

// GUI thread (queued from the connection thread).
void VncWidget::resizeToServer(int width, int height)
{
    resize(width, height);
    emit serverSizeChanged(width, height);
}

// Connection thread. Only one resize is queued at a time; it takes the
// latest size when it runs, so that a server that changes its size faster
// than the window can follow never has the window go through every size.
void VncWidget::followServerSize(QSize size)
{
    queueServerSize(size, false);
}

// Connection thread. With `always`, a resize is queued even if one already
// is: it then comes after what the caller has queued before.
void VncWidget::queueServerSize(QSize size, bool always)
{
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        m_latestServerSize = size;
        if (m_serverSizeQueued && !always)
            return;
        m_serverSizeQueued = true;
    }
    QMetaObject::invokeMethod(this, "takeLatestServerSize", Qt::QueuedConnection);
}

// GUI thread (queued from followServerSize).
void VncWidget::takeLatestServerSize()
{
    QSize size;
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        size = m_latestServerSize;
        m_serverSizeQueued = false;
    }
    resizeToServer(size.width(), size.height());
}

// A new picture is black until the server sends it: zeroed memory, which the
// system hands out untouched, so that what the server has not drawn into
// costs no memory. (Its pixels' unused top byte is 0, as in those the
// library decodes.)
static QImage blackPicture(QSize size)
{
    if (size.isEmpty())
        return QImage();
    const int lineBytes = size.width() * 4;
    void *pixels = calloc(size_t(lineBytes) * size_t(size.height()), 1);
    if (!pixels)
        return QImage();
    return QImage(static_cast<uchar *>(pixels), size.width(), size.height(), lineBytes,
                  QImage::Format_RGB32, free, pixels);
}

// Connection thread. A picture of another size is black until the server
// sends the new one; one of the same size (a server may announce its size
// again) stays as it is. The new picture is made when its first rectangle
// arrives (updateFrame); until then the GUI thread paints that size black,
// and the old picture is released outside the lock. A server that changes
// its size again and again thus costs neither time nor memory here. Like a
// change, a new size asks for a repaint unless one is already asked for:
// later changes only join m_changed.
void VncWidget::setFrameSize(QSize size)
{
    QImage old;
    bool firstChange = false;
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        if (size == m_frameSize)
            return;
        old.swap(m_frame);
        m_frameSize = size;
        firstChange = m_changed.empty() && !size.isEmpty();
        m_changed.clear();
        if (!size.isEmpty())
            m_changed.push_back(QRect(QPoint(0, 0), size));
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
        if (m_frameSize != frameSize || area.isEmpty())
            return;
        if (m_frame.isNull())
            m_frame = blackPicture(frameSize);
        if (m_frame.isNull())
            return; // no memory for it: the screen stays black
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
    // Elsewhere beginning a paint may clear its area (see settleBackingStore).
    static const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (x11) {
        QMetaObject::invokeMethod(
            this, [this, painted = *region.begin()] { settleBackingStore(painted); },
            Qt::QueuedConnection);
    }
}

// GUI thread, once a repaint has been flushed and the events queued
// meanwhile are handled. Qt's X11 backing store lets the X server read a
// flushed area from shared memory, and before that area is painted again it
// waits for the server to be done (a round trip). Unless the next change is
// already there, a paint begun and ended here, with nothing drawn, makes
// that wait now, while the window is idle, instead of when the next change
// arrives. X11 only: elsewhere beginning a paint may clear its area.
void VncWidget::settleBackingStore(const QRect &painted)
{
    {
        QMutexLocker<QMutex> lock(&m_frameMutex);
        if (!m_changed.empty())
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
// no picture. A window larger than the remote screen shows black around it,
// and a picture not yet made is black.
bool VncWidget::paintFrame(QPainter &painter, const QRegion &region)
{
    QMutexLocker<QMutex> lock(&m_frameMutex);
    if (m_frameSize.isEmpty())
        return false;
    const QRect frameRect(QPoint(0, 0), m_frameSize);
    for (const QRect &r : region) {
        const QRect inside = r.intersected(frameRect);
        if (inside.isEmpty())
            continue;
        if (m_frame.isNull())
            painter.fillRect(inside, Qt::black);
        else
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
        frameSize = m_frameSize;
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

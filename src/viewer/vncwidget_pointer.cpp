#include "viewer/vncwidget.h"

#include "connection/clientwriter.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QWheelEvent>

// RFB pointer buttons 1 to 5 as mask bits.
static constexpr quint32 LeftBit = 1;
static constexpr quint32 MiddleBit = 2;
static constexpr quint32 RightBit = 4;
static constexpr quint32 WheelUpBit = 8;
static constexpr quint32 WheelDownBit = 16;
// Angle-delta units of one classic wheel notch.
static constexpr int WheelNotch = 120;

static quint32 buttonBit(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return LeftBit;
    case Qt::MiddleButton:
        return MiddleBit;
    case Qt::RightButton:
        return RightBit;
    default:
        return 0;
    }
}

// GUI thread. Widget coordinates are framebuffer coordinates: the frame is
// painted unscaled at the origin. The event is queued for the writer; the
// GUI thread never waits for the network.
void VncWidget::sendPointer(QMouseEvent *event)
{
    QMutexLocker<QMutex> lock(&m_clientMutex);
    if (!m_writer)
        return;
    const QPoint pos = event->position().toPoint();
    m_writer->sendPointer(pos.x(), pos.y(), int(m_buttonMask));
}

void VncWidget::mousePressEvent(QMouseEvent *event)
{
    m_buttonMask |= buttonBit(event->button());
    sendPointer(event);
}

void VncWidget::mouseReleaseEvent(QMouseEvent *event)
{
    m_buttonMask &= ~buttonBit(event->button());
    sendPointer(event);
}

// GUI thread. Only the cursor's old and new areas are repainted.
void VncWidget::movePointer(QPointF position, bool inside)
{
    QRect changed;
    {
        QMutexLocker<QMutex> lock(&m_cursorMutex);
        changed = cursorRect();
        m_cursorPos = position.toPoint();
        m_pointerInside = inside;
        changed |= cursorRect();
    }
    if (!changed.isEmpty())
        update(changed);
}

// A drag goes on outside the widget; the pointer is not over it then.
void VncWidget::mouseMoveEvent(QMouseEvent *event)
{
    movePointer(event->position(), rect().contains(event->position().toPoint()));
    sendPointer(event);
}

void VncWidget::enterEvent(QEnterEvent *event)
{
    movePointer(event->position(), true);
}

void VncWidget::leaveEvent(QEvent *)
{
    QPoint position;
    {
        QMutexLocker<QMutex> lock(&m_cursorMutex);
        position = m_cursorPos;
    }
    movePointer(position, false);
}

// GUI thread. High-resolution wheels and touchpads report fractions of a
// notch, so deltas are summed and one click is sent per whole notch in one
// direction; a change of direction starts afresh.
void VncWidget::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    if (delta == 0)
        return;
    if ((delta > 0) != (m_wheelRemainder > 0))
        m_wheelRemainder = 0;
    m_wheelRemainder += delta;
    const int clicks = m_wheelRemainder / WheelNotch;
    m_wheelRemainder %= WheelNotch;
    if (clicks != 0)
        sendWheelClicks(qAbs(clicks), clicks > 0 ? WheelUpBit : WheelDownBit,
                        event->position().toPoint());
}

// GUI thread. Each click is a press and a release of the wheel button, with
// the buttons held kept down in both.
void VncWidget::sendWheelClicks(int clicks, quint32 wheelBit, QPoint pos)
{
    QMutexLocker<QMutex> lock(&m_clientMutex);
    if (!m_writer)
        return;
    for (int i = 0; i < clicks; ++i) {
        m_writer->sendPointer(pos.x(), pos.y(), int(m_buttonMask | wheelBit));
        m_writer->sendPointer(pos.x(), pos.y(), int(m_buttonMask));
    }
}

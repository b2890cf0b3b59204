#include "viewer/vncwidget.h"

#include "connection/clientwriter.h"

#include <QFocusEvent>
#include <QKeyEvent>

// Identifies the physical key: its scan code where the platform gives one,
// else its key code (kept apart from scan codes by bit 32).
static quint64 physicalKey(const QKeyEvent *event)
{
    if (event->nativeScanCode() != 0)
        return event->nativeScanCode();
    return (quint64(1) << 32) | quint32(event->key());
}

// GUI thread, with m_clientMutex held and a client published. The event is
// queued for the writer; the GUI thread never waits for the network.
void VncWidget::sendKey(quint32 keysym, bool down)
{
    m_writer->sendKey(keysym, down);
}

void VncWidget::keyPressEvent(QKeyEvent *event)
{
    const quint32 keysym = qtKeyToXKeysym(event);
    if (keysym == 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    QMutexLocker<QMutex> lock(&m_clientMutex);
    if (!m_writer)
        return;
    // A held key repeats with the modifiers in force now (the a key repeats as
    // A once Shift is down): what it sent before goes up first, or no release
    // would ever reach it.
    const quint64 key = physicalKey(event);
    const quint32 earlier = m_keysymAtPress.value(key);
    if (earlier != 0 && earlier != keysym) {
        sendKey(earlier, false);
        m_pressedKeys.remove(earlier);
    }
    sendKey(keysym, true);
    m_pressedKeys.insert(keysym);
    m_keysymAtPress.insert(key, keysym);
}

// A modifier may have changed since the press (Shift released before the
// letter), so the release carries the keysym that the press sent.
void VncWidget::keyReleaseEvent(QKeyEvent *event)
{
    const quint32 atPress = m_keysymAtPress.value(physicalKey(event));
    const quint32 keysym = atPress != 0 ? atPress : qtKeyToXKeysym(event);
    if (keysym == 0) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    QMutexLocker<QMutex> lock(&m_clientMutex);
    if (m_writer)
        sendKey(keysym, false);
    m_pressedKeys.remove(keysym);
    m_keysymAtPress.remove(physicalKey(event));
}

// Nothing may stay down on the server once the keyboard is elsewhere.
void VncWidget::focusOutEvent(QFocusEvent *event)
{
    {
        QMutexLocker<QMutex> lock(&m_clientMutex);
        if (m_writer) {
            for (quint32 keysym : std::as_const(m_pressedKeys))
                sendKey(keysym, false);
        }
        m_pressedKeys.clear();
        m_keysymAtPress.clear();
    }
    QWidget::focusOutEvent(event);
}

bool VncWidget::focusNextPrevChild(bool)
{
    return false;
}

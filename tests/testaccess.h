// Read access to VncWidget's internals for the tests (the widget declares
// this class a friend). Reads of state the connection thread writes take the
// same lock the program does.
#pragma once

#include "connection/vncthread.h"
#include "viewer/vncwidget.h"

#include <QTimer>

#include <rfb/rfbclient.h>

// Static accessors that hand a test the widget's private members by pointer. The frame size,
// cursor shape, image, hotspot and position are read under the widget's own mutexes; the other
// members are read without a lock.
class VncWidgetTestAccess
{
public:
    static VncThread *thread(VncWidget *w) { return w->m_thread; }
    static bool hasClient(VncWidget *w)
    {
        // The lock is held only for the null check, so a true result can be out of date as soon as
        // it returns.
        QMutexLocker<QMutex> lock(&w->m_clientMutex);
        return w->m_client != nullptr;
    }
    static QSize clientFrameSize(VncWidget *w)
    {
        QMutexLocker<QMutex> lock(&w->m_clientMutex);
        // Width and height are read under one lock, so both come from the same client record; with
        // no client the result is an empty QSize.
        return w->m_client ? QSize(w->m_client->width, w->m_client->height) : QSize();
    }
    static int reconnectAttempt(VncWidget *w) { return w->m_reconnectAttempt; }
    static bool expectReconnect(VncWidget *w) { return w->m_expectReconnect; }
    static bool expectReconnectTimerActive(VncWidget *w) { return w->m_expectReconnectTimer->isActive(); }
    // Calls the widget's pipe handler directly, which opens the expect-reconnect window at once,
    // without writing anything to the pipe.
    static void openExpectReconnectWindow(VncWidget *w) { w->onExpectReconnectPipe(); }
    static bool closing(VncWidget *w) { return w->m_closing; }
    static quint32 buttonMask(VncWidget *w) { return w->m_buttonMask; }
    // Returns a copy of the set, so later key events do not change what the test holds.
    static QSet<quint32> pressedKeys(VncWidget *w) { return w->m_pressedKeys; }
    static bool hasCursorShape(VncWidget *w)
    {
        QMutexLocker<QMutex> lock(&w->m_cursorMutex);
        return w->m_hasCursorShape;
    }
    // The image is returned by value after the lock is released, so the test gets its own handle
    // to it.
    static QImage cursorImage(VncWidget *w)
    {
        QMutexLocker<QMutex> lock(&w->m_cursorMutex);
        return w->m_cursorImage;
    }
    static QPoint cursorHotspot(VncWidget *w)
    {
        QMutexLocker<QMutex> lock(&w->m_cursorMutex);
        return w->m_cursorHotspot;
    }
    static QPoint cursorPos(VncWidget *w)
    {
        QMutexLocker<QMutex> lock(&w->m_cursorMutex);
        return w->m_cursorPos;
    }
    // Read end of the pipe stored on the class, so it is the same descriptor for every widget.
    static int sigPipeReadEnd() { return VncWidget::s_sigPipe[0]; }
};

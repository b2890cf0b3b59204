#include "viewer/vncwidget.h"

#include "connection/vncthread.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QTimer>

#include <rfb/rfbclient.h>

VncWidget::VncWidget(const QString &host, int port, const QString &password, QWidget *parent)
    : QWidget(parent), m_host(host), m_port(port), m_password(password)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MouseTracking);
    // Dead keys and Compose sequences belong to the remote desktop, which
    // composes them: no local input method may take them first.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setMinimumSize(320, 240);
    setUpReconnectSignal();

    m_expectReconnectTimer = new QTimer(this);
    m_expectReconnectTimer->setSingleShot(true);
    connect(m_expectReconnectTimer, &QTimer::timeout, this, [this] { m_expectReconnect = false; });

    attemptReconnect();
}

VncWidget::~VncWidget()
{
    if (m_thread) {
        m_thread->stop();
        stopThread(m_thread, 3000);
    }
}

// GUI thread.
bool VncWidget::stopConnection(int waitMs)
{
    m_closing = true;
    if (!m_thread)
        return true;
    m_thread->stop();
    return m_thread->wait(QDeadlineTimer(waitMs));
}

// GUI thread. Waits for a thread that has been asked to stop, or has already
// reported its end, then deletes it. The thread uses this widget until its
// last step, so it must be gone before the widget is: once the deadline has
// passed we keep waiting. Its remaining work is bounded by the set-up
// deadline and the watchdog, but for a name lookup that hangs.
void VncWidget::stopThread(VncThread *thread, int waitMs)
{
    if (!thread->wait(QDeadlineTimer(waitMs, Qt::CoarseTimer)))
        thread->wait();
    delete thread;
}

// GUI thread.
void VncWidget::attemptReconnect()
{
    if (m_closing)
        return;
    if (m_thread) {
        stopThread(m_thread, 2000);
        m_thread = nullptr;
    }
    m_thread = new VncThread(this, m_host, m_port, m_password);
    connect(m_thread, &VncThread::frameUpdated, this, &VncWidget::onFrameUpdated,
            Qt::QueuedConnection);
    connect(m_thread, &VncThread::finishedWithReason, this, &VncWidget::onThreadFinished,
            Qt::QueuedConnection);
    m_thread->start();
}

// Connection thread. Publishing a client ends the retry series and closes an
// expect-reconnect window opened before it; both happen on the GUI thread,
// before that connection's end can be reported there (queued calls keep their
// order). A window opened after the client was published, while that call
// was still queued, announces the reconnect still to come and stays open.
void VncWidget::setClient(rfbClient *client, ClientWriter *writer)
{
    int width = 0;
    int height = 0;
    {
        QMutexLocker<QMutex> lock(&m_clientMutex);
        m_client = client;
        m_writer = client ? writer : nullptr;
        if (!client)
            return;
        width = client->width;
        height = client->height;
    }
    const auto publishedAt = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        this,
        [this, publishedAt] {
            m_reconnectAttempt = 0;
            if (m_expectReconnectOpenedAt <= publishedAt) {
                m_expectReconnect = false;
                if (m_expectReconnectTimer)
                    m_expectReconnectTimer->stop();
            }
            update(); // the status line gives way to the picture
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, "resizeToServer", Qt::QueuedConnection, Q_ARG(int, width),
                              Q_ARG(int, height));
}

// GUI thread.
void VncWidget::closeEvent(QCloseEvent *event)
{
    m_closing = true;
    if (m_thread)
        m_thread->stop();
    QWidget::closeEvent(event);
}

// GUI thread.
void VncWidget::clearCursorShape()
{
    QRect drawn;
    {
        QMutexLocker<QMutex> lock(&m_cursorMutex);
        drawn = cursorRect();
        m_hasCursorShape = false;
        m_cursorImage = QImage();
    }
    unsetCursor();
    update(drawn);
}

// GUI thread: a connection attempt has ended with a reason.
void VncWidget::onThreadFinished(const QString &reason)
{
    if (m_closing)
        return;
    m_lastReason = reason;
    clearCursorShape();
    if (m_expectReconnect)
        scheduleReconnect();
    else
        emit disconnected(m_lastReason);
}

// GUI thread.
void VncWidget::scheduleReconnect()
{
    if (m_reconnectAttempt >= MaxReconnectAttempts) {
        emit disconnected(m_lastReason);
        return;
    }
    ++m_reconnectAttempt;
    update();
    QTimer::singleShot(ReconnectDelayMs, this, [this] { attemptReconnect(); });
}

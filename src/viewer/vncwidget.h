// The viewer: shows the remote framebuffer, forwards local input and keeps
// the connection alive across a resize-triggered reconnect.
#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPoint>
#include <QRegion>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <vector>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class ClientWriter;
class QTimer;
class VncThread;

class VncWidget : public QWidget
{
    Q_OBJECT

public:
    VncWidget(const QString &host, int port, const QString &password, QWidget *parent = nullptr);
    ~VncWidget() override;

    // Connection thread only: publishes a connected client and the writer
    // through which input reaches it, or withdraws both (null).
    void setClient(rfbClient *client, ClientWriter *writer = nullptr);
    // Connection thread only: the remote screen is now width x height pixels,
    // black until the server fills it; an empty size means there is no picture.
    void setFrameSize(QSize size);
    // Connection thread only: copies rect of the library's framebuffer
    // (frameSize pixels, 4 bytes each, rows without gaps) into the picture
    // the widget paints, and asks for a repaint of that area.
    void updateFrame(const uchar *frameBuffer, QSize frameSize, const QRect &rect);
    // Connection thread only: stores a new cursor shape. A null image: the
    // server hides its cursor, so none is drawn, and the local pointer stays
    // hidden over the widget as with any shape.
    void setCursorShape(const QImage &image, QPoint hotspot);
    // Connection thread only: the server's screen is now this size; the
    // widget takes it (resizeToServer). Of sizes announced faster than the GUI
    // thread takes them, only the latest is taken.
    void followServerSize(QSize size);

    // GUI thread: ends the connection at once (shuts its socket down) and
    // waits up to waitMs for the connection thread. False when it is still
    // running (stuck where nothing can interrupt it, such as a name lookup);
    // the widget must then not be destroyed while the process goes on.
    bool stopConnection(int waitMs);

    // The X keysym for a key event, 0 when the key has none.
    static quint32 qtKeyToXKeysym(QKeyEvent *event);

    // Most retries in one reconnection series, and the pause before each.
    static constexpr int MaxReconnectAttempts = 8;
    static constexpr int ReconnectDelayMs = 1500;
    static constexpr int ExpectReconnectWindowMs = 20000;

signals:
    void connected();
    void disconnected(const QString &reason);
    void serverSizeChanged(int width, int height);

public slots:
    void resizeToServer(int width, int height);
    void attemptReconnect();

private slots:
    void onFrameUpdated();
    void takeLatestServerSize();
    void onThreadFinished(const QString &reason);
    void onExpectReconnectPipe();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    // Tab and Backtab belong to the remote desktop, not to focus navigation.
    bool focusNextPrevChild(bool next) override;

private:
    void scheduleReconnect();
    void queueServerSize(QSize size, bool always);
    void sendPointer(QMouseEvent *event);
    void sendWheelClicks(int clicks, quint32 wheelBit, QPoint pos);
    void sendKey(quint32 keysym, bool down);
    void clearCursorShape();
    void movePointer(QPointF position, bool inside);
    void setUpReconnectSignal();
    bool paintFrame(QPainter &painter, const QRegion &region);
    void paintCursor(QPainter &painter, const QRegion &region);
    void paintStatus(QPainter &painter);
    void settleBackingStore(const QRect &painted);
    QRect cursorRect() const;
    bool published();
    static void handleSigUsr1(int);
    static void stopThread(VncThread *thread, int waitMs);

    const QString m_host;
    const int m_port;
    const QString m_password;
    VncThread *m_thread = nullptr; // owned; GUI thread only

    // m_clientMutex guards the published connection: m_client and m_writer,
    // set by the connection thread (setClient) and read by the GUI thread to
    // queue input. It is held only for that, never while waiting for the
    // network. The writer outlives its publication.
    rfbClient *m_client = nullptr;
    ClientWriter *m_writer = nullptr;
    QMutex m_clientMutex;

    // m_frameMutex guards the picture the widget paints and what changed in it
    // since the GUI thread last asked for a repaint. The connection thread
    // copies each received rectangle in; the GUI thread paints from it. It is
    // held only for one such copy or one paint. It also guards the latest
    // size announced and whether the GUI thread has yet to take it.
    QMutex m_frameMutex;
    QImage m_frame;
    QSize m_frameSize; // the picture's; m_frame is null until the first rectangle
    std::vector<QRect> m_changed;
    QSize m_latestServerSize;
    bool m_serverSizeQueued = false;

    // GUI thread only. The pressed-key set changes under m_clientMutex with
    // the sends it records.
    quint32 m_buttonMask = 0;
    int m_wheelRemainder = 0; // angle delta short of a whole wheel notch
    QSet<quint32> m_pressedKeys;
    QHash<quint64, quint32> m_keysymAtPress; // physical key -> keysym sent at its press

    // GUI thread only.
    int m_reconnectAttempt = 0;
    bool m_closing = false;
    QString m_lastReason;
    bool m_expectReconnect = false;
    std::chrono::steady_clock::time_point m_expectReconnectOpenedAt;
    QTimer *m_expectReconnectTimer = nullptr;

    // m_cursorMutex guards the cursor state below (written by the connection
    // thread and the GUI thread). No other lock is taken while it is held.
    QMutex m_cursorMutex;
    QImage m_cursorImage;
    QPoint m_cursorHotspot;
    QPoint m_cursorPos;
    bool m_pointerInside = false; // the remote cursor is drawn only then
    bool m_hasCursorShape = false;

    static int s_sigPipe[2];

    friend class VncWidgetTestAccess;
};

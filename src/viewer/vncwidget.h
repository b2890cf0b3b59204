// The viewer: shows the remote framebuffer, forwards local input and keeps
// the connection alive across a resize-triggered reconnect.
#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPoint>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QWidget>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class QTimer;
class VncThread;

class VncWidget : public QWidget
{
    Q_OBJECT

public:
    VncWidget(const QString &host, int port, const QString &password, QWidget *parent = nullptr);
    ~VncWidget() override;

    // Connection thread only: publishes a connected client, or withdraws it (null).
    void setClient(rfbClient *client);
    // Connection thread only, with m_clientMutex held: stores a new cursor shape.
    void setCursorShape(const QImage &image, QPoint hotspot);
    // Guards the published client and its framebuffer (see m_clientMutex).
    QRecursiveMutex &clientMutex() { return m_clientMutex; }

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
    void onThreadFinished(const QString &reason);
    void onExpectReconnectPipe();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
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
    void sendPointer(QMouseEvent *event);
    void sendWheelClicks(int clicks, quint32 wheelBit, QPoint pos);
    void sendKey(quint32 keysym, bool down);
    void clearCursorShape();
    void setUpReconnectSignal();
    void paintFrame(QPainter &painter);
    void paintCursor(QPainter &painter, int fbWidth, int fbHeight);
    void paintStatus(QPainter &painter);
    static void handleSigUsr1(int);
    static void stopThread(VncThread *thread, int waitMs);

    const QString m_host;
    const int m_port;
    const QString m_password;
    VncThread *m_thread = nullptr; // owned; GUI thread only

    // m_clientMutex guards m_client and every use of the client record and its
    // framebuffer, on both threads. The connection thread holds it around each
    // message it handles, so the library's callbacks run under it.
    rfbClient *m_client = nullptr;
    QRecursiveMutex m_clientMutex;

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
    QTimer *m_expectReconnectTimer = nullptr;

    // m_cursorMutex guards the cursor state below (written by the connection
    // thread and the GUI thread). Take it after m_clientMutex, never before.
    QMutex m_cursorMutex;
    QImage m_cursorImage;
    QPoint m_cursorHotspot;
    QPoint m_cursorPos;
    bool m_hasCursorShape = false;

    static int s_sigPipe[2];

    friend class VncWidgetTestAccess;
};

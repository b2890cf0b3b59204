// A scripted RFB server, for peers that libvncserver cannot play: broken and
// hostile servers, and exact byte layouts (two updates in one TLS record).
// It listens on a free loopback port and plays the same script, step by
// step, to each viewer that connects (one at a time), on a thread of its
// own: what it sends (at once or dripped), what it waits to read, where it
// stops reading, stalls or streams without end, where it turns to TLS.
// Everything the viewer sends is read and dropped unless the script stops
// reading, and what it sends once its set-up is over is kept for the test to
// look at. A script that runs out closes the server's side (after everything
// sent has been delivered) and waits for the viewer to go. The bytes come
// from rfbwire.h. Every method may be called from any thread.
#pragma once

#include "loopback.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

struct ScriptStep
{
    enum class Kind {
        Send,        // the bytes, pausing after each byte when `pause` is set
        Expect,      // waits until the viewer has sent `count` more bytes
        Reached,     // marks the part the test waits for: reached() turns true
        StopReading, // nothing the viewer sends is read from here on
        Repeat,      // sends the bytes, pauses, again and again while the viewer stays
        FloodWhileRead, // sends the bytes again and again until the viewer stops reading them
        Stall,       // sends nothing more while the viewer stays
        MessagesFollow, // the viewer's set-up is over: what it sends from here on is kept
        AwaitMessages, // waits until the viewer has sent `count` messages of the types in `bytes`
        StartTls,    // the server's side of a TLS handshake with anonymous credentials
        StopListening, // no more viewers are taken: the port is free for another server
    };
    Kind kind;
    QByteArray bytes{};
    int count = 0;
    std::chrono::milliseconds pause{0};
};
using Script = QList<ScriptStep>;

namespace step {
ScriptStep send(const QByteArray &bytes);
ScriptStep drip(const QByteArray &bytes, std::chrono::milliseconds perByte);
ScriptStep expect(int bytes);
ScriptStep reached();
ScriptStep stopReading();
ScriptStep repeat(const QByteArray &bytes, std::chrono::milliseconds pause = {});
// The next step follows once a sending has stayed unread at the viewer's end
// for a second.
ScriptStep floodWhileRead(const QByteArray &bytes);
ScriptStep stall();
// Right after the viewer's ClientInit, before the ServerInit that lets it go on.
ScriptStep messagesFollow();
// Counts the messages since messagesFollow().
ScriptStep awaitInput(int events);
ScriptStep awaitUpdateRequests(int requests);
// From here on every byte goes through TLS (VeNCrypt's TLSNone and the like).
ScriptStep startTls();
ScriptStep stopListening();
} // namespace step

// RFB 3.8 without authentication, up to the viewer's ClientInit.
Script openingUpToServerInit();
// The opening above and a ServerInit of width x height.
Script opening(int width = 64, int height = 64);
// RFB 3.8 offering one security type, up to the viewer's choice.
Script offering(quint8 securityType);
// VeNCrypt 0.2 offering TLSNone (anonymous TLS, no password), up to the
// viewer's choice and the server's acknowledgement: the viewer's TLS
// handshake comes next.
Script veNCryptTlsNoneUpToTls();

class ScriptedServer
{
public:
    explicit ScriptedServer(const Script &script);
    ~ScriptedServer(); // drops the viewer, stops the thread

    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    enum class Buffers {
        Normal,
        // A small receive buffer and small TCP segments: once the script
        // stops reading, the viewer's sends soon block (the kernel sizes a
        // connection's send buffer by its segment size).
        Small,
    };

    // Listens on a free loopback port. False on failure.
    bool start(Buffers buffers = Buffers::Normal);
    int port() const;

    // True once a conversation has played a Reached step.
    bool reached() const;
    // Viewers that have connected so far.
    int connections() const;
    // What the latest viewer sent after its set-up (see step::messagesFollow).
    QByteArray viewerMessages() const;

private:
    void run();

    const Script m_script;
    loopback::Listener m_listener; // the server's thread's once it runs
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reached{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_messagesMutex; // guards m_viewerMessages
    QByteArray m_viewerMessages;
    std::thread m_thread;
};

// A scripted RFB server that plays a broken or hostile peer. It listens on a
// free loopback port and plays the same script, step by step, to each viewer
// that connects (one at a time), on a thread of its own: what it sends (at
// once or dripped), what it waits to read, where it stops reading, stalls or
// streams without end. Everything the viewer sends is read and dropped unless
// the script stops reading, and what it sends once its set-up is over is
// kept for the test to look at. A script that runs out closes the server's
// side (after everything sent has been delivered) and waits for the viewer to
// go. Every method may be called from any thread.
#pragma once

#include "loopbackproxy.h"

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
        Reached,     // marks the hostile part: reached() turns true
        StopReading, // nothing the viewer sends is read from here on
        Repeat,      // sends the bytes, pauses, again and again while the viewer stays
        FloodWhileRead, // sends the bytes again and again until the viewer stops reading them
        Stall,       // sends nothing more while the viewer stays
        MessagesFollow, // the viewer's set-up is over: what it sends from here on is kept
        AwaitMessages, // waits until the viewer has sent `count` messages of the types in `bytes`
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
} // namespace step

class HostileServer
{
public:
    explicit HostileServer(const Script &script);
    ~HostileServer(); // drops the viewer, stops the thread

    HostileServer(const HostileServer &) = delete;
    HostileServer &operator=(const HostileServer &) = delete;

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
    loopbackproxy::Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reached{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_messagesMutex; // guards m_viewerMessages
    QByteArray m_viewerMessages;
    std::thread m_thread;
};

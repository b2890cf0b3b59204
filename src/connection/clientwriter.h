// Sends the viewer's messages to the server in the order they were given, so
// that nobody who sends ever waits for the network: input from the GUI thread
// goes out while the connection thread is still receiving a large update.
//
// A message goes out at once, from the thread that gives it, when nothing is
// queued or being written and the socket has room for it: a write that
// cannot block, so input reaches the server without a trip through another
// thread. Otherwise it is queued for the writer's own thread, which may wait
// for the socket (watched by the stall watchdog). Over TLS or SASL every
// message takes the writer's thread: the library frames and writes those
// records itself and may wait for the socket in the middle of one.
//
// After set-up the writer is the only one writing to the server. The library
// writes nothing else but its own update requests, at the end of an update
// and after a size change, and the table the viewer keeps in the client has
// those switched off (see libvnc/workarounds.h, W3); the writer sends them
// instead. That table also keeps pointer and key events on, whatever a
// server sends. Reading and writing then share no state in the client record
// but fields that never change after set-up (the socket, and the TLS
// session, whose records the library guards with its own lock), and the
// table's byte with the pointer and key bits, which every thread that sends
// reads and only an unasked SupportedMessages rectangle changes, right before
// it ends the connection.
#pragma once

#include <QByteArray>
#include <QRect>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

class ConnectionWatchdog;

class ClientWriter
{
public:
    // The client must stay alive until the writer is destroyed. The watchdog,
    // if any, is told about every send, so that one the server never takes
    // ends the connection.
    ClientWriter(rfbClient *client, ConnectionWatchdog *watchdog);
    ~ClientWriter(); // joins; the socket must be able to fail (shut down) by then

    ClientWriter(const ClientWriter &) = delete;
    ClientWriter &operator=(const ClientWriter &) = delete;

    // Any thread; never blocks on the network. Messages given by one thread
    // reach the server in that order, and all of them in the order in which
    // the calls were made.
    void sendPointer(int x, int y, int buttonMask);
    void sendKey(uint32_t keysym, bool down);
    void requestUpdate(const QRect &area, bool incremental);
    // Asks the server to send the area's changes as they happen (enable) or
    // only when asked again. Only for a server that has offered it.
    void enableContinuousUpdates(bool enable, const QRect &area);
    // Answers a server's fence request: its payload (at most 64 bytes) and
    // the flags the viewer honours.
    void answerFence(uint32_t flags, const QByteArray &payload);

    // The update request the library would send, written at once. Only for
    // the connection thread before the writer runs; afterwards, requestUpdate.
    static bool writeUpdateRequest(rfbClient *client, const QRect &area, bool incremental);

private:
    struct Message {
        enum Kind { Pointer, Key, UpdateRequest, ContinuousUpdates, FenceAnswer } kind;
        int x, y, w, h;  // pointer: x, y; update requests: the area
        uint32_t value;  // button mask, keysym, incremental, enable, or fence flags
        bool down;
        QByteArray payload{}; // fence answer
    };

    void send(const Message &message);
    bool canWriteNow() const;
    void run();
    bool write(const Message &message);
    bool writeContinuousUpdates(const Message &message);
    bool writeFenceAnswer(const Message &message);

    rfbClient *const m_client;
    ConnectionWatchdog *const m_watchdog;
    const bool m_plainSocket; // no TLS or SASL layer: messages may go out at once
    // Guards the members below. The server is written to either with it held
    // (at once) or by the writer's thread while m_writing is set, never both.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Message> m_queue;
    bool m_writing = false; // the writer's thread is writing what it took from m_queue
    bool m_broken = false;  // a write has failed: the rest is dropped
    bool m_stop = false;
    std::thread m_thread;
};

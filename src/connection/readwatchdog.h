// Ends a connection whose server has stalled. The library's own read timeout
// counts empty reads rather than idle time and so cuts slow but healthy
// transfers; this watchdog instead asks the kernel how long the socket has
// really received nothing, and shuts the socket down once the server has been
// silent for the limit while the connection waits on it, which makes the
// library's blocked read or write fail at once.
//
// The connection waits on the server in two ways, both while holding the
// widget's m_clientMutex, which the GUI thread then waits for:
// - a message is being handled and the library waits for the rest of it;
// - a send (an input event from the GUI thread, an update request from the
//   connection thread) cannot go out because the server has stopped reading
//   and the socket's send buffer is full.
// Only TCP sockets can be watched (canWatch).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

class ReadWatchdog
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching at once. The socket must stay open until the watchdog
    // has been destroyed.
    ReadWatchdog(int socket, std::chrono::milliseconds idleLimit);
    ~ReadWatchdog(); // stops and joins; the socket is left open

    ReadWatchdog(const ReadWatchdog &) = delete;
    ReadWatchdog &operator=(const ReadWatchdog &) = delete;

    // Connection thread, with m_clientMutex held: brackets the handling of one
    // server message. Taking the lock first keeps a wait for the GUI thread
    // from counting as a stall.
    void beginMessage();
    void endMessage();

    // Whether the kernel reports receive times for this socket (TCP only).
    static bool canWatch(int socket);

private:
    void watch();
    bool stalled(Clock::time_point now);
    bool messageStalled(Clock::time_point now) const;
    bool sendStalled(Clock::time_point now);
    bool silentForLimit() const;

    const int m_socket;
    const std::chrono::milliseconds m_idleLimit;
    std::mutex m_mutex; // guards the three members below
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_inMessage = false;
    Clock::time_point m_messageStart;
    std::optional<Clock::time_point> m_unwritableSince; // watching thread only
    std::thread m_thread;
};

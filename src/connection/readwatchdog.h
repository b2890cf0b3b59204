// Ends a server message that has stalled. The library's own read timeout
// counts empty reads rather than idle time and so cuts slow but healthy
// transfers; this watchdog instead looks at how long the socket has really
// received nothing, and shuts the socket down once a message has waited
// longer than the limit, which makes the library's blocked read fail at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ReadWatchdog
{
public:
    ReadWatchdog(int socket, std::chrono::milliseconds idleLimit);
    ~ReadWatchdog(); // stops and joins; the socket is left open

    ReadWatchdog(const ReadWatchdog &) = delete;
    ReadWatchdog &operator=(const ReadWatchdog &) = delete;

    // Brackets the handling of one server message (connection thread).
    void beginMessage();
    void endMessage();

    // Milliseconds since the socket last received data, or -1 when unknown.
    static long millisecondsSinceLastReceive(int socket);

private:
    void watch();
    bool messageStalled() const;

    const int m_socket;
    const std::chrono::milliseconds m_idleLimit;
    std::mutex m_mutex; // guards the three members below
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_inMessage = false;
    std::chrono::steady_clock::time_point m_messageStart;
    std::thread m_thread;
};

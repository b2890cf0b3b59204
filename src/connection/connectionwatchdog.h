// Ends a connection that has stopped making progress, and any connection at
// once when asked to, by shutting its socket down: the library's blocked read
// or write then fails at once, whichever thread is in it.
//
// A connection stops making progress when
// - its set-up (protocol version, security, authentication, ServerInit) has
//   not finished by the set-up deadline;
// - a server message has lasted the stall limit while nothing was left to
//   read and nothing arrived for that long (TCP only: the kernel says when
//   data last came in; elsewhere the library's own read timeout stays on);
// - a send has waited the stall limit for room in the socket: the server has
//   stopped reading, whatever it still sends.
//
// The watchdog keeps its own duplicate of the socket, so a shutdown can never
// reach a descriptor that the library has closed and the system reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

class ConnectionWatchdog
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching at once.
    ConnectionWatchdog(int socket, std::chrono::milliseconds stallLimit,
                       Clock::time_point setupDeadline);
    ~ConnectionWatchdog(); // stops, joins and closes its duplicate

    ConnectionWatchdog(const ConnectionWatchdog &) = delete;
    ConnectionWatchdog &operator=(const ConnectionWatchdog &) = delete;

    // Connection thread: set-up is over; from now on messages are judged.
    void endSetup();
    // Whether stalled messages can be told apart from slow ones here (TCP).
    bool judgesMessages() const { return m_judgesMessages; }
    // Connection thread: brackets the handling of one server message.
    void beginMessage();
    void endMessage();
    // Writer thread: brackets one send.
    void beginSend();
    void endSend();
    // Any thread: shuts the socket down now.
    void shutDownNow();

private:
    void watch();
    bool stalled(Clock::time_point now) const;
    bool messageStalled(Clock::time_point now) const;

    const int m_socket;
    const std::chrono::milliseconds m_stallLimit;
    const Clock::time_point m_setupDeadline;
    const bool m_judgesMessages;
    mutable std::mutex m_mutex; // guards the members below
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_inSetup = true;
    std::optional<Clock::time_point> m_messageStart;
    std::optional<Clock::time_point> m_sendStart;
    std::thread m_thread;
};

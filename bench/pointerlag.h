// How long pointer moves take to reach the test server. Each move goes to a
// position of its own that carries its number, so that a viewer that merges
// moves is judged fairly: a move counts as arrived when the server has its
// position or that of a later move. A thread of its own watches the server
// and notes when each position arrived.
#pragma once

#include "testserver.h"

#include <QPoint>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class PointerLag
{
public:
    using Clock = std::chrono::steady_clock;

    // Moves go to origin + (n % Columns, n / Columns). The server's events
    // are cleared.
    PointerLag(TestServer &server, QPoint origin) : m_server(server), m_origin(origin)
    {
        m_server.clearEvents();
        m_watcher = std::thread([this] { watch(); });
    }

    ~PointerLag()
    {
        m_stop = true;
        m_watcher.join();
    }

    PointerLag(const PointerLag &) = delete;
    PointerLag &operator=(const PointerLag &) = delete;

    static constexpr int Columns = 200;

    QPoint positionOf(int move) const { return m_origin + QPoint(move % Columns, move / Columns); }

    // Call right before move number sent() goes out; returns its position.
    QPoint nextMove()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sentAt.push_back(Clock::now());
        return positionOf(int(m_sentAt.size()) - 1);
    }

    int sent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_sentAt.size());
    }

    // True once the server has the last move's position (or gives up after
    // timeoutMs).
    bool waitForLastMove(int timeoutMs) const
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_arrivals.empty() && m_arrivals.back().move + 1 >= int(m_sentAt.size()))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Milliseconds from each move to the arrival of its position or a later
    // one, for the moves that arrived.
    std::vector<double> lagsMs() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<double> lags;
        size_t arrival = 0;
        for (int move = 0; move < int(m_sentAt.size()); ++move) {
            while (arrival < m_arrivals.size() && m_arrivals[arrival].move < move)
                ++arrival;
            if (arrival == m_arrivals.size())
                break;
            const auto lag = m_arrivals[arrival].at - m_sentAt[size_t(move)];
            lags.push_back(std::chrono::duration<double, std::milli>(lag).count());
        }
        return lags;
    }

    // How many moves' own positions reached the server.
    int positionsArrived() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_positionsSeen.size());
    }

private:
    struct Arrival {
        int move; // the latest move the server has seen so far
        Clock::time_point at;
    };

    int moveAt(const TestServer::PointerEvent &event) const
    {
        const QPoint offset = QPoint(event.x, event.y) - m_origin;
        if (offset.x() < 0 || offset.x() >= Columns || offset.y() < 0)
            return -1;
        return offset.y() * Columns + offset.x();
    }

    // Watcher thread.
    void watch()
    {
        size_t seen = 0;
        while (!m_stop) {
            if (!m_server.waitForPointerEvents(seen + 1, 20))
                continue;
            const Clock::time_point now = Clock::now();
            const std::vector<TestServer::PointerEvent> events = m_server.pointerEvents();
            std::lock_guard<std::mutex> lock(m_mutex);
            for (; seen < events.size(); ++seen)
                noteArrival(moveAt(events[seen]), now);
        }
    }

    // With m_mutex held.
    void noteArrival(int move, Clock::time_point now)
    {
        if (move < 0 || move >= int(m_sentAt.size()))
            return;
        m_positionsSeen.insert(move);
        if (m_arrivals.empty() || move > m_arrivals.back().move)
            m_arrivals.push_back({move, now});
    }

    TestServer &m_server;
    const QPoint m_origin;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex; // guards the three members below
    std::vector<Clock::time_point> m_sentAt;
    std::vector<Arrival> m_arrivals; // moves in rising order
    std::set<int> m_positionsSeen;
    std::thread m_watcher;
};

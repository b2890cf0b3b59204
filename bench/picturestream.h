// Keeps a full-screen update streaming: a thread of its own gives the test
// server a new noise picture (about 1 MB in any lossless encoding at
// 1920x1080) every interval, so that over a slow link the viewer is always in
// the middle of receiving one. The pictures are made beforehand, off the
// thread being measured.
#pragma once

#include "noisepicture.h"
#include "testserver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class PictureStream
{
public:
    PictureStream(TestServer &server, int intervalMs, int pictures = 3)
        : m_server(server), m_interval(intervalMs)
    {
        for (int i = 0; i < pictures; ++i)
            m_pictures.push_back(noisePicture(server.size(), quint32(1000 + i)));
    }

    ~PictureStream() { stop(); }

    PictureStream(const PictureStream &) = delete;
    PictureStream &operator=(const PictureStream &) = delete;

    // The first picture goes to the server at once.
    void start()
    {
        stop();
        m_stopping = false;
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (size_t next = 0; !m_stopping; ++next) {
            m_server.setImage(m_pictures[(m_round + next) % m_pictures.size()]);
            m_wake.wait_for(lock, m_interval, [this] { return m_stopping; });
        }
        ++m_round; // the next start() begins with another picture
    }

    TestServer &m_server;
    const std::chrono::milliseconds m_interval;
    std::vector<QImage> m_pictures;
    std::mutex m_mutex; // guards m_stopping and m_round
    std::condition_variable m_wake;
    bool m_stopping = false;
    size_t m_round = 0;
    std::thread m_thread;
};

// One viewer's connection to a ScriptedServer, played on the server's thread.
// Every wait also reads and drops what the viewer sends (until a StopReading
// step), and every step ends early when the viewer goes or the server stops.
#pragma once

#include "scriptedserver.h"

#include <memory>

class ServerTls;

struct ConversationContext
{
    const std::atomic<bool> &stop;
    std::atomic<bool> &reached;
    loopback::Listener &listener;
    std::mutex &messagesMutex;
    QByteArray &messages; // what the viewer sends after its set-up, under messagesMutex
};

class Conversation
{
public:
    Conversation(int socket, const ConversationContext &context);
    ~Conversation();
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;

    void play(const Script &script);

private:
    bool playStep(const ScriptStep &s);
    int messagesSent(const QByteArray &types) const;
    bool over() const { return m_gone || m_context.stop; }

    bool send(const QByteArray &bytes, std::chrono::milliseconds pauseAfterEachByte);
    bool sendAll(const char *data, size_t size);
    bool expect(int count);
    bool pause(std::chrono::milliseconds duration);
    bool viewerReadsWithin(std::chrono::milliseconds limit);
    void stayWhileViewerStays();
    bool startTls();
    short waitFor(short events, int timeoutMs);
    void readAvailable();
    // Like send() and recv() without waiting: > 0 bytes moved, 0 none now,
    // < 0 the connection is over.
    ssize_t sendSome(const char *data, size_t size);
    ssize_t receiveSome(char *buffer, size_t size);
    void keep(const char *bytes, ssize_t size);

    const int m_socket;
    const ConversationContext m_context;
    std::unique_ptr<ServerTls> m_tls; // once a StartTls step has played
    bool m_keeping = false;
    bool m_reading = true;
    bool m_gone = false;
    qint64 m_unread = 0; // bytes the viewer sent that no Expect step has taken yet
};

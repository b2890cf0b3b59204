/*
 * Builds script steps and the standard RFB openings, and runs the thread that plays one script to
 * each viewer in turn. Each helper in step fills the matching ScriptStep fields, and the openings
 * join steps with operator<< so that tests can extend them. start() listens first and then starts
 * the thread running run(), which accepts a viewer, plays the whole script through a fresh
 * Conversation and closes the socket. The destructor sets m_stop, which both the listener's wait
 * and every Conversation wait check, and then joins the thread.
 */
#include "scriptedserver.h"

#include "rfbwire.h"
#include "scriptconversation.h"

using std::chrono::milliseconds;

namespace step {

ScriptStep send(const QByteArray &bytes)
{
    return {ScriptStep::Kind::Send, bytes};
}

ScriptStep drip(const QByteArray &bytes, milliseconds perByte)
{
    // A Send with a nonzero pause goes out one byte at a time, pausing after each byte.
    return {ScriptStep::Kind::Send, bytes, 0, perByte};
}

ScriptStep expect(int bytes)
{
    return {ScriptStep::Kind::Expect, {}, bytes};
}

ScriptStep reached()
{
    return {ScriptStep::Kind::Reached};
}

ScriptStep stopReading()
{
    return {ScriptStep::Kind::StopReading};
}

// With the default zero pause, the bytes are sent back to back with no wait between rounds.
ScriptStep repeat(const QByteArray &bytes, milliseconds pause)
{
    return {ScriptStep::Kind::Repeat, bytes, 0, pause};
}

ScriptStep floodWhileRead(const QByteArray &bytes)
{
    return {ScriptStep::Kind::FloodWhileRead, bytes};
}

ScriptStep stall()
{
    return {ScriptStep::Kind::Stall};
}

ScriptStep messagesFollow()
{
    return {ScriptStep::Kind::MessagesFollow};
}

ScriptStep awaitInput(int events)
{
    // Pointer and key events count together: AwaitMessages matches each kept message's type byte
    // against every byte in `types`.
    const QByteArray types{char(ClientMessage::Pointer), char(ClientMessage::Key)};
    return {ScriptStep::Kind::AwaitMessages, types, events};
}

ScriptStep awaitUpdateRequests(int requests)
{
    return {ScriptStep::Kind::AwaitMessages, QByteArray(1, char(ClientMessage::UpdateRequest)),
            requests};
}

ScriptStep startTls()
{
    return {ScriptStep::Kind::StartTls};
}

ScriptStep stopListening()
{
    return {ScriptStep::Kind::StopListening};
}

} // namespace step

Script openingUpToServerInit()
{
    using namespace wire;
    // The three expects take the viewer's 12-byte version, its one-byte security choice and its
    // one-byte ClientInit.
    return {step::send(version(3, 8)),
            step::expect(12),
            step::send(securityTypes({security::None})),
            step::expect(1),
            step::send(securityResult(0)),
            step::expect(1)};
}

Script opening(int width, int height)
{
    // messagesFollow comes before ServerInit, so keeping starts right after ClientInit and the
    // viewer's first messages are not missed.
    return openingUpToServerInit() << step::messagesFollow()
                                   << step::send(wire::serverInit(width, height));
}

Script offering(quint8 securityType)
{
    using namespace wire;
    return {step::send(version(3, 8)), step::expect(12),
            step::send(securityTypes({securityType})), step::expect(1)};
}

Script veNCryptTlsNoneUpToTls()
{
    using namespace wire;
    // The server sends VeNCrypt version 0.2 and reads the viewer's two-byte version. It then sends
    // a zero byte accepting it and a list of one subtype, reads the four-byte choice and
    // acknowledges it with 1.
    return offering(security::VeNCrypt)
        << step::send(u8(0) + u8(2)) << step::expect(2)
        << step::send(u8(0) + u8(1) + u32(security::VeNCryptTlsNone)) << step::expect(4)
        << step::send(u8(1));
}

ScriptedServer::ScriptedServer(const Script &script) : m_script(script)
{
}

ScriptedServer::~ScriptedServer()
{
    // The flag is set before the join, so a conversation that is waiting notices it within one
    // poll interval and the thread can end.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool ScriptedServer::start(Buffers buffers)
{
    const bool small = buffers == Buffers::Small;
    // The smallest segment Linux accepts.
    if (!m_listener.listenOnFreePort(small ? 4096 : 0, small ? 88 : 0))
        return false;
    // The thread exists only after listening succeeded, so after a failed start the destructor's
    // joinable() check skips the join.
    m_thread = std::thread([this] { run(); });
    return true;
}

int ScriptedServer::port() const
{
    return m_listener.port();
}

bool ScriptedServer::reached() const
{
    return m_reached;
}

int ScriptedServer::connections() const
{
    return m_connections;
}

QByteArray ScriptedServer::viewerMessages() const
{
    std::lock_guard<std::mutex> lock(m_messagesMutex);
    return m_viewerMessages;
}

// Server thread: one viewer at a time, each given the whole script.
void ScriptedServer::run()
{
    // The context holds references to this server's members; they stay valid because the
    // destructor joins the thread before they go.
    const ConversationContext context{m_stop, m_reached, m_listener, m_messagesMutex,
                                      m_viewerMessages};
    while (m_listener.waitForViewer(m_stop)) {
        const int socket = m_listener.accept();
        if (socket < 0)
            continue;
        ++m_connections;
        // Dripped bytes leave one by one, not gathered by Nagle's algorithm.
        const int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        {
            std::lock_guard<std::mutex> lock(m_messagesMutex);
            // Cleared for each new viewer, so viewerMessages() reports only the latest one.
            m_viewerMessages.clear();
        }
        // The temporary Conversation, and any TLS session in it, is destroyed before close(), so
        // the session never outlives its socket.
        Conversation(socket, context).play(m_script);
        close(socket);
    }
}

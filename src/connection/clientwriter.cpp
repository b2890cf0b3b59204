#include "connection/clientwriter.h"

#include "connection/connectionwatchdog.h"
#include "connection/flowprotocol.h"
#include "connection/supportedmessages.h"

#include <QtEndian>

#include <poll.h>

#include <rfb/rfbclient.h>

ClientWriter::ClientWriter(rfbClient *client, ConnectionWatchdog *watchdog)
    : m_client(client),
      m_watchdog(watchdog),
      m_plainSocket(!client->tlsSession && !client->saslconn),
      m_thread([this] { run(); })
{
}

ClientWriter::~ClientWriter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void ClientWriter::sendPointer(int x, int y, int buttonMask)
{
    send({Message::Pointer, x, y, 0, 0, uint32_t(buttonMask), false});
}

void ClientWriter::sendKey(uint32_t keysym, bool down)
{
    send({Message::Key, 0, 0, 0, 0, keysym, down});
}

void ClientWriter::requestUpdate(const QRect &area, bool incremental)
{
    send({Message::UpdateRequest, area.x(), area.y(), area.width(), area.height(),
          incremental, false});
}

void ClientWriter::enableContinuousUpdates(bool enable, const QRect &area)
{
    send({Message::ContinuousUpdates, area.x(), area.y(), area.width(), area.height(), enable,
          false});
}

void ClientWriter::answerFence(uint32_t flags, const QByteArray &payload)
{
    send({Message::FenceAnswer, 0, 0, 0, 0, flags, false,
          payload.left(flowprotocol::MaxFencePayload)});
}

// Any thread. Written at once when that cannot wait for the network, else
// queued behind what is queued or being written, so that the order holds.
void ClientWriter::send(const Message &message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_broken)
            return;
        if (m_queue.empty() && !m_writing && canWriteNow()) {
            m_broken = !write(message);
            return;
        }
        m_queue.push_back(message);
    }
    m_wake.notify_all();
}

// With m_mutex held and nothing else being written. A plain socket that
// reports room (POLLOUT) takes a whole small message without blocking: no
// one else writes to it meanwhile, so the room can only grow.
bool ClientWriter::canWriteNow() const
{
    if (!m_plainSocket)
        return false;
    pollfd socket{m_client->sock, POLLOUT, 0};
    return poll(&socket, 1, 0) == 1 && (socket.revents & POLLOUT) && !(socket.revents & POLLERR);
}

// Every thread that sends reads the same byte (the library's own check for
// pointer and key events); it is left alone when the bit is already clear, as
// it is in normal operation.
void ClientWriter::suppressLibraryUpdateRequests(rfbClient *client)
{
    setLibrarySends(client, rfbFramebufferUpdateRequest, false);
}

// Writer thread. Messages go out in the order they were queued. Once a write
// has failed the connection is broken; what remains is dropped, and the
// connection thread notices the end on its side.
void ClientWriter::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        std::deque<Message> batch;
        batch.swap(m_queue);
        m_writing = true;
        lock.unlock();
        bool broken = false;
        for (const Message &message : batch)
            broken = broken || !write(message);
        lock.lock();
        m_writing = false;
        m_broken = m_broken || broken;
        if (m_broken)
            m_queue.clear();
    }
}

// Writer thread while m_writing is set, or any thread with m_mutex held.
bool ClientWriter::write(const Message &message)
{
    if (m_watchdog)
        m_watchdog->beginSend();
    bool written = false;
    switch (message.kind) {
    case Message::Pointer:
        written = SendPointerEvent(m_client, message.x, message.y, int(message.value));
        break;
    case Message::Key:
        written = SendKeyEvent(m_client, message.value, message.down ? TRUE : FALSE);
        break;
    case Message::UpdateRequest:
        written = writeUpdateRequest(m_client, QRect(message.x, message.y, message.w, message.h),
                                     message.value != 0);
        break;
    case Message::ContinuousUpdates:
        written = writeContinuousUpdates(message);
        break;
    case Message::FenceAnswer:
        written = writeFenceAnswer(message);
        break;
    }
    if (m_watchdog)
        m_watchdog->endSend();
    return written;
}

// The library's own request function is the one switched off, so the
// viewer builds the message itself.
bool ClientWriter::writeUpdateRequest(rfbClient *client, const QRect &area, bool incremental)
{
    rfbFramebufferUpdateRequestMsg request{};
    request.type = rfbFramebufferUpdateRequest;
    request.incremental = incremental ? 1 : 0;
    request.x = qToBigEndian(uint16_t(area.x()));
    request.y = qToBigEndian(uint16_t(area.y()));
    request.w = qToBigEndian(uint16_t(area.width()));
    request.h = qToBigEndian(uint16_t(area.height()));
    return WriteToRFBServer(client, reinterpret_cast<char *>(&request),
                            sz_rfbFramebufferUpdateRequestMsg);
}

// Writer thread. The library has no function for either message.
bool ClientWriter::writeContinuousUpdates(const Message &message)
{
    char bytes[10] = {char(flowprotocol::EnableContinuousUpdates), char(message.value != 0)};
    qToBigEndian(uint16_t(message.x), bytes + 2);
    qToBigEndian(uint16_t(message.y), bytes + 4);
    qToBigEndian(uint16_t(message.w), bytes + 6);
    qToBigEndian(uint16_t(message.h), bytes + 8);
    return WriteToRFBServer(m_client, bytes, sizeof(bytes));
}

bool ClientWriter::writeFenceAnswer(const Message &message)
{
    QByteArray bytes(1 + flowprotocol::FenceHeaderBytes, '\0');
    bytes[0] = char(flowprotocol::Fence);
    qToBigEndian(message.value, bytes.data() + 4);
    bytes[8] = char(message.payload.size());
    bytes += message.payload;
    return WriteToRFBServer(m_client, bytes.constData(), unsigned(bytes.size()));
}

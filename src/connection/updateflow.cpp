#include "connection/updateflow.h"

#include "connection/clientwriter.h"
#include "connection/flowprotocol.h"
#include "connection/libvnc/workarounds.h"

#include <QRect>
#include <QtEndian>

#include <rfb/rfbclient.h>

using namespace flowprotocol;

// Its address is the key under which each client stores its UpdateFlow.
static int s_flowTag;

// A client without a flow keeps the library's own handling.
static bool handleUnknownMessage(rfbClient *client, uint8_t type)
{
    UpdateFlow *flow = UpdateFlow::of(client);
    return flow && flow->handleMessage(type);
}

void UpdateFlow::install()
{
    libvnc::registerMessageHandler(handleUnknownMessage);
}

UpdateFlow::UpdateFlow(rfbClient *client, ClientWriter *writer)
    : m_client(client), m_writer(writer)
{
    rfbClientSetClientData(client, &s_flowTag, this);
}

UpdateFlow::~UpdateFlow()
{
    rfbClientSetClientData(m_client, &s_flowTag, nullptr);
}

UpdateFlow *UpdateFlow::of(rfbClient *client)
{
    return static_cast<UpdateFlow *>(rfbClientGetClientData(client, &s_flowTag));
}

// The library has no hook at the start of an update; its type byte is the
// first thing the library reads of it.
bool UpdateFlow::beforeMessage()
{
    uint8_t type = 0;
    if (!libvnc::peekMessageType(m_client, &type))
        return false;
    if (type == rfbFramebufferUpdate && !m_continuous) {
        if (startsWithSmallPicture())
            m_requestDue = true;
        else
            requestUpdate(true);
    }
    return true;
}

// Only a rectangle whose header has arrived already: one still on its way
// may take long, and the request must not wait for it. Only the pixel
// encodings the viewer announces count (the library hands their rectangles
// to GotFrameBufferUpdate); an update that begins with anything else (a
// cursor shape, a size, the server's lists) is asked for at once, as is one
// that begins with a large picture.
bool UpdateFlow::startsWithSmallPicture() const
{
    libvnc::UpdateRectangle first{};
    if (!libvnc::bufferedFirstRectangle(m_client, &first))
        return false;
    return libvnc::isAnnouncedPixelEncoding(first.encoding)
           && qint64(first.size.width()) * first.size.height() <= SmallPictureArea;
}

void UpdateFlow::sendDueRequest()
{
    if (!m_requestDue)
        return;
    m_requestDue = false;
    requestUpdate(true);
}

// Continuous updates cover the area they were asked for, so the new area is
// asked for too.
void UpdateFlow::sizeChanged()
{
    if (m_continuous)
        m_writer->enableContinuousUpdates(true, wholeScreen());
    requestUpdate(false);
}

bool UpdateFlow::handleMessage(uint8_t type)
{
    if (type == EndOfContinuousUpdates)
        continuousUpdatesEnded();
    else if (type == Fence)
        readFence();
    else
        return false;
    return true;
}

// The first one offers continuous updates. The viewer never ends them, so a
// later one means the server has ended them by itself: from then on the
// viewer asks for each update again, starting now, and takes no more offers
// (a server that sends this message over and over gets one request at most).
void UpdateFlow::continuousUpdatesEnded()
{
    if (!m_continuousOffered) {
        m_continuousOffered = true;
        m_continuous = true;
        m_writer->enableContinuousUpdates(true, wholeScreen());
    } else if (m_continuous) {
        m_continuous = false;
        requestUpdate(true);
    }
}

// A fence without the request flag answers nothing (the viewer asks the
// server for none), and one with a longer payload than a fence may carry is
// no valid request: both are read and dropped.
void UpdateFlow::readFence()
{
    char header[FenceHeaderBytes]; // padding, flags, payload length
    char payload[255];
    if (!read(header, sizeof(header)))
        return;
    const uint32_t flags = qFromBigEndian<uint32_t>(header + 3);
    const uint8_t length = uint8_t(header[7]);
    if (!read(payload, length))
        return;
    if ((flags & FenceRequest) && length <= MaxFencePayload)
        fenceRequested(flags, QByteArray(payload, length));
}

// The answer joins the writer's queue: behind everything the viewer has sent
// or queued so far, ahead of everything it sends later. The server sees only
// that order, which is what it asks for:
// - BlockBefore (all earlier messages have taken effect before the answer):
//   the viewer handles messages one at a time, in order, so they have, and
//   whatever they made it send is queued before the answer;
// - BlockAfter (no later message is handled before the answer is sent):
//   whatever later messages make the viewer send queues behind the answer.
// SyncNext (the next message takes effect exactly at the answer) and flags
// the viewer does not know are left out of the answer: it promises neither.
void UpdateFlow::fenceRequested(uint32_t flags, const QByteArray &payload)
{
    m_writer->answerFence(flags & (FenceBlockBefore | FenceBlockAfter), payload);
}

// A message the flow reads itself must be read whole: the next message
// starts after it. A failed read ends the connection (see intact()).
bool UpdateFlow::read(char *out, unsigned bytes)
{
    m_failed = m_failed || (bytes > 0 && !ReadFromRFBServer(m_client, out, bytes));
    return !m_failed;
}

void UpdateFlow::requestUpdate(bool incremental)
{
    m_writer->requestUpdate(wholeScreen(), incremental);
}

QRect UpdateFlow::wholeScreen() const
{
    return QRect(0, 0, m_client->width, m_client->height);
}

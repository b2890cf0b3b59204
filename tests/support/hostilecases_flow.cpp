// The rows of continuous updates and fences, after a normal opening of a
// 64 x 64 desktop. The viewer takes both, so any server may send them.
#include "hostilecases.h"

#include "rfbwire.h"

using namespace std::chrono_literals;
using namespace wire;
using Ending = HostileCase::Ending;

std::vector<HostileCase> updateFlowCases()
{
    const QByteArray fenceRequest = fence(fenceflag::Request | fenceflag::BlockBefore, "ping");
    const QByteArray grey = update(0, 0, 8, 8, encoding::Raw, QByteArray(8 * 8 * 4, '\x40'));
    const QByteArray outOfTurn = fence(fenceflag::BlockAfter, "no request")
        + endOfContinuousUpdates().repeated(3)
        + fence(fenceflag::Request | fenceflag::SyncNext | 0x100, "odd flags") + grey;
    return {
        {"fences and EndOfContinuousUpdates out of turn, then stalls",
         opening() << step::send(outOfTurn) << step::reached() << step::stall(), Ending::Close,
         inputMeanwhile()},
        {"fence payload of 255 bytes, then the server ends",
         opening() << step::send(fence(fenceflag::Request, QByteArray(255, 'f')) + grey)},
        // The length says 10 bytes; 3 come.
        {"fence cut short",
         opening() << step::send(fence(fenceflag::Request, "0123456789").chopped(7))},
        {"fence requests streamed at full speed",
         opening() << step::reached() << step::repeat(fenceRequest.repeated(1024)), Ending::Close,
         inputMeanwhile()},
        {"EndOfContinuousUpdates streamed at full speed",
         opening() << step::reached() << step::repeat(endOfContinuousUpdates().repeated(4096)),
         Ending::Close, inputMeanwhile()},
        // Every fence request needs an answer, which the server never takes:
        // once the viewer's sends stay blocked, the connection ends.
        {"stops reading, sends fence requests, then a Bell every 0.5 s",
         opening() << step::stopReading() << step::floodWhileRead(fenceRequest.repeated(1024))
                   << step::reached() << step::repeat(bell(), 500ms),
         Ending::GiveUp, inputMeanwhile(), ScriptedServer::Buffers::Small},
    };
}

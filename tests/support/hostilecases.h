// The broken and hostile servers the viewer must survive, one row each: the
// server's script, how the viewer must end, and the input to drive once the
// hostile part plays. Used by the end-to-end test and the close benchmark.
#pragma once

#include "rfbwire.h"
#include "scriptedserver.h"
#include "viewerprocess.h"

#include <QMetaType>
#include <QStringList>

#include <vector>

struct HostileCase
{
    enum class Ending {
        // The viewer ends by itself, with the give-up line.
        GiveUp,
        // The server never finishes (it stalls, drips or streams without
        // end): once its hostile part plays, a close request ends the viewer.
        Close,
    };

    QByteArray name;
    Script script{};
    Ending ending = Ending::GiveUp;
    // xdotool commands run once the hostile part is reached; WINDOW in an
    // argument stands for the viewer's window.
    QList<QStringList> input{};
    ScriptedServer::Buffers buffers = ScriptedServer::Buffers::Normal;
    // The peak resident memory allowed, where the row needs more than the
    // suite's bound (0: the suite's).
    long peakMemoryBoundMiB = 0;
    // What the viewer must have sent: given its messages after set-up, what
    // is wrong with them, or nothing. Checked once it has ended.
    QString (*checkSent)(const std::vector<ClientMessage> &messages) = nullptr;

    // Runs `input` against the window (an X window id); waits for each command.
    void playInput(quint32 window) const;
};
Q_DECLARE_METATYPE(HostileCase)

// Pointer moves and key presses for the viewer to send while a server plays
// its hostile part. No command waits for the window: it may be gone by then.
QList<QStringList> inputMeanwhile();

// During set-up: versions, security types and their key exchanges, ServerInit.
std::vector<HostileCase> setUpCases();
// After set-up: sizes, rectangles, compressed data, cut text, cursors, stalls.
std::vector<HostileCase> sessionCases();
// Continuous updates and fences, unasked for, oversized, cut short, streamed.
std::vector<HostileCase> updateFlowCases();
// Sizes without end, SupportedMessages never asked for, a message that never ends.
std::vector<HostileCase> floodAndUnaskedCases();
std::vector<HostileCase> hostileCases();

// Waits until the server has played its hostile part and the viewer's
// window, found by its title, is there. Returns the window, or 0 when the
// viewer ended first or timeoutMs passed.
quint32 waitForHostilePart(const ScriptedServer &server, const ViewerProcess &viewer,
                           const QString &title, int timeoutMs);

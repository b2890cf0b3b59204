// What the viewer does about libvncclient's own behaviour: every place where
// it leans on the library's internals (its buffer, its log text, its fields)
// or makes up for a fault of the library. Read this first when the library
// changes: the build refuses any version but the one the table was verified
// for (VerifiedLibraryVersion; CMake reads it from here), so an upgrade is a
// deliberate step. For each row, read the library's new source where the row
// says, adapt the code, run the tests the row names in the normal and the
// sanitizer build, and then raise VerifiedLibraryVersion.
//
// Verified for libvncclient 0.9.14 (Debian 12), built with GnuTLS. The
// column "0.9.15" says what that release's source does, read but not run.
//
// | Row | Workaround                                     | For    | 0.9.15 | Guarded by                           |
// |-----|------------------------------------------------|--------|--------|--------------------------------------|
// | W1  | only usable security types; one an RFB 3.3     | 0.9.14 | same   | e2e_hostile "Apple DH (30) ...",     |
// |     | server dictates is refused at the log line     |        |        | "MS-Logon II (113) ...", "RFB 3.3    |
// |     | "Selected Security Scheme %d"                  |        |        | dictates ..."; tst_credentialhook    |
// | W2  | an unasked SupportedMessages rectangle ends    | 0.9.14 | same   | e2e_hostile "SupportedMessages with  |
// |     | the connection at the log line "client2server  |        |        | every bit set/clear, last in an      |
// |     | supported messages (bit flags)"                |        |        | update, input flows"                 |
// | W3  | the library's own sends switched off in its    | 0.9.14 | same   | tst_updateflow (all), the W2 rows    |
// |     | table of client messages (update requests,     |        |        | (no request of the library's own)    |
// |     | SetEncodings); pointer and key kept on         |        |        |                                      |
// | W4  | encodings announced by the viewer, without     | 0.9.14 | same   | tst_framebuffer::sizeChangeNaming-   |
// |     | ExtendedDesktopSize (screen id 0 skipped),     |        |        | ScreenZeroFollowed, e2e_servers_     |
// |     | SupportedMessages and QEMU's extended keys     |        |        | screen::sizeChange* (QEMU rows)      |
// | W5  | the library's log in Qt's logging, its routine | 0.9.14 | same   | e2e_app::libraryLogOnlyOnRequest     |
// |     | lines seen by the watchers of W1 and W2        |        |        |                                      |
// | W6  | UltraZip's decode block given in advance       | 0.9.14 | same   | e2e_hostile "UltraZip rectangle      |
// |     |                                                |        |        | 65535 wide"                          |
// | W7  | the viewer's own connected socket handed over  | 0.9.14 | same   | every connection (tst_connection),   |
// |     | (listenSpecified)                              |        |        | e2e_hostile "... at one byte a       |
// |     |                                                |        |        | second" (set-up deadline)            |
// | W8  | ports outside 1-65535 never reach the library  | 0.9.14 | same   | tst_connection::portOutsideRange-    |
// |     | (-1 replays a recording)                       |        |        | NeverReachesTheLibrary               |
// | W9  | read timeout off after set-up (the library     | 0.9.14 | same   | tst_slowlink::slowLinkShowsEvery-    |
// |     | counts empty waits, not idle time)             |        |        | Update, hungServerEndsConnection     |
// | W10 | a message already read (library buffer, GnuTLS | 0.9.14 | same   | tst_bufferedmessage, tst_tlsrecord   |
// |     | record) handled without waiting on the socket  |        |        |                                      |
// | W11 | reading ahead in the library's buffer: the     | 0.9.14 | same   | tst_updateflow::nextUpdateAskedFor-  |
// |     | next message's type; a cursor shape of no size |        |        | AsOneBegins, smallFirstPicture-      |
// |     | (which the library drops); an update's first   |        |        | BeforeTheRest; tst_cursor::hiddenBy- |
// |     | rectangle, when it has arrived                 |        |        | TheServer, hiddenInAnUpdateWith-     |
// |     |                                                |        |        | APicture, shapeOfNoSizeHides...      |
// | W12 | ContinuousUpdates and Fence, unknown to the    | 0.9.14 | same   | tst_updateflow::xvnc*, scripted-     |
// |     | library, through its protocol-extension hook   |        |        | Server                               |
// | W13 | cursor buffers freed by the viewer (a mask     | 0.9.14 | fixed  | tst_cursor::manyShapesOverSeveral-   |
// |     | leaks with every shape; neither is released)   |        | (harm- | Connections, e2e_hostile "cursor     |
// |     |                                                |        | less)  | flood" (sanitizer build)             |
// | W14 | the framebuffer block freed by the viewer      | 0.9.14 | same   | tst_framebuffer::noLeakAcrossSizes-  |
// |     |                                                |        |        | AndConnections (sanitizer build)     |
// | W15 | Tight JPEG decoded by the viewer (GotJpeg,    | 0.9.14 | same   | tst_tightjpeg (all), e2e_hostile     |
// |     | tightjpeg.h): the library's decoder writes     |        |        | "Tight JPEG ..." rows, the fuzz      |
// |     | past the framebuffer and reads past its data   |        |        | replay (replay_servermessages)       |
// | W16 | SIGPIPE ignored: the library sends with        | 0.9.14 | same   | tst_slowlink::hungServerEnds-        |
// |     | write()                                        |        |        | Connection ("server stops reading")  |
//
// The library's faults that the viewer's own design answers, outside this
// module: it is not thread-safe and writes without a timeout (ClientWriter,
// ConnectionWatchdog's send rule), its set-up can be kept busy without end by
// a server that drips bytes, and its name resolution is not bounded
// (connectToServer, the watchdog's set-up deadline).
#pragma once

#include <QSize>

#include <cstdarg>
#include <cstdint>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

namespace libvnc {

// The library version every row above was verified for.
constexpr char VerifiedLibraryVersion[] = "0.9.14";

// --- Process-wide; GUI thread, before any connection thread runs ---------

// W5. The library reports the routine steps of every connection (a dozen
// lines each) through rfbClientLog and its failures through rfbClientErr,
// both process-wide. The routine lines go to the category
// "quillfrost.libvncclient" as info, off by default
// (QT_LOGGING_RULES="quillfrost.libvncclient.info=true" shows them); the
// failures are its warnings, shown by default. Every routine line, shown or
// not, is first given to the watchers of W1 and W2: the library announces
// some steps only there. Later calls change nothing.
void installLog();

// W12. The library offers each message type it does not know to the
// extensions registered in the process, for every client, with the type byte
// read; the handler reads the rest itself (ReadFromRFBServer) and says
// whether the type was its own. A type no handler takes ends the connection
// after a read of 256 bytes. Later calls change nothing.
using MessageHandler = bool (*)(rfbClient *client, uint8_t type);
void registerMessageHandler(MessageHandler handler);

// W16. The library sends with write(), which raises SIGPIPE on a socket the
// server has reset or the watchdog has shut down; the signal's default
// action would end the program where only the connection should end. The
// failed write itself ends the connection. Connection thread, before it
// connects (every time: a test may have put the default action back).
void ignoreBrokenPipes();

// --- Before and during set-up; connection thread --------------------------

// W8. A port outside 1-65535 would be wrapped to 16 bits, and -1 makes the
// library replay a recording from a file named by the host (its reads look at
// serverPort, whoever connected the socket).
bool isUsablePort(int port);

// W1. Offers only the security types the viewer can really use: none, the
// VNC password, and VeNCrypt, whose user-and-password types the credential
// hook answers (that hook also refuses user requests of any other type; see
// clientcallbacks.cpp). Others (ARD, MS-Logon II, anonymous TLS, ...) run key
// exchanges that trust the server's numbers, or hang.
void acceptOnlyUsableSecurityTypes(rfbClient *client);

// W6. The library sizes the block it decompresses UltraZip rectangles into
// with int arithmetic that a rectangle 65535 wide overflows; it then
// allocates nothing and writes to a null block. With one there from the
// start, such a rectangle fails against its size instead. Other decoders
// grow it as needed.
void giveDecodeBuffer(rfbClient *client);

// W7. The library takes the socket the viewer connected (see serversocket.h)
// instead of connecting itself: with listenSpecified set, rfbInitClient goes
// straight to the protocol. The library closes the socket when the client is
// released.
void useConnectedSocket(rfbClient *client, int socket);

// W1. An RFB 3.3 server names the security type itself, and the library runs
// that type's key exchange without checking it against the types the client
// accepts. The exchanges of Apple's and UltraVNC's types trust the server's
// key length and modulus: an empty one aborts or divides by zero inside the
// library before any hook of ours is asked. The library announces the type it
// is about to run in its log, right before running it ("Selected Security
// Scheme %d"); this guard, held around rfbInitClient, shuts the socket down
// when that type is not one the viewer accepts, and drops what the library has
// read ahead (a short key can arrive with the type), so that the exchange's
// first read fails and set-up ends as for any other refused server.
class SecurityTypeGuard
{
public:
    explicit SecurityTypeGuard(rfbClient *client);
    ~SecurityTypeGuard();
    SecurityTypeGuard(const SecurityTypeGuard &) = delete;
    SecurityTypeGuard &operator=(const SecurityTypeGuard &) = delete;

    // The guard's watcher of the library's log (see installLog).
    static void watchLog(const char *format, va_list args);
};

// W3, W4. The library announces its encodings and asks for the first picture
// right after it has allocated the first framebuffer. Called from the
// framebuffer hook during set-up: keeps both back (the library then sends
// only its pixel format).
void holdBackLibraryEncodings(rfbClient *client);

// W3. Once rfbInitClient has succeeded: puts the table of client messages the
// viewer keeps in the client. It is the library's own for an RFB 3.3 server
// but without update requests, which the viewer's writer sends (see
// ClientWriter): the library then sends nothing of its own while it handles
// server messages, and pointer and key events stay on whatever a server says.
void keepViewerTable(rfbClient *client);

// W4. After keepViewerTable and before anyone else writes to the server:
// announces the library's encodings minus three, plus fences and continuous
// updates (W12), then asks for the whole picture. Left out:
// - ExtendedDesktopSize: the library skips a size change whose screen has
//   id 0 (QEMU's) and then fails on the first rectangle of the new size.
//   Told nothing of it, servers announce sizes with plain DesktopSize, which
//   the library follows;
// - SupportedMessages: told the server's messages, the library would switch
//   its own update requests back on (W2);
// - QEMU's extended key events, which the viewer never sends (it sends
//   keysyms). QEMU acknowledges the announcement with a rectangle of its
//   current size, before it tells of a size change that happened while the
//   viewer was connecting; the library checks that rectangle against the old
//   size like a picture and ends the connection ("Rect too large").
// A failed write shows in the message loop, like any broken connection.
void announceEncodingsWithoutExtendedDesktopSize(rfbClient *client);

// W4. Whether an encoding is one of the pixel encodings announced above.
bool isAnnouncedPixelEncoding(uint32_t encoding);

// --- The message loop; connection thread ----------------------------------

// W9. The library's read timeout counts the moments its socket had nothing
// to read, not idle time: a slow but steady transfer of one large rectangle is
// cut off before the timeout. Once set-up is over, where the connection's
// watchdog judges stalls by idle time (TCP), the library's count is switched
// off; its reads then wait without bound until the watchdog shuts the socket
// down.
void leaveStallsToWatchdog(rfbClient *client);

// W10. Whether a message has arrived that waiting on the socket would not
// show: the library's WaitForMessage looks only at the socket, not at what
// the library has already read into its buffer, nor at decrypted bytes that
// GnuTLS holds back from a record it has read.
bool hasBufferedMessage(rfbClient *client);

// W2. libvncclient reads a SupportedMessages rectangle straight into the
// client's table, although the viewer never asks for one, and acts on it
// before any hook of the viewer runs: at the end of that update it sends an
// update request of its own if the rectangle allows them, from the
// connection thread while the writer writes too; with the pointer and key
// bits clear its send functions report success and send nothing. Right after
// that read it logs "client2server supported messages (bit flags)". Held
// around the handling of each server message, this guard puts the viewer's
// table back at that line and ends the connection (it shuts the socket down,
// so that the rest of the message fails to read): the server sent what the
// viewer never asked for. After the message it puts the table back again,
// whatever the message did to it.
class SupportedMessagesGuard
{
public:
    explicit SupportedMessagesGuard(rfbClient *client);
    ~SupportedMessagesGuard();
    SupportedMessagesGuard(const SupportedMessagesGuard &) = delete;
    SupportedMessagesGuard &operator=(const SupportedMessagesGuard &) = delete;

    // The guard's watcher of the library's log (see installLog).
    static void watchLog(const char *format, va_list args);
};

// W1, W2. From a watcher of the library's log, inside the library's reading:
// ends the connection at once. The socket is shut down and what the library
// has buffered is dropped, so that its next read fails instead of being
// served from bytes read earlier.
void endReading(rfbClient *client);

// W11. The library has no hook at the start of a message. Before it handles
// the next one: its type, read into the library's buffer and left there,
// where the library's own read of the message finds it. False when the
// connection has failed.
bool peekMessageType(rfbClient *client, uint8_t *type);

// W11. A server hides its cursor with a cursor shape of no size (GNOME's does
// while the user types; libvncserver sends one for a screen without a
// cursor), which the library drops without calling GotCursorShape. Before the
// library handles the next message: whether it is a framebuffer update whose
// first rectangle is such a shape (servers send a new shape first: libvncserver,
// TigerVNC and QEMU all do). The update's first bytes are read into the
// library's buffer, where the library then reads them as usual. False as well
// when the connection fails meanwhile (the library's next read fails too).
bool nextUpdateHidesCursor(rfbClient *client);

// The size and encoding of a rectangle of a framebuffer update.
struct UpdateRectangle
{
    QSize size;
    uint32_t encoding;
};

// W11. Reading nothing: the first rectangle of the framebuffer update that
// the library's buffer begins with, when that much of it has arrived with
// what the library has read. False otherwise.
bool bufferedFirstRectangle(rfbClient *client, UpdateRectangle *first);

// W13. From the cursor hook, once the shape is copied: the library mallocs a
// new mask for every shape without freeing the previous one, and reads it
// nowhere after the hook. A library that frees the mask itself finds null.
void releaseCursorMask(rfbClient *client);

// --- Release; connection thread, once the widget no longer sees the client --

// W13, W14. Frees the client record and what the library leaves behind with
// it: rfbClientCleanup frees neither the framebuffer block (its header says
// so) nor the last cursor shape's buffers. Release the viewer's JPEG decoder
// (W15) first.
void releaseClient(rfbClient *client, uint8_t *frameBuffer);

// W14. rfbInitClient has failed and freed the record and closed its socket,
// but not a framebuffer block the hook had allocated.
void releaseFailedSetUp(uint8_t *frameBuffer);

} // namespace libvnc

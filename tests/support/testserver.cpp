// TestServer on libvncserver. libvncserver runs a listener thread plus an
// input and an output thread per client (rfbRunEventLoop in the background);
// this file keeps our own state consistent with those threads.
//
// Two mutexes, always taken in this order:
//  - control: the screen, the framebuffer and the cursor shapes. libvncserver's
//    threads never take it, so it may be held while calling into the library.
//  - state: what the hooks record (counters, events, password). The hooks take
//    it briefly; it is never held while calling into the library.
#include "testserver.h"

#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h> // declared without C linkage
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr int kBitsPerSample = 8;
constexpr int kSamplesPerPixel = 3;
constexpr int kBytesPerPixel = 4;
constexpr uint32_t kOpaque = 0xff000000u; // keeps image() a valid Format_RGB32 picture
constexpr int kPortAttempts = 5;
constexpr auto kClientExitTimeout = std::chrono::seconds(3);

void discardLog(const char *, ...) {}

void silenceLibraryLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (qEnvironmentVariableIsSet("QUILLFROST_SERVER_LOG"))
            return;
        rfbLog = discardLog;
        rfbErr = discardLog;
    });
}

// A loopback port nobody listens on right now. libvncserver binds it again
// with SO_REUSEADDR; start() retries if another process grabs it in between.
int findFreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

struct CursorShape {
    QImage image; // Format_RGB32
    std::vector<uint8_t> mask;
    QPoint hotspot;
};

// RFB cursor masks are bitmaps: rows padded to whole bytes, most significant
// bit first. Our mask has one byte per pixel; an empty one means opaque.
unsigned char *makeMaskBitmap(int width, int height, const std::vector<uint8_t> &mask)
{
    const int rowBytes = (width + 7) / 8;
    auto *bits = static_cast<unsigned char *>(calloc(static_cast<size_t>(rowBytes) * height, 1));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t index = static_cast<size_t>(y) * width + x;
            const bool opaque = mask.empty() || (index < mask.size() && mask[index] != 0);
            if (opaque)
                bits[y * rowBytes + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
    }
    return bits;
}

unsigned char *makeRichSource(const QImage &image)
{
    const size_t rowBytes = static_cast<size_t>(image.width()) * kBytesPerPixel;
    auto *pixels = static_cast<unsigned char *>(malloc(rowBytes * image.height()));
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(pixels + y * rowBytes, image.constScanLine(y), rowBytes);
    return pixels;
}

// The cursor struct stays ours (cleanup = FALSE): libvncserver's output
// threads read the current shape without a lock, so replaced shapes are only
// freed once the server is down. The buffers inside are freed by rfbFreeCursor.
rfbCursorPtr makeRichCursor(rfbScreenInfoPtr screen, const CursorShape &shape)
{
    const int width = shape.image.width();
    const int height = shape.image.height();
    auto *cursor = static_cast<rfbCursorPtr>(calloc(1, sizeof(rfbCursor)));
    cursor->width = static_cast<unsigned short>(width);
    cursor->height = static_cast<unsigned short>(height);
    cursor->xhot = static_cast<unsigned short>(std::clamp(shape.hotspot.x(), 0, width - 1));
    cursor->yhot = static_cast<unsigned short>(std::clamp(shape.hotspot.y(), 0, height - 1));
    cursor->foreRed = cursor->foreGreen = cursor->foreBlue = 0xffff;
    cursor->richSource = makeRichSource(shape.image);
    cursor->mask = makeMaskBitmap(width, height, shape.mask);
    cursor->cleanupSource = cursor->cleanupMask = cursor->cleanupRichSource = TRUE;
    // Build the two-colour variant now rather than lazily inside a send.
    rfbMakeXCursorFromRichCursor(screen, cursor);
    return cursor;
}

void freeCursor(rfbCursorPtr cursor)
{
    rfbFreeCursor(cursor);
    free(cursor);
}

std::unique_ptr<uint32_t[]> makeFramebuffer(int width, int height)
{
    const size_t count = static_cast<size_t>(width) * height;
    auto pixels = std::make_unique<uint32_t[]>(count);
    std::fill_n(pixels.get(), count, kOpaque);
    return pixels;
}

} // namespace

struct TestServer::Private
{
    Private(int w, int h) : width(w), height(h), framebuffer(makeFramebuffer(w, h)) {}

    // --- guarded by control ---
    mutable std::mutex control;
    rfbScreenInfoPtr screen = nullptr;
    rfbPixelFormat libraryFormat{}; // what rfbNewFramebuffer resets the format to
    int port = 0;
    int width;
    int height;
    std::unique_ptr<uint32_t[]> framebuffer;
    std::optional<CursorShape> cursorShape;
    std::vector<rfbCursorPtr> installedCursors;

    // --- guarded by state ---
    mutable std::mutex state;
    mutable std::condition_variable stateChanged;
    QByteArray password;
    bool shuttingDown = false;
    bool refusing = false;
    int clients = 0;
    int connections = 0;
    int refusedConnections = 0;
    int failedAuthentications = 0;
    int updateRequests = 0;
    int updateRequestsWhileOneWaited = 0;
    int updatesSent = 0;
    std::vector<PointerEvent> pointerEvents;
    std::vector<KeyEvent> keyEvents;
    std::string messageKinds;

    std::atomic<bool> lossyAllowed{false};
    std::atomic<uint32_t> screenId{1};
    std::atomic<bool> extendedDesktopSizeTaken{false};
    std::atomic<int> updateDelayMs{-1}; // -1: the library's default

    bool listenOn(int candidatePort);
    void configureScreen(int candidatePort);
    void shutDownScreen();
    void shutDownClientSockets() const;
    bool waitUntil(int timeoutMs, const std::function<bool()> &done) const;
    bool anyRequestWaiting() const;
    void installCursor();
    void wakeClientOutput() const;
    void freeInstalledCursors();
    void markModified(const QRect &rect) const;
    void swapFramebuffer(std::unique_ptr<uint32_t[]> fresh, int w, int h);
    QRect bounds() const { return QRect(0, 0, width, height); }
    uint32_t *row(int y) const { return framebuffer.get() + static_cast<size_t>(y) * width; }

    void record(const std::function<void()> &change)
    {
        {
            std::lock_guard lock(state);
            change();
        }
        stateChanged.notify_all();
    }

    static Private *of(rfbClientPtr client) { return static_cast<Private *>(client->screen->screenData); }
    static rfbNewClientAction onNewClient(rfbClientPtr client);
    static void onClientGone(rfbClientPtr client);
    static rfbBool checkPassword(rfbClientPtr client, const char *response, int length);
    static void onUpdateRequest(rfbClientPtr client, rfbFramebufferUpdateRequestMsg *);
    static void onUpdateBegins(rfbClientPtr client);
    static void onUpdateSent(rfbClientPtr client, int result);
    static void forbidLossy(rfbClientPtr client);
    static void onPointer(int buttonMask, int x, int y, rfbClientPtr client);
    static void onKey(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
    static rfbBool describeScreen(int index, rfbExtDesktopScreen *screen, rfbClientPtr client);
};

// The one screen of an ExtendedDesktopSize rectangle: the whole framebuffer.
rfbBool TestServer::Private::describeScreen(int index, rfbExtDesktopScreen *screen,
                                            rfbClientPtr client)
{
    if (index != 0)
        return FALSE;
    *screen = {};
    screen->id = of(client)->screenId;
    screen->width = uint16_t(client->scaledScreen->width);
    screen->height = uint16_t(client->scaledScreen->height);
    return TRUE;
}

rfbNewClientAction TestServer::Private::onNewClient(rfbClientPtr client)
{
    Private *d = of(client);
    bool refused = false;
    d->record([&] {
        refused = d->shuttingDown || d->refusing;
        if (!refused) {
            ++d->clients;
            ++d->connections;
        } else if (!d->shuttingDown) {
            ++d->refusedConnections;
        }
    });
    if (refused)
        return RFB_CLIENT_REFUSE;
    client->clientGoneHook = onClientGone;
    client->clientFramebufferUpdateRequestHook = onUpdateRequest;
    return RFB_CLIENT_ACCEPT;
}

void TestServer::Private::onClientGone(rfbClientPtr client)
{
    Private *d = of(client);
    d->record([d] { --d->clients; });
}

rfbBool TestServer::Private::checkPassword(rfbClientPtr client, const char *response, int length)
{
    Private *d = of(client);
    QByteArray password;
    {
        std::lock_guard lock(d->state);
        password = d->password;
    }
    unsigned char expected[CHALLENGESIZE];
    std::memcpy(expected, client->authChallenge, CHALLENGESIZE);
    rfbEncryptBytes(expected, password.data()); // VNC auth uses the first 8 bytes only
    const bool accepted = !password.isEmpty() && length == CHALLENGESIZE
        && std::memcmp(expected, response, CHALLENGESIZE) == 0;
    if (!accepted)
        d->record([d] { ++d->failedAuthentications; });
    return accepted ? TRUE : FALSE;
}

// Whether the client has an update request that no update has answered yet.
static bool requestWaiting(rfbClientPtr client)
{
    pthread_mutex_lock(&client->updateMutex);
    const bool waiting = !sraRgnEmpty(client->requestedRegion);
    pthread_mutex_unlock(&client->updateMutex);
    return waiting;
}

bool TestServer::Private::anyRequestWaiting() const
{
    std::lock_guard lock(control);
    bool waiting = false;
    if (!screen)
        return false;
    rfbClientIteratorPtr iterator = rfbGetClientIterator(screen);
    while (rfbClientPtr client = rfbClientIteratorNext(iterator))
        waiting = waiting || requestWaiting(client);
    rfbReleaseClientIterator(iterator);
    return waiting;
}

// Runs on the client's input thread before each update request is queued, so
// it also overrides a quality level sent by the SetEncodings just before it.
void TestServer::Private::onUpdateRequest(rfbClientPtr client, rfbFramebufferUpdateRequestMsg *)
{
    Private *d = of(client);
    const bool oneWaited = requestWaiting(client);
    d->record([&] {
        ++d->updateRequests;
        d->updateRequestsWhileOneWaited += oneWaited ? 1 : 0;
        d->messageKinds += 'u';
    });
    if (client->useExtDesktopSize)
        of(client)->extendedDesktopSizeTaken = true;
    if (!of(client)->lossyAllowed)
        forbidLossy(client);
}

// libvncserver clips an update request to the framebuffer when it reads it,
// but adds it to the client's regions only later; a resize in between leaves
// regions beyond the new framebuffer, which it would send as rectangles no
// client may accept (reading past the framebuffer as it encodes them). An
// update begins with the client's send lock held, which a resize also takes,
// so the size stays as it is until the update has gone out.
static void clipRegionsToFramebuffer(rfbClientPtr client)
{
    sraRegion *framebuffer =
        sraRgnCreateRect(0, 0, client->screen->width, client->screen->height);
    pthread_mutex_lock(&client->updateMutex);
    sraRgnAnd(client->requestedRegion, framebuffer);
    sraRgnAnd(client->modifiedRegion, framebuffer);
    sraRgnAnd(client->copyRegion, framebuffer);
    pthread_mutex_unlock(&client->updateMutex);
    sraRgnDestroy(framebuffer);
}

// The client's output thread sends an update while its input thread may read
// a SetEncodings with a quality level (a viewer may announce its encodings
// again once connected). Overridden as the update begins, such a level
// counts only if it is read while the update is encoded.
void TestServer::Private::onUpdateBegins(rfbClientPtr client)
{
    clipRegionsToFramebuffer(client);
    if (!of(client)->lossyAllowed)
        forbidLossy(client);
}

// Runs on the output thread as an update ends. A quality level read while it
// was encoded may have sent part of it as JPEG: the whole picture goes out
// again, lossless (to every client; the others just get it twice).
void TestServer::Private::onUpdateSent(rfbClientPtr client, int)
{
    of(client)->record([client] { ++of(client)->updatesSent; });
    if (of(client)->lossyAllowed || client->turboQualityLevel == -1)
        return;
    forbidLossy(client);
    rfbMarkRectAsModified(client->screen, 0, 0, client->screen->width, client->screen->height);
}

void TestServer::Private::forbidLossy(rfbClientPtr client)
{
    client->tightQualityLevel = -1; // -1 = no JPEG in Tight
    client->turboQualityLevel = -1;
    if (client->preferredEncoding == rfbEncodingZYWRLE) // wavelet-lossy ZRLE
        client->preferredEncoding = rfbEncodingZRLE;
}

void TestServer::Private::onPointer(int buttonMask, int x, int y, rfbClientPtr client)
{
    Private *d = of(client);
    d->record([&] {
        d->pointerEvents.push_back({x, y, buttonMask});
        d->messageKinds += 'p';
    });
    rfbDefaultPtrAddEvent(buttonMask, x, y, client); // keeps the server's cursor position
}

void TestServer::Private::onKey(rfbBool down, rfbKeySym keysym, rfbClientPtr client)
{
    Private *d = of(client);
    d->record([&] {
        d->keyEvents.push_back({keysym, down != FALSE});
        d->messageKinds += 'k';
    });
}

void TestServer::Private::configureScreen(int candidatePort)
{
    screen->screenData = this;
    screen->desktopName = "quillfrost test server";
    libraryFormat = screen->serverFormat;
    // 0x00RRGGBB per 32-bit word, the layout of QImage::Format_RGB32.
    screen->serverFormat.redShift = 16;
    screen->serverFormat.greenShift = 8;
    screen->serverFormat.blueShift = 0;
    screen->frameBuffer = reinterpret_cast<char *>(framebuffer.get());

    screen->autoPort = FALSE;
    screen->port = candidatePort;
    screen->ipv6port = 0; // IPv4 loopback only
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->httpDir = nullptr;
    screen->httpPort = 0;
    screen->http6Port = 0;
    screen->alwaysShared = TRUE; // several viewers at once, none kicks the others
    if (updateDelayMs >= 0)
        screen->deferUpdateTime = updateDelayMs;

    screen->newClientHook = onNewClient;
    screen->passwordCheck = checkPassword;
    screen->ptrAddEvent = onPointer;
    screen->kbdAddEvent = onKey;
    screen->getExtDesktopScreenHook = describeScreen;
    screen->displayHook = onUpdateBegins;
    screen->displayFinishedHook = onUpdateSent;
    {
        std::lock_guard lock(state);
        // Any non-null value makes libvncserver offer VNC authentication.
        screen->authPasswdData = password.isEmpty() ? nullptr : this;
    }
    // No default cursor: the server would paint it into the picture of clients
    // that do not take cursor shapes, and tests compare pictures exactly.
    screen->cursor = nullptr;
}

bool TestServer::Private::listenOn(int candidatePort)
{
    screen = rfbGetScreen(nullptr, nullptr, width, height, kBitsPerSample, kSamplesPerPixel, kBytesPerPixel);
    if (!screen)
        return false;
    configureScreen(candidatePort);
    rfbInitServer(screen);
    if (screen->listenSock == RFB_INVALID_SOCKET) {
        rfbScreenCleanup(screen);
        screen = nullptr;
        return false;
    }
    rfbRunEventLoop(screen, -1, TRUE);
    port = candidatePort;
    installCursor();
    return true;
}

// Half-closes every client socket. Each client's own thread then sees the end
// of the stream and tears the client down itself; closing the descriptor from
// here would race with that thread's select() on it.
void TestServer::Private::shutDownClientSockets() const
{
    rfbClientIteratorPtr iterator = rfbGetClientIterator(screen);
    while (rfbClientPtr client = rfbClientIteratorNext(iterator)) {
        const rfbSocket socket = client->sock;
        if (socket != RFB_INVALID_SOCKET)
            ::shutdown(socket, SHUT_RDWR);
    }
    rfbReleaseClientIterator(iterator);
}

bool TestServer::Private::waitUntil(int timeoutMs, const std::function<bool()> &done) const
{
    std::unique_lock lock(state);
    return stateChanged.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), done);
}

void TestServer::Private::shutDownScreen()
{
    record([this] { shuttingDown = true; });
    shutDownClientSockets();
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClientExitTimeout);
    waitUntil(static_cast<int>(timeout.count()), [this] { return clients == 0; });
    rfbShutdownServer(screen, TRUE); // joins the listener and any remaining client threads
    rfbScreenCleanup(screen);
    screen = nullptr;
    freeInstalledCursors();
    record([this] {
        shuttingDown = false;
        clients = 0;
    });
}

void TestServer::Private::installCursor()
{
    if (!screen)
        return;
    rfbCursorPtr cursor = nullptr;
    if (cursorShape && !cursorShape->image.isNull()) {
        cursor = makeRichCursor(screen, *cursorShape);
        installedCursors.push_back(cursor);
    }
    rfbSetCursor(screen, cursor);
    wakeClientOutput();
}

// rfbSetCursor flags the new shape for every client but does not wake the
// output threads, which sleep until the picture changes; without this a
// viewer waiting for its next update would not see the shape until then.
void TestServer::Private::wakeClientOutput() const
{
    rfbClientIteratorPtr iterator = rfbGetClientIterator(screen);
    while (rfbClientPtr client = rfbClientIteratorNext(iterator)) {
        pthread_mutex_lock(&client->updateMutex);
        pthread_cond_signal(&client->updateCond);
        pthread_mutex_unlock(&client->updateMutex);
    }
    rfbReleaseClientIterator(iterator);
}

void TestServer::Private::freeInstalledCursors()
{
    for (rfbCursorPtr cursor : installedCursors)
        freeCursor(cursor);
    installedCursors.clear();
}

void TestServer::Private::markModified(const QRect &rect) const
{
    if (screen && !rect.isEmpty())
        rfbMarkRectAsModified(screen, rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1);
}

void TestServer::Private::swapFramebuffer(std::unique_ptr<uint32_t[]> fresh, int w, int h)
{
    width = w;
    height = h;
    if (!screen) {
        framebuffer = std::move(fresh);
        return;
    }
    // rfbNewFramebuffer resets the pixel format to the library's default and,
    // if that differs from the current one, rebuilds every client's translation
    // table for that default. Presenting the default avoids the rebuild; our
    // layout is put back right after. It also holds every client's send lock
    // while swapping, so no update reads the old pixels once it returns.
    const rfbPixelFormat ourFormat = screen->serverFormat;
    screen->serverFormat = libraryFormat;
    rfbNewFramebuffer(screen, reinterpret_cast<char *>(fresh.get()), w, h,
                      kBitsPerSample, kSamplesPerPixel, kBytesPerPixel);
    screen->serverFormat = ourFormat;
    framebuffer = std::move(fresh);
}

TestServer::TestServer(int width, int height)
    : d(std::make_unique<Private>(std::max(1, width), std::max(1, height)))
{
}

TestServer::~TestServer()
{
    stop();
}

bool TestServer::start(int port)
{
    std::lock_guard lock(d->control);
    if (d->screen)
        return port == 0 || port == d->port;
    silenceLibraryLogging();
    d->record([this] {
        d->connections = 0;
        d->refusedConnections = 0;
        d->failedAuthentications = 0;
        d->updateRequests = 0;
        d->updateRequestsWhileOneWaited = 0;
        d->updatesSent = 0;
    });
    const int attempts = port == 0 ? kPortAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int candidate = port == 0 ? findFreePort() : port;
        if (candidate > 0 && d->listenOn(candidate))
            return true;
    }
    return false;
}

void TestServer::stop()
{
    std::lock_guard lock(d->control);
    if (d->screen)
        d->shutDownScreen();
}

bool TestServer::isRunning() const
{
    std::lock_guard lock(d->control);
    return d->screen != nullptr;
}

int TestServer::port() const
{
    std::lock_guard lock(d->control);
    return d->port;
}

void TestServer::setPassword(const QByteArray &password)
{
    std::lock_guard lock(d->control);
    d->record([&] { d->password = password; });
    if (d->screen)
        d->screen->authPasswdData = password.isEmpty() ? nullptr : d.get();
}

int TestServer::failedAuthentications() const
{
    std::lock_guard lock(d->state);
    return d->failedAuthentications;
}

void TestServer::setUpdateDelay(int milliseconds)
{
    d->updateDelayMs = milliseconds;
}

bool TestServer::extendedDesktopSizeTaken() const
{
    return d->extendedDesktopSizeTaken;
}

void TestServer::setExtendedDesktopScreenId(uint32_t id)
{
    d->screenId = id;
}

void TestServer::setLossyEncodingsAllowed(bool allowed)
{
    d->lossyAllowed = allowed;
}

void TestServer::setImage(const QImage &image)
{
    const QImage source = image.convertToFormat(QImage::Format_RGB32);
    std::lock_guard lock(d->control);
    const QRect area = d->bounds().intersected(source.rect());
    const size_t rowBytes = static_cast<size_t>(area.width()) * kBytesPerPixel;
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(d->row(y), source.constScanLine(y), rowBytes);
    d->markModified(area);
}

void TestServer::setImage(const QImage &image, const QRegion &changed)
{
    const QImage source = image.convertToFormat(QImage::Format_RGB32);
    std::lock_guard lock(d->control);
    const QRegion area = changed.intersected(d->bounds().intersected(source.rect()));
    sraRegion *modified = sraRgnCreate();
    for (const QRect &rect : area) {
        const size_t rowBytes = static_cast<size_t>(rect.width()) * kBytesPerPixel;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            std::memcpy(d->row(y) + rect.left(),
                        source.constScanLine(y) + static_cast<size_t>(rect.left()) * kBytesPerPixel,
                        rowBytes);
        sraRegion *piece = sraRgnCreateRect(rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1);
        sraRgnOr(modified, piece);
        sraRgnDestroy(piece);
    }
    if (d->screen)
        rfbMarkRegionAsModified(d->screen, modified);
    sraRgnDestroy(modified);
}

void TestServer::fill(QRgb colour)
{
    fillRect(QRect(QPoint(0, 0), size()), colour);
}

void TestServer::fillRect(const QRect &rect, QRgb colour)
{
    std::lock_guard lock(d->control);
    const QRect area = d->bounds().intersected(rect);
    const uint32_t pixel = kOpaque | (colour & 0xffffffu);
    for (int y = area.top(); y <= area.bottom(); ++y)
        std::fill_n(d->row(y) + area.left(), area.width(), pixel);
    d->markModified(area);
}

QImage TestServer::image() const
{
    std::lock_guard lock(d->control);
    QImage copy(d->width, d->height, QImage::Format_RGB32);
    const size_t rowBytes = static_cast<size_t>(d->width) * kBytesPerPixel;
    for (int y = 0; y < d->height; ++y)
        std::memcpy(copy.scanLine(y), d->row(y), rowBytes);
    return copy;
}

void TestServer::resize(int width, int height)
{
    width = std::max(1, width);
    height = std::max(1, height);
    std::lock_guard lock(d->control);
    auto fresh = makeFramebuffer(width, height);
    const QRect kept = d->bounds().intersected(QRect(0, 0, width, height));
    for (int y = 0; y < kept.height(); ++y)
        std::memcpy(fresh.get() + static_cast<size_t>(y) * width, d->row(y),
                    static_cast<size_t>(kept.width()) * kBytesPerPixel);
    d->swapFramebuffer(std::move(fresh), width, height);
}

QSize TestServer::size() const
{
    std::lock_guard lock(d->control);
    return QSize(d->width, d->height);
}

void TestServer::setCursor(const QImage &image, const std::vector<uint8_t> &mask, QPoint hotspot)
{
    std::lock_guard lock(d->control);
    d->cursorShape = CursorShape{image.convertToFormat(QImage::Format_RGB32), mask, hotspot};
    d->installCursor();
}

int TestServer::clientCount() const
{
    std::lock_guard lock(d->state);
    return d->clients;
}

bool TestServer::waitForClients(int count, int timeoutMs) const
{
    return d->waitUntil(timeoutMs, [&] { return d->clients == count; });
}

void TestServer::dropClients()
{
    std::lock_guard lock(d->control);
    if (d->screen)
        d->shutDownClientSockets();
}

void TestServer::ringBell()
{
    std::lock_guard lock(d->control);
    if (d->screen)
        rfbSendBell(d->screen);
}

int TestServer::totalConnections() const
{
    std::lock_guard lock(d->state);
    return d->connections;
}

void TestServer::setRefusingClients(bool refusing)
{
    d->record([&] { d->refusing = refusing; });
}

int TestServer::refusedConnections() const
{
    std::lock_guard lock(d->state);
    return d->refusedConnections;
}

std::vector<TestServer::PointerEvent> TestServer::pointerEvents() const
{
    std::lock_guard lock(d->state);
    return d->pointerEvents;
}

std::vector<TestServer::KeyEvent> TestServer::keyEvents() const
{
    std::lock_guard lock(d->state);
    return d->keyEvents;
}

void TestServer::clearEvents()
{
    std::lock_guard lock(d->state);
    d->pointerEvents.clear();
    d->keyEvents.clear();
    d->messageKinds.clear();
}

std::string TestServer::messageKinds() const
{
    std::lock_guard lock(d->state);
    return d->messageKinds;
}

int TestServer::updatesSent() const
{
    std::lock_guard lock(d->state);
    return d->updatesSent;
}

bool TestServer::waitForUpdatesSent(int count, int timeoutMs) const
{
    return d->waitUntil(timeoutMs, [&] { return d->updatesSent >= count; });
}

int TestServer::updateRequests() const
{
    std::lock_guard lock(d->state);
    return d->updateRequests;
}

int TestServer::updateRequestsWhileOneWaited() const
{
    std::lock_guard lock(d->state);
    return d->updateRequestsWhileOneWaited;
}

// Polled: libvncserver adds a request to the waiting ones just after the hook
// that counts it, and tells nobody.
bool TestServer::waitForWaitingUpdateRequest(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!d->anyRequestWaiting()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool TestServer::waitForPointerEvents(size_t count, int timeoutMs) const
{
    return d->waitUntil(timeoutMs, [&] { return d->pointerEvents.size() >= count; });
}

bool TestServer::waitForKeyEvents(size_t count, int timeoutMs) const
{
    return d->waitUntil(timeoutMs, [&] { return d->keyEvents.size() >= count; });
}

// Tight JPEG rectangles, decoded by the viewer with the system's libjpeg-turbo:
// a good one looks exactly as libvncclient's own decoder draws it; a bad one
// (empty or not inside the framebuffer, a picture of another size, corrupt
// data) ends the connection, and nothing outside the rectangle is ever
// written. The rectangles come from the scripted server of the hostile
// suite; the pictures from the system's libjpeg-turbo and Qt's JPEG writer.
#include "connection/jpegdecoder.h"
#include "support/rfbwire.h"
#include "support/scriptedserver.h"
#include "support/testhelpers.h"
#include "viewer/vncwidget.h"

#include <QBuffer>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <rfb/rfbclient.h>
#include <turbojpeg.h>

#include <cstring>

#include <dlfcn.h>

// libvncclient's own TurboJPEG wrapper, for the decoder its Tight rectangles
// leave behind when no GotJpeg hook is set.
extern "C" int tjDestroy(void *handle);

namespace {

using namespace wire;

const int TimeoutMs = 20000;
const QString ServerClosed = QStringLiteral("Server closed the connection");

// What libvncclient logs, the viewer's refusals included.
QMutex s_logMutex;
QStringList s_log;

QtMessageHandler s_previousHandler = nullptr;

// The viewer passes libvncclient's lines on to its logging category.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (qstrcmp(context.category, "quillfrost.libvncclient") == 0) {
        QMutexLocker<QMutex> lock(&s_logMutex);
        s_log << message;
    }
    s_previousHandler(type, context, message);
}

QStringList logged()
{
    QMutexLocker<QMutex> lock(&s_logMutex);
    return s_log;
}

// Smooth colours with noise on top: a picture JPEG is made for, with detail
// in every block.
QImage photo(QSize size, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int noise = int(random.bounded(64));
            image.setPixel(x, y, qRgb((x * 7 + noise) & 0xff, (y * 5 + noise) & 0xff,
                                      (x * y + 3 * noise) & 0xff));
        }
    }
    return image;
}

// The system's libjpeg-turbo as an encoder, opened as the viewer opens it.
QByteArray turboJpeg(const QImage &image, int subsampling, int quality, int flags = 0)
{
    static void *const library = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return {};
    const auto init = reinterpret_cast<decltype(&tjInitCompress)>(
        dlvsym(library, "tjInitCompress", "TURBOJPEG_1.0"));
    const auto compress = reinterpret_cast<decltype(&tjCompress2)>(
        dlvsym(library, "tjCompress2", "TURBOJPEG_1.2"));
    const auto release =
        reinterpret_cast<decltype(&tjFree)>(dlvsym(library, "tjFree", "TURBOJPEG_1.2"));
    const auto destroy = reinterpret_cast<decltype(&tjDestroy)>(
        dlvsym(library, "tjDestroy", "TURBOJPEG_1.0"));
    tjhandle handle = init();
    unsigned char *data = nullptr;
    unsigned long size = 0;
    QByteArray jpeg;
    if (compress(handle, image.constBits(), image.width(), int(image.bytesPerLine()),
                 image.height(), TJPF_BGRX, &data, &size, subsampling, quality, flags) == 0)
        jpeg = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
    release(data);
    destroy(handle);
    return jpeg;
}

QByteArray qtJpeg(const QImage &image, int quality)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return buffer.data();
}

// The server sends the rectangle and then nothing more, keeping the
// connection: only the viewer can end it.
Script sendingAndStaying(QSize desktop, const QRect &rect, const QByteArray &jpeg)
{
    return opening(desktop.width(), desktop.height()) << step::send(tightJpegUpdate(rect, jpeg))
                                                      << step::stall();
}

// The rectangle as libvncclient's own decoder draws it: a bare client with
// the viewer's pixel format and no GotJpeg hook.
class LibraryDecoding
{
public:
    QImage draw(const Script &script, const QRect &rect)
    {
        ScriptedServer server(script);
        if (!server.start())
            return {};
        rfbClient *client = rfbGetClient(8, 3, 4);
        client->format.redShift = 16;
        client->format.greenShift = 8;
        client->format.blueShift = 0;
        free(client->serverHost);
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = server.port();
        client->GotFrameBufferUpdate = updated;
        rfbClientSetClientData(client, &s_tag, this);
        if (!rfbInitClient(client, nullptr, nullptr)) // frees the client on failure
            return {};
        QImage drawn;
        if (waitForUpdate(client))
            drawn = copy(client, rect);
        tjDestroy(client->tjhnd);
        free(client->frameBuffer);
        rfbClientCleanup(client);
        return drawn;
    }

private:
    static void updated(rfbClient *client, int, int, int, int)
    {
        static_cast<LibraryDecoding *>(rfbClientGetClientData(client, &s_tag))->m_updated = true;
    }

    bool waitForUpdate(rfbClient *client)
    {
        QDeadlineTimer deadline(TimeoutMs);
        while (!m_updated && !deadline.hasExpired()) {
            if (WaitForMessage(client, 100000) < 0 || !HandleRFBServerMessage(client))
                return false;
        }
        return m_updated;
    }

    static QImage copy(const rfbClient *client, const QRect &rect)
    {
        const QImage frame(client->frameBuffer, client->width, client->height, client->width * 4,
                           QImage::Format_RGB32);
        return frame.copy(rect);
    }

    static int s_tag;
    bool m_updated = false;
};
int LibraryDecoding::s_tag;

// Empty when image holds expected at offset (colours only), else where it
// first differs.
QString mismatch(const QImage &image, const QImage &expected, QPoint offset)
{
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb have = image.pixel(offset + QPoint(x, y)) & 0xffffff;
            const QRgb want = expected.pixel(x, y) & 0xffffff;
            if (have != want)
                return QStringLiteral("(%1, %2) is #%3, the library drew #%4")
                    .arg(offset.x() + x).arg(offset.y() + y)
                    .arg(have, 6, 16, QLatin1Char('0')).arg(want, 6, 16, QLatin1Char('0'));
        }
    }
    return QString();
}

// Whether every pixel of the desktop outside rect is still black.
bool blackOutside(const QImage &shown, QSize desktop, const QRect &rect)
{
    for (int y = 0; y < desktop.height(); ++y) {
        for (int x = 0; x < desktop.width(); ++x) {
            if (!rect.contains(x, y) && (shown.pixel(x, y) & 0xffffff) != 0)
                return false;
        }
    }
    return true;
}

} // namespace

class TestTightJpeg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void callsReachTheSystemLibrary();
    void systemFunctionsCallNoExportedFunction();
    void drawsAsTheLibraryDoes_data();
    void drawsAsTheLibraryDoes();
    void refusesAndEndsTheConnection_data();
    void refusesAndEndsTheConnection();
    void decoderWritesOnlyItsArea_data();
    void decoderWritesOnlyItsArea();
};

void TestTightJpeg::initTestCase()
{
    s_previousHandler = qInstallMessageHandler(recordLog);
    QVERIFY2(SystemTurboJpeg::get(), "the system's libjpeg-turbo (libturbojpeg0) is missing");
}

// libvncclient (and libvncserver, in this process) export TurboJPEG functions
// under the names the system library uses: looked up by name in the global
// scope, they are not the system's. The viewer's are, and the system library
// stays out of the global scope, where it could take over the others' calls.
void TestTightJpeg::callsReachTheSystemLibrary()
{
    const SystemTurboJpeg *api = SystemTurboJpeg::get();
    const QList<std::pair<const char *, void *>> functions = {
        {"tjInitDecompress", reinterpret_cast<void *>(api->initDecompress)},
        {"tjDecompressHeader3", reinterpret_cast<void *>(api->decompressHeader3)},
        {"tjDecompress2", reinterpret_cast<void *>(api->decompress2)},
        {"tjDestroy", reinterpret_cast<void *>(api->destroy)},
        {"tjGetErrorStr2", reinterpret_cast<void *>(api->getErrorStr2)},
    };
    for (const auto &[name, function] : functions) {
        Dl_info info{};
        QVERIFY2(dladdr(function, &info) && info.dli_fname, name);
        QVERIFY2(QByteArray(info.dli_fname).endsWith("/libturbojpeg.so.0"), info.dli_fname);
    }
    Dl_info global{};
    void *byName = dlsym(RTLD_DEFAULT, "tjDecompress2");
    QVERIFY(byName && dladdr(byName, &global) && global.dli_fname);
    QVERIFY2(!QByteArray(global.dli_fname).contains("libturbojpeg"), global.dli_fname);
    QVERIFY(!dlsym(RTLD_DEFAULT, "tjDecompressHeader3"));
}

// The system library is not in the global scope, but its own calls of its
// exported functions would still be looked up there first, and could land
// in libvncclient's copies: the functions the decoder calls make none (no
// call or jump through the PLT to a TurboJPEG function).
void TestTightJpeg::systemFunctionsCallNoExportedFunction()
{
    Dl_info info{};
    QVERIFY(dladdr(reinterpret_cast<void *>(SystemTurboJpeg::get()->decompress2), &info));
    const QString library = QString::fromLocal8Bit(info.dli_fname);
    static const QRegularExpression exportedCall(QStringLiteral("<tj\\w*@plt>"));
    for (const char *name : {"tjInitDecompress", "tjDecompressHeader3", "tjDecompress2",
                             "tjDestroy", "tjGetErrorStr2"}) {
        const QString function = QString::fromLatin1(name);
        QProcess objdump;
        objdump.start(QStringLiteral("objdump"),
                      {QStringLiteral("-d"), QStringLiteral("--disassemble=") + function, library});
        QVERIFY(objdump.waitForFinished(TimeoutMs));
        const QString code = QString::fromLocal8Bit(objdump.readAllStandardOutput());
        QVERIFY2(code.contains(QLatin1Char('<') + function + QStringLiteral("@@")), name);
        const QRegularExpressionMatch call = exportedCall.match(code);
        QVERIFY2(!call.hasMatch(),
                 qPrintable(function + QStringLiteral(" calls ") + call.captured()));
    }
}

void TestTightJpeg::drawsAsTheLibraryDoes_data()
{
    QTest::addColumn<QSize>("desktop");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QByteArray>("jpeg");
    const QImage picture = photo(QSize(48, 40), 1);
    const QImage odd = photo(QSize(37, 21), 2);
    const QSize desktop(80, 60);
    const QRect inside(10, 6, 48, 40);
    QTest::newRow("4:4:4, quality 95") << desktop << inside << turboJpeg(picture, TJSAMP_444, 95);
    QTest::newRow("4:2:2, quality 50") << desktop << inside << turboJpeg(picture, TJSAMP_422, 50);
    QTest::newRow("4:2:0, quality 5") << desktop << inside << turboJpeg(picture, TJSAMP_420, 5);
    QTest::newRow("4:4:0, quality 75") << desktop << inside << turboJpeg(picture, TJSAMP_440, 75);
    QTest::newRow("greyscale") << desktop << inside << turboJpeg(picture, TJSAMP_GRAY, 80);
    QTest::newRow("progressive") << desktop << inside
                                 << turboJpeg(picture, TJSAMP_420, 60, TJFLAG_PROGRESSIVE);
    QTest::newRow("37 x 21 on the bottom right edge, 4:2:0")
        << desktop << QRect(43, 39, 37, 21) << turboJpeg(odd, TJSAMP_420, 70);
    QTest::newRow("Qt's JPEG writer, whole desktop")
        << QSize(37, 21) << QRect(0, 0, 37, 21) << qtJpeg(odd, 75);
    QTest::newRow("1 x 1") << QSize(16, 16) << QRect(15, 0, 1, 1)
                           << turboJpeg(photo(QSize(1, 1), 3), TJSAMP_444, 90);
}

// The widget's own picture (what it paints) against the library's framebuffer
// for the same bytes.
void TestTightJpeg::drawsAsTheLibraryDoes()
{
    QFETCH(QSize, desktop);
    QFETCH(QRect, rect);
    QFETCH(QByteArray, jpeg);
    QVERIFY(!jpeg.isEmpty());
    const Script script = sendingAndStaying(desktop, rect, jpeg);
    const QImage expected = LibraryDecoding().draw(script, rect);
    QVERIFY2(!expected.isNull(), "libvncclient drew nothing");

    ScriptedServer server(script);
    QVERIFY(server.start());
    VncWidget viewer(QStringLiteral("127.0.0.1"), server.port(), QString());
    QSignalSpy ended(&viewer, &VncWidget::disconnected);
    QString difference = QStringLiteral("nothing shown");
    const bool same = QTest::qWaitFor([&] {
        difference = mismatch(grabbed(&viewer), expected, rect.topLeft());
        return difference.isEmpty() || !ended.isEmpty();
    }, TimeoutMs);
    QVERIFY2(same && ended.isEmpty(), qPrintable(difference));
    QVERIFY(blackOutside(grabbed(&viewer), desktop, rect));
}

void TestTightJpeg::refusesAndEndsTheConnection_data()
{
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<QString>("reason");
    const QByteArray picture = turboJpeg(photo(QSize(16, 16), 4), TJSAMP_420, 75);
    const QString outside = QStringLiteral("the rectangle is empty or not inside the framebuffer");
    const QString otherSize = QStringLiteral("the picture's size differs from its rectangle's");
    QByteArray overlong = qtJpeg(photo(QSize(16, 16), 5), 75);
    overlong.replace(4, 2, u16(0xffff)); // JFIF's segment length
    QTest::newRow("16 x 0 on the bottom edge") << QRect(0, 16, 16, 0) << picture << outside;
    QTest::newRow("0 x 0 in the bottom right corner") << QRect(16, 16, 0, 0) << picture << outside;
    QTest::newRow("0 x 16 on the right edge") << QRect(16, 0, 0, 16) << picture << outside;
    QTest::newRow("picture smaller than its rectangle")
        << QRect(0, 0, 16, 16) << turboJpeg(photo(QSize(8, 8), 6), TJSAMP_420, 75) << otherSize;
    // libvncclient would scale it down to fit.
    QTest::newRow("picture larger than its rectangle") << QRect(4, 4, 8, 8) << picture << otherSize;
    QTest::newRow("first segment runs past the data")
        << QRect(0, 0, 16, 16) << overlong << QString();
    QTest::newRow("cut short in the scan") << QRect(0, 0, 16, 16)
                                           << picture.left(picture.size() - 40) << QString();
    QTest::newRow("not a JPEG") << QRect(0, 0, 16, 16) << QByteArray(300, '\x5a') << QString();
}

// The server keeps the connection after the rectangle: only the refusal ends
// it, with the usual reason, and the refusal is logged with what was wrong.
void TestTightJpeg::refusesAndEndsTheConnection()
{
    QFETCH(QRect, rect);
    QFETCH(QByteArray, jpeg);
    QFETCH(QString, reason);
    ScriptedServer server(sendingAndStaying(QSize(16, 16), rect, jpeg));
    QVERIFY(server.start());
    const qsizetype logStart = logged().size();
    VncWidget viewer(QStringLiteral("127.0.0.1"), server.port(), QString());
    QSignalSpy ended(&viewer, &VncWidget::disconnected);
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, TimeoutMs);
    QCOMPARE(ended.first().first().toString(), ServerClosed);
    const QString refusal = QStringLiteral("Tight JPEG rectangle %1x%2 at (%3, %4) refused: %5")
                                .arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y())
                                .arg(reason);
    const QStringList lines = logged().mid(logStart);
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
        return line.startsWith(refusal);
    });
    QVERIFY2(found, qPrintable(QStringLiteral("no \"%1\" in:\n%2")
                                   .arg(refusal, lines.join(QString()))));
}

void TestTightJpeg::decoderWritesOnlyItsArea_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<bool>("decoded");
    const QByteArray picture = turboJpeg(photo(QSize(24, 16), 7), TJSAMP_422, 80);
    const QByteArray larger = turboJpeg(photo(QSize(48, 32), 8), TJSAMP_444, 80);
    QTest::newRow("its size") << picture << true;
    QTest::newRow("twice its size") << larger << false;
    for (int cut : {2, 20, 200, int(picture.size()) - 10, int(picture.size()) - 2})
        QTest::addRow("cut after %d bytes", cut) << picture.left(cut) << false;
}

// Decoded into the middle of a canvas three times its size: every byte
// around the 24 x 16 area keeps its value, whatever the data.
void TestTightJpeg::decoderWritesOnlyItsArea()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(bool, decoded);
    const QSize area(24, 16);
    const int pitch = area.width() * 3 * 4;
    const uint8_t canary = 0xa5;
    QByteArray canvas(pitch * area.height() * 3, char(canary));
    uint8_t *topLeft = reinterpret_cast<uint8_t *>(canvas.data()) + area.height() * pitch
        + area.width() * 4;
    JpegDecoder decoder;
    QCOMPARE(decoder.decode(reinterpret_cast<const uint8_t *>(jpeg.constData()),
                            size_t(jpeg.size()), topLeft, pitch, area),
             decoded);
    const QRect inside(area.width() * 4, area.height(), area.width() * 4, area.height());
    for (int y = 0; y < area.height() * 3; ++y) {
        for (int x = 0; x < pitch; ++x) {
            if (!inside.contains(x, y))
                QVERIFY2(uint8_t(canvas[y * pitch + x]) == canary,
                         qPrintable(QStringLiteral("byte %1 of row %2").arg(x).arg(y)));
        }
    }
}

QTEST_MAIN(TestTightJpeg)
#include "tst_tightjpeg.moc"

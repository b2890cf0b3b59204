#include "connection/jpegdecoder.h"

#include <QtGlobal>

#include <turbojpeg.h>

#include <dlfcn.h>

// The soname of Debian's libturbojpeg0 (libjpeg-turbo 2.1).
static const char TurboJpegLibrary[] = "libturbojpeg.so.0";

template <typename Function>
static bool resolve(void *library, Function *function, const char *name, const char *version)
{
    *function = reinterpret_cast<Function>(dlvsym(library, name, version));
    return *function != nullptr;
}

// Each function under the symbol version that brought it in.
static bool resolveAll(void *library, SystemTurboJpeg *api)
{
    return resolve(library, &api->initDecompress, "tjInitDecompress", "TURBOJPEG_1.0")
        && resolve(library, &api->decompressHeader3, "tjDecompressHeader3", "TURBOJPEG_1.4")
        && resolve(library, &api->decompress2, "tjDecompress2", "TURBOJPEG_1.2")
        && resolve(library, &api->destroy, "tjDestroy", "TURBOJPEG_1.0")
        && resolve(library, &api->getErrorStr2, "tjGetErrorStr2", "TURBOJPEG_2.0");
}

static const SystemTurboJpeg *load()
{
    static SystemTurboJpeg api{};
    void *library = dlopen(TurboJpegLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library || !resolveAll(library, &api))
        return nullptr;
    return &api;
}

const SystemTurboJpeg *SystemTurboJpeg::get()
{
    static const SystemTurboJpeg *const loaded = load();
    return loaded;
}

// QImage::Format_RGB32: one native 32-bit word 0xffRRGGBB a pixel.
static constexpr int Rgb32PixelFormat = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB;

// A warning means the data was damaged (cut short, a bad code, bytes out of
// place) and the decoder made up what was missing: the server's encoder never
// writes such data, so it counts as corrupt and decoding stops at once. The
// number of progressive scans is bounded, which a hostile server could
// otherwise make decoding one small picture take minutes.
static constexpr int DecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

JpegDecoder::~JpegDecoder()
{
    if (m_handle)
        SystemTurboJpeg::get()->destroy(m_handle);
}

bool JpegDecoder::fail(const char *reason)
{
    m_error = reason;
    return false;
}

bool JpegDecoder::ready()
{
    const SystemTurboJpeg *api = SystemTurboJpeg::get();
    if (!api)
        return fail("the system's libjpeg-turbo (libturbojpeg.so.0) could not be loaded");
    if (!m_handle)
        m_handle = api->initDecompress();
    return m_handle || fail("no JPEG decoder could be made");
}

bool JpegDecoder::decode(const uint8_t *data, size_t length, uint8_t *target, int pitch, QSize size)
{
    if (!ready())
        return false;
    const SystemTurboJpeg *api = SystemTurboJpeg::get();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourSpace = 0;
    if (api->decompressHeader3(m_handle, data, length, &width, &height, &subsampling, &colourSpace))
        return fail(api->getErrorStr2(m_handle));
    if (QSize(width, height) != size)
        return fail("the picture's size differs from its rectangle's");
    if (api->decompress2(m_handle, data, length, target, width, pitch, height, Rgb32PixelFormat,
                         DecodeFlags))
        return fail(api->getErrorStr2(m_handle));
    return true;
}

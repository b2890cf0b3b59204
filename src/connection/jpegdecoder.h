// Decodes JPEG pictures with the system's libjpeg-turbo (its TurboJPEG API).
//
// libvncclient exports a TurboJPEG wrapper of its own under the same,
// unversioned names (tjInitDecompress, tjDecompress2, tjDestroy, ...). Linked
// by name, our calls could bind to whichever library the dynamic linker
// searches first, and the system library, loaded into the global scope, could
// take over the calls of libvncclient and libvncserver as well. So the system
// library is opened with dlopen (RTLD_LOCAL: nothing else binds to it) and
// each function is looked up in it alone, by name and symbol version. The
// functions used here call no exported function of their own library (none
// goes through its PLT), so the other copies cannot reach into them either.
// RTLD_DEEPBIND would say the same for any build, but the sanitizer runtimes
// refuse to run a program that uses it.
#pragma once

#include <QSize>

#include <cstddef>
#include <cstdint>

// The functions of the system's libjpeg-turbo that the decoder calls, or
// null when the library or one of them is missing.
struct SystemTurboJpeg
{
    using Handle = void *;
    Handle (*initDecompress)();
    int (*decompressHeader3)(Handle, const unsigned char *, unsigned long, int *, int *, int *,
                             int *);
    int (*decompress2)(Handle, const unsigned char *, unsigned long, unsigned char *, int, int,
                       int, int, int);
    int (*destroy)(Handle);
    char *(*getErrorStr2)(Handle);

    // Loaded once per process, on first use; never unloaded.
    static const SystemTurboJpeg *get();
};

// One decoder; not thread-safe (one per connection).
class JpegDecoder
{
public:
    JpegDecoder() = default;
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

    // Decodes a JPEG picture of exactly size pixels into target: rows pitch
    // bytes apart, 4 bytes a pixel laid out as QImage::Format_RGB32. Nothing
    // outside size.width() x size.height() pixels of target is written. False
    // when the data is not a JPEG of that size, or the decoder reports it
    // corrupt (a warning included); the area may then be partly written.
    bool decode(const uint8_t *data, size_t length, uint8_t *target, int pitch, QSize size);

    // Why the last decode failed.
    const char *lastError() const { return m_error; }

private:
    bool ready();
    bool fail(const char *reason);

    SystemTurboJpeg::Handle m_handle = nullptr;
    const char *m_error = "";
};

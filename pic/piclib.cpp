// Front end of the picture library: record release, big-endian stream readers,
// loading by probing the data, and layout conversion by request.
#include "pic.h"
#include "pic_private.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

void pic_free(PICTURE *pic)
{
    if (!pic)
        return;
    std::free(pic->Palette);
    std::free(pic->Bitmap);
    std::free(pic);
}

int freadshort(std::FILE *stream, int16_t *dst)
{
    unsigned char b[2];
    if (std::fread(b, 1, 2, stream) != 2)
        return 1;
    *dst = (int16_t)(uint16_t)(b[0] << 8 | b[1]);
    return 0;
}

int freadlong(std::FILE *stream, int32_t *dst)
{
    unsigned char b[4];
    if (std::fread(b, 1, 4, stream) != 4)
        return 1;
    *dst = (int32_t)((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
    return 0;
}

pic_bytes::~pic_bytes()
{
    std::free(data);
}

namespace {

// pic_open parses a file from memory once it has read it whole; a memory
// stream has no descriptor to ask for its size, so the readers learn it here.
struct memory_stream {
    const std::FILE *stream = nullptr;
    int64_t size = 0;
};
thread_local memory_stream t_memory;

// Bytes left in a regular file (or pic_open's memory copy of one) from the
// current position, or -1 when the stream's size cannot be known (a pipe, a
// caller's memory stream).
int64_t bytes_left(std::FILE *stream)
{
    if (stream == t_memory.stream) {
        const long pos = std::ftell(stream);
        return pos < 0 || pos > t_memory.size ? -1 : t_memory.size - pos;
    }
    const int fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const long pos = std::ftell(stream);
    if (pos < 0 || pos > st.st_size)
        return -1;
    return (int64_t)st.st_size - pos;
}

bool grow(pic_bytes &buf, size_t size)
{
    void *p = std::realloc(buf.data, size ? size : 1);
    if (!p)
        return false;
    buf.data = static_cast<uint8_t *>(p);
    return true;
}

} // namespace

bool pic_read_exact(std::FILE *stream, uint64_t n, pic_bytes &buf)
{
    buf.size = 0;
    if (n > SIZE_MAX / 2)
        return false;
    const int64_t left = bytes_left(stream);
    if (left >= 0) {
        if (n > (uint64_t)left || !grow(buf, (size_t)n))
            return false;
        buf.size = std::fread(buf.data, 1, (size_t)n, stream);
        return buf.size == n;
    }
    // Unknown size: start at 64 KiB and double, so the block never exceeds
    // twice what arrived.
    size_t step = 1 << 16;
    while (buf.size < n) {
        const size_t want = (size_t)std::min<uint64_t>(n - buf.size, step);
        if (!grow(buf, buf.size + want))
            return false;
        const size_t got = std::fread(buf.data + buf.size, 1, want, stream);
        buf.size += got;
        if (got != want)
            return false;
        step = std::min<size_t>(step * 2, (size_t)1 << 30);
    }
    return true;
}

bool pic_read_to_end(std::FILE *stream, pic_bytes &buf)
{
    buf.size = 0;
    const int64_t left = bytes_left(stream);
    size_t step = left > 0 ? (size_t)std::min<int64_t>(left, (int64_t)SIZE_MAX / 2) + 1 : (size_t)1 << 16;
    for (;;) {
        if (!grow(buf, buf.size + step))
            return false;
        const size_t got = std::fread(buf.data + buf.size, 1, step, stream);
        buf.size += got;
        if (got < step)
            return !std::ferror(stream);
        step = std::min<size_t>(buf.size, (size_t)1 << 30);
    }
}

size_t pic_peek(std::FILE *stream, void *buf, size_t n)
{
    const long pos = std::ftell(stream);
    if (pos < 0)
        return 0;
    const size_t got = std::fread(buf, 1, n, stream);
    std::fseek(stream, pos, SEEK_SET);
    return got;
}

bool pic_skip(std::FILE *stream, uint64_t n)
{
    unsigned char tmp[4096];
    while (n > 0) {
        const size_t want = (size_t)std::min<uint64_t>(n, sizeof tmp);
        if (std::fread(tmp, 1, want, stream) != want)
            return false;
        n -= want;
    }
    return true;
}

namespace {

// The requested layout of a native load: whatever the file holds.
constexpr int kNative = -1;

// A reader's result: the picture in the layout asked for (none for a native
// load), or null, the picture freed, when reading or converting failed.
PICTURE *finish(PICTURE *pic, int status, int type)
{
    if (status == 0 && type != kNative)
        status = pic_convert(pic, type);
    if (status != 0) {
        pic_free(pic);
        return nullptr;
    }
    return pic;
}

// The reader the data calls for, then the conversion asked for (none for a
// native load, which also offers TGA whatever its caller wants).
PICTURE *read_stream(std::FILE *stream, int type, int flags)
{
    PICTURE *pic = static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE)));
    if (!pic)
        return nullptr;
    int status = 1;
    if (pic_isiff(stream))
        status = pic_readiff(pic, stream, flags);
    else if (pic_ispng(stream))
        status = pic_png_read(pic, stream);
    else if (pic_istga(stream) && (type == PICT_24BIT || type == kNative))
        status = pic_tga_read(pic, stream);
    return finish(pic, status, type);
}

} // namespace

PICTURE *pic_read(std::FILE *stream, int type, int flags)
{
    return read_stream(stream, type, flags);
}

namespace {

// Files up to this size are read whole before they are parsed: for them the
// system calls saved count; larger ones are read as a stream, sparing a copy.
constexpr int64_t kWholeFileMax = (int64_t)1 << 20;

} // namespace

// The reader the bytes of a whole file call for, reading them in place; then
// the conversion asked for, as read_stream does. TGA, which has no signature
// and is rare, goes through a memory stream.
PICTURE *pic_read_memory(const uint8_t *data, size_t size, int type, int flags)
{
    PICTURE *pic = static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE)));
    if (!pic)
        return nullptr;
    int status = 1;
    if (pic_iff_signature(data, size)) {
        status = pic_iff_read_memory(pic, data, size, flags);
    } else if (pic_png_signature(data, size)) {
        status = pic_png_read_memory(pic, data, size);
    } else if (type == PICT_24BIT || type == kNative) {
#if defined(_WIN32)
        status = 1;
#else
        if (std::FILE *m = fmemopen(const_cast<uint8_t *>(data), size, "rb")) {
            t_memory = {m, (int64_t)size};
            status = pic_tga_read(pic, m);
            t_memory = {};
            std::fclose(m);
        }
#endif
    }
    return finish(pic, status, type);
}

namespace {

// A regular file read whole in one go and parsed from memory: one read, where
// the stream would seek back after the probe, check its size per chunk and
// copy each chunk. Null with *handled false when the file is not such a file.
PICTURE *read_whole(std::FILE *f, int type, int flags, bool *handled)
{
    *handled = false;
#if defined(_WIN32)
    (void)f, (void)type, (void)flags;
    return nullptr;
#else
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kWholeFileMax)
        return nullptr;
    *handled = true;
    const size_t size = (size_t)st.st_size;
    pic_bytes data;
    data.data = static_cast<uint8_t *>(std::malloc(size));
    if (!data.data)
        return nullptr;
    std::setvbuf(f, nullptr, _IONBF, 0); // straight into the block
    if (std::fread(data.data, 1, size, f) != size)
        return nullptr;
    return pic_read_memory(data.data, size, type, flags);
#endif
}

} // namespace

namespace {

PICTURE *open_file(const char *path, int type, int flags)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    bool handled;
    PICTURE *pic = read_whole(f, type, flags, &handled);
    if (!handled)
        pic = read_stream(f, type, flags);
    std::fclose(f);
    return pic;
}

} // namespace

PICTURE *pic_open(const char *path, int type, int flags)
{
    return open_file(path, type, flags);
}

PICTURE *pic_open_native(const char *path, int flags)
{
    return open_file(path, kNative, flags);
}

int pic_convert(PICTURE *pic, int type)
{
    if (pic->Type == type)
        return 0;
    switch (type) {
    case PICT_8BIT_CHUNKY:
        return pic_iplanar2chunky(pic);
    case PICT_8BIT_CHUNKY_X:
        if (pic_iplanar2chunky(pic) != 0)
            return 1;
        return pic_chunky2xchunky(pic);
    case PICT_24BIT:
        if (pic_iplanar2chunky(pic) != 0)
            return 1;
        return pic_chunky224b(pic);
    default:
        return 1;
    }
}

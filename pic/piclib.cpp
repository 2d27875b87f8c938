// Front end of the picture library: record release, loading by probing the
// data, and layout conversion by request.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

void pic_free(PICTURE *pic)
{
    if (!pic)
        return;
    std::free(pic->Palette);
    std::free(pic->Bitmap);
    std::free(pic->Alpha);
    std::free(pic);
}

namespace {

// The requested layout of a native load: whatever the file holds.
constexpr int kNative = -1;

// A native load reads TGA as pic_open_any does, from the whole file.
int read_tga_any(PICTURE *pic, std::FILE *stream)
{
    pic_bytes data;
    return pic_read_rest(stream, data) ? pic_tga_any_read_memory(pic, data.data, data.size) : -1;
}

} // namespace

void *pic_alloc_large(size_t n)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = (size_t)2 << 20;
    if (n >= 2 * kHuge) {
        void *p = nullptr;
        if (posix_memalign(&p, kHuge, n) != 0)
            return nullptr;
        madvise(p, n, MADV_HUGEPAGE); // only advice: the block works the same without it
        return p;
    }
#endif
    return std::malloc(n ? n : 1);
}

PICTURE *pic_finish(PICTURE *pic, int status, int type)
{
    if (status == 0 && type != kNative) {
        const bool true_colour = pic->Type == PICT_24BIT;
        status = pic_convert(pic, type);
        if (status != 0 && true_colour && pic_last_format()[0])
            pic_fail(PIC_ERR_TRUE_COLOUR, "a true-colour %s does not convert to 8-bit pixels", pic_last_format());
    }
    if (status != 0) {
        // Every failure records its reason; this only guards the contract.
        if (pic_last_error() == PIC_ERR_NONE)
            pic_fail(PIC_ERR_CORRUPT, "unreadable picture data");
        pic_free(pic);
        return nullptr;
    }
    return pic;
}

PICTURE *pic_new_record()
{
    PICTURE *pic = static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE)));
    if (!pic)
        pic_fail(PIC_ERR_MEMORY, "out of memory");
    return pic;
}

// What the first bytes show, for pic_last_format.
void pic_note_format(const uint8_t *b, size_t n)
{
    const char *foreign = pic_foreign_format(b, n);
    if (pic_iff_signature(b, n))
        pic_set_format(std::memcmp(b + 8, "ILBM", 4) == 0 ? "ILBM" : "PBM");
    else if (pic_png_signature(b, n))
        pic_set_format("PNG");
    else if (pic_tga_plausible(b, n))
        pic_set_format("TGA");
    else
        pic_set_format(foreign ? foreign : "");
}

namespace {

// Why data that neither the IFF nor the PNG reader took failed to load: the
// TGA reader's own reason for what looks like TGA (or, when TGA was not
// offered, that it loads only as 24-bit pixels); for anything else, what the
// data is, as far as its signature tells.
void explain_refusal(const uint8_t *b, size_t n, bool tga_tried)
{
    if (!pic_tga_plausible(b, n))
        pic_fail_unreadable(b, n);
    else if (!tga_tried)
        pic_fail(PIC_ERR_TRUE_COLOUR, "TGA data, which this library loads only as 24-bit pixels");
    else if (pic_last_error() == PIC_ERR_NONE)
        pic_fail(PIC_ERR_CORRUPT, "unreadable TGA data");
}

// The reader the data calls for, then the conversion asked for (none for a
// native load, which reads every TGA whatever its caller wants).
PICTURE *read_stream(std::FILE *stream, int type, int flags)
{
    uint8_t head[18]; // enough for every signature and a TGA header
    // A stream that cannot seek (a pipe) cannot be probed: only TGA, which
    // has no signature, can be read from it.
    const bool probed = std::ftell(stream) >= 0;
    const size_t n = pic_peek(stream, head, sizeof head);
    pic_note_format(head, n);
    PICTURE *pic = pic_new_record();
    if (!pic)
        return nullptr;
    int status = 1;
    if (pic_iff_signature(head, n)) {
        status = pic_readiff(pic, stream, flags);
    } else if (pic_png_signature(head, n)) {
        status = pic_png_read(pic, stream);
    } else {
        const bool tga = type == PICT_24BIT || type == kNative;
        if (type == kNative)
            status = read_tga_any(pic, stream);
        else if (type == PICT_24BIT)
            status = pic_tga_read(pic, stream);
        if (status != 0 && probed)
            explain_refusal(head, n, tga);
        else if (status != 0 && !tga)
            pic_fail(PIC_ERR_FORMAT, "not a format this library reads");
        else if (status == 0)
            pic_set_format("TGA");
    }
    return pic_finish(pic, status, type);
}

} // namespace

PICTURE *pic_read(std::FILE *stream, int type, int flags)
{
    pic_reason_clear();
    pic_set_format("");
    return read_stream(stream, type, flags);
}

namespace {

// Files up to this size are read whole before they are parsed: for them the
// system calls saved count; larger ones are read as a stream, sparing a copy.
constexpr int64_t kWholeFileMax = (int64_t)1 << 20;

} // namespace

// The reader the bytes of a whole file call for, reading them in place; then
// the conversion asked for, as read_stream does.
PICTURE *pic_read_memory(const uint8_t *data, size_t size, int type, int flags)
{
    pic_reason_clear();
    pic_set_format("");
    pic_note_format(data, size);
    PICTURE *pic = pic_new_record();
    if (!pic)
        return nullptr;
    int status = 1;
    if (pic_iff_signature(data, size)) {
        status = pic_iff_read_memory(pic, data, size, flags);
    } else if (pic_png_signature(data, size)) {
        status = pic_png_read_memory(pic, data, size);
    } else {
        const bool tga = type == PICT_24BIT || type == kNative;
        if (type == kNative)
            status = pic_tga_any_read_memory(pic, data, size);
        else if (type == PICT_24BIT)
            status = pic_tga_read_memory(pic, data, size);
        if (status != 0)
            explain_refusal(data, size, tga);
        else
            pic_set_format("TGA");
    }
    return pic_finish(pic, status, type);
}

PICTURE *pic_read_memory_native(const uint8_t *data, size_t size, int flags)
{
    return pic_read_memory(data, size, kNative, flags);
}

int pic_read_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    if (pic_iff_signature(data, size)) {
        // The chunks of the form, each padded to an even length, up to BMHD.
        for (size_t pos = 12; size >= 8 && pos <= size - 8;) {
            const uint32_t len = pic_be32(data + pos + 4);
            if (std::memcmp(data + pos, "BMHD", 4) == 0) {
                if (len < 4 || len > size - pos - 8)
                    return -1;
                *width = pic_be16(data + pos + 8);
                *height = pic_be16(data + pos + 10);
                return 0;
            }
            if (len > size - pos - 8)
                return -1;
            pos += 8 + (size_t)len + (len & 1);
        }
        return -1;
    }
    if (pic_png_signature(data, size)) {
        // IHDR comes first: its width and height, 32 bits each.
        if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
            return -1;
        const uint32_t w = pic_be32(data + 16), h = pic_be32(data + 20);
        *width = (int32_t)std::min<uint32_t>(w, INT32_MAX);
        *height = (int32_t)std::min<uint32_t>(h, INT32_MAX);
        return 0;
    }
    // TGA, which has no signature: an 18-byte header of a kind TGA defines
    // (a colour map or none; colour-mapped, true-colour or grey, raw or run-
    // length; a pixel size TGA uses), so that other data claims no size.
    if (size < 18 || data[1] > 1)
        return -1;
    const uint8_t type = data[2] & ~8, bits = data[16];
    if (type < 1 || type > 3 || (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32))
        return -1;
    *width = pic_le16(data + 12);
    *height = pic_le16(data + 14);
    return 0;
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
    if (!data.data) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IONBF, 0); // straight into the block
    if (pic_fread(data.data, size, f) != size) {
        if (std::ferror(f))
            pic_fail(PIC_ERR_READ, "%s", std::strerror(errno));
        else
            pic_fail(PIC_ERR_READ, "the file shrank while it was read");
        return nullptr;
    }
    return pic_read_memory(data.data, size, type, flags);
#endif
}

} // namespace

std::FILE *pic_open_file(const char *path)
{
    pic_reason_clear();
    pic_set_format("");
    std::FILE *f;
    do // an open a signal interrupts is tried again
        f = std::fopen(path, "rb");
    while (!f && errno == EINTR);
    if (!f) {
        const int err = errno;
        pic_fail(PIC_ERR_OPEN, "%s", std::strerror(err));
        errno = err;
        return nullptr;
    }
    // A directory opens for reading on some systems, and then reads nothing.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        pic_fail(PIC_ERR_OPEN, "a directory, not a file");
        return nullptr;
    }
    return f;
}

namespace {

PICTURE *open_file(const char *path, int type, int flags)
{
    std::FILE *f = pic_open_file(path);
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
    pic_reason_clear();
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
        pic_fail(PIC_ERR_LAYOUT, "no conversion to layout %d", type);
        return 1;
    }
}

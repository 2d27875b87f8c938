// Front end of the picture library: record release, loading by probing the
// data, and layout conversion by request.
#include "pic.h"
#include "piclib.h"
#include "picreason.h"
#include "formats/formats.h"
#include "picstream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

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

// A reader on the rest of a stream, read whole.
int read_rest(PICTURE *pic, std::FILE *stream, int flags, bool strict,
              int (*read_memory)(PICTURE *, const uint8_t *, size_t, int, bool))
{
    pic_bytes data;
    return pic_read_rest(stream, data) ? read_memory(pic, data.data, data.size, flags, strict) : -1;
}

} // namespace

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
    if (const pic_format *f = pic_format_of(head, n, true)) {
        status = f->read_stream ? f->read_stream(pic, stream, flags) : read_rest(pic, stream, flags, true, f->read_memory);
    } else {
        // TGA, which has no signature; a native load reads it as
        // pic_open_any does.
        const bool tga = type == PICT_24BIT || type == kNative;
        if (type == kNative)
            status = read_rest(pic, stream, flags, false, pic_tga_read_memory);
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
    if (const pic_format *f = pic_format_of(data, size, true)) {
        status = f->read_memory(pic, data, size, flags, true);
    } else {
        const bool tga = type == PICT_24BIT || type == kNative;
        if (tga)
            status = pic_tga_read_memory(pic, data, size, flags, type == PICT_24BIT);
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

namespace {

// A conversion of two steps from 8 bit planes: planar to chunky, then
// `second`. The steps run on a copy of the planes, which replaces the
// picture's only when both succeed, so that a failed second step leaves the
// picture as it was. `failed` is the result for a failure of the first step.
int convert_from_planes(PICTURE *pic, int (*second)(PICTURE *), int failed)
{
    const bool planes = pic->Type == PICT_PLANAR_INTERLEAVED && pic->Depth == 8 && pic->Width > 0 && pic->Height > 0;
    if (!planes) // the first step changes nothing: it fails, or the picture is chunky
        return pic_iplanar2chunky(pic) != 0 ? failed : second(pic);
    const size_t size = (size_t)pic->Height * 8 * ((((size_t)pic->Width + 15) >> 4) * 2);
    PICTURE work = *pic;
    work.Bitmap = static_cast<uint8_t *>(pic_alloc_large(size));
    if (!work.Bitmap)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), failed;
    std::memcpy(work.Bitmap, pic->Bitmap, size);
    int status = pic_iplanar2chunky(&work) != 0 ? failed : second(&work);
    if (status != 0) {
        std::free(work.Bitmap);
        return status;
    }
    std::free(pic->Bitmap);
    *pic = work; // the palette too, which the step to 24-bit frees
    return 0;
}

} // namespace

int pic_convert(PICTURE *pic, int type)
{
    pic_reason_clear();
    if (pic->Type == type)
        return 0;
    switch (type) {
    case PICT_8BIT_CHUNKY:
        return pic_iplanar2chunky(pic);
    case PICT_8BIT_CHUNKY_X:
        return convert_from_planes(pic, pic_chunky2xchunky, 1);
    case PICT_24BIT:
        return convert_from_planes(pic, pic_chunky224b, 1);
    default:
        pic_fail(PIC_ERR_LAYOUT, "no conversion to layout %d", type);
        return 1;
    }
}

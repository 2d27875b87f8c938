// Front end of the picture library: record release, loading by probing the
// data, and layout conversion by request.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <cstdlib>
#include <sys/stat.h>

void pic_free(PICTURE *pic)
{
    if (!pic)
        return;
    std::free(pic->Palette);
    std::free(pic->Bitmap);
    std::free(pic);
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

// A native load reads TGA as pic_open_any does, from the whole file.
int read_tga_any(PICTURE *pic, std::FILE *stream)
{
    pic_bytes data;
    return pic_read_to_end(stream, data) ? pic_tga_any_read_memory(pic, data.data, data.size) : -1;
}

// The reader the data calls for, then the conversion asked for (none for a
// native load, which reads every TGA whatever its caller wants).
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
    else if (type == kNative)
        status = read_tga_any(pic, stream);
    else if (pic_istga(stream) && type == PICT_24BIT)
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
// the conversion asked for, as read_stream does.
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
    } else if (type == kNative) {
        status = pic_tga_any_read_memory(pic, data, size);
    } else if (type == PICT_24BIT) {
        status = pic_tga_read_memory(pic, data, size);
    }
    return finish(pic, status, type);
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

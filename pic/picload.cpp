// The one loading call, pic_load: a source and an options record, through
// the loads by either rule (piclib.cpp, picany.cpp), with a ceiling on
// pixels and the map applied as the file is read; and pic_load_info, a
// picture's header without its pixels (formats/picinfo.cpp).
#include "pic.h"
#include "piclib.h"
#include "picreason.h"
#include "picstream.h"
#include "formats/formats.h"
#include "colour/picmap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Returns false with the reason recorded at the first check that fails. `src` may be null, since
// that is tested before its kind is looked at; `o` may not.
bool valid(const pic_source *src, const pic_load_options *o)
{
    if (!src || src->kind < PIC_SOURCE_PATH || src->kind > PIC_SOURCE_MEMORY)
        return pic_fail(PIC_ERR_ARGUMENT, "no source of a known kind");
    // Null data is accepted for a memory source of size 0, which goes on to the readers as an
    // empty file.
    if ((src->kind == PIC_SOURCE_PATH && !src->path) || (src->kind == PIC_SOURCE_STREAM && !src->stream) ||
        (src->kind == PIC_SOURCE_MEMORY && !src->data && src->size != 0))
        return pic_fail(PIC_ERR_ARGUMENT, "a source without its path, stream or data");
    if (o->rule != PIC_RULE_STRICT && o->rule != PIC_RULE_LENIENT)
        return pic_fail(PIC_ERR_ARGUMENT, "loading rule %d; 0 or 1", o->rule);
    if (o->layout < PIC_LAYOUT_NATIVE || o->layout >= PICT_NROF)
        return pic_fail(PIC_ERR_ARGUMENT, "layout %d; -1 to %d", o->layout, PICT_NROF - 1);
    if (o->max_pixels < 0)
        return pic_fail(PIC_ERR_ARGUMENT, "a ceiling of %lld pixels", (long long)o->max_pixels);
    // Mapping yields 8-bit chunky, so native and that layout both describe the result; another
    // layout is refused rather than ignored.
    if (o->map && o->layout != PIC_LAYOUT_NATIVE && o->layout != PICT_8BIT_CHUNKY)
        return pic_fail(PIC_ERR_ARGUMENT, "layout %d for a mapped picture, which is 8-bit chunky", o->layout);
    return true;
}

// True, with the reason recorded, when the picture is too large; a ceiling of 0 means none. A
// 100x50 picture passes a ceiling of 5000 and fails one of 4999. The 64-bit parameters keep the
// product of two 32-bit sides from overflowing.
bool over_ceiling(const pic_load_options *o, int64_t w, int64_t h)
{
    if (o->max_pixels <= 0 || w * h <= o->max_pixels)
        return false;
    return !pic_fail(PIC_ERR_TOO_LARGE, "%lldx%lld pixels, more than the %lld this load takes", (long long)w,
                     (long long)h, (long long)o->max_pixels);
}

// The load on a whole file in memory.
PICTURE *load_memory(const uint8_t *data, size_t size, const pic_load_options *o)
{
    int32_t w, h;
    // Testing the header's size first refuses a large picture before its pixels are read. A failed
    // size read is no error here: the load goes ahead and the check after it applies.
    if (o->max_pixels > 0 && pic_read_size_memory(data, size, &w, &h) == 0 && over_ceiling(o, w, h)) {
        pic_note_format(data, size);
        return nullptr;
    }
    PICTURE *pic;
    if (o->map && o->rule == PIC_RULE_LENIENT) {
        // The mapped read leaves this clearing to its caller; doing it here also drops anything
        // the size read above recorded.
        pic_reason_clear();
        pic_set_format("");
        pic = pic_read_mapped_memory(data, size, o->map, nullptr, o->flags);
    } else if (o->rule == PIC_RULE_STRICT) {
        // A map's transparent entry takes the opacity, which is read for it.
        const int flags = o->map && o->map->opt.transparent >= 0 ? o->flags | PIC_KEEP_ALPHA : o->flags;
        // With a map the picture is asked for as read, so that the map works on the file's own
        // colours.
        pic = pic_read_memory(data, size, o->map ? PIC_LAYOUT_NATIVE : o->layout, flags);
        // Planes become chunky before the map takes them.
        if (pic && o->map &&
            ((pic->Type == PICT_PLANAR_INTERLEAVED && pic_convert(pic, PICT_8BIT_CHUNKY) != 0) ||
             pic_map_picture(o->map, pic) != 0)) {
            pic_free(pic);
            pic = nullptr;
        }
    } else {
        // This read takes no layout, so any conversion follows as a separate step.
        pic = pic_read_any_memory(data, size, o->flags);
        if (pic && o->layout != PIC_LAYOUT_NATIVE && pic_convert(pic, o->layout) != 0) {
            pic_free(pic);
            pic = nullptr;
        }
    }
    // A picture whose header told no size is held to the ceiling now.
    if (pic && over_ceiling(o, pic->Width, pic->Height)) {
        pic_free(pic);
        pic = nullptr;
    }
    return pic;
}

// The rest of a stream, whole; false, the reason recorded, when reading fails.
bool read_rest(std::FILE *stream, pic_bytes &bytes)
{
    return pic_read_rest(stream, bytes);
}

} // namespace

// Zeroing leaves no flags, no map and no ceiling. Callers must set their own fields after this
// call, as it overwrites the whole record.
void pic_load_defaults(pic_load_options *opt)
{
    std::memset(opt, 0, sizeof *opt);
    opt->rule = PIC_RULE_STRICT;
    opt->layout = PICT_8BIT_CHUNKY;
}

PICTURE *pic_load(const pic_source *src, const pic_load_options *opt)
{
    pic_reason_clear();
    pic_set_format("");
    pic_load_options defaults;
    pic_load_defaults(&defaults);
    const pic_load_options *o = opt ? opt : &defaults;
    if (!valid(src, o))
        return nullptr;
    // True when neither the lenient rule, a map nor a ceiling needs the whole file in memory.
    const bool plain = o->rule == PIC_RULE_STRICT && !o->map && o->max_pixels == 0;
    switch (src->kind) {
    case PIC_SOURCE_MEMORY:
        return load_memory(src->data, src->size, o);
    case PIC_SOURCE_STREAM: {
        // The strict rule on its own reads as pic_read does, the stream left
        // where the picture ended.
        if (plain && o->layout != PIC_LAYOUT_NATIVE)
            return pic_read(src->stream, o->layout, o->flags);
        // Other stream loads, strict native ones included, consume the stream to its end. It stays
        // open for the caller.
        pic_bytes bytes;
        if (!read_rest(src->stream, bytes))
            return nullptr;
        return load_memory(bytes.data, bytes.size, o);
    }
    // Only a path is left here, as `valid` has refused unknown kinds.
    default: {
        if (plain)
            return o->layout == PIC_LAYOUT_NATIVE ? pic_open_native(src->path, o->flags)
                                                  : pic_open(src->path, o->layout, o->flags);
        std::FILE *f = pic_open_file(src->path);
        if (!f)
            return nullptr;
        pic_bytes bytes;
        const bool read = read_rest(f, bytes);
        std::fclose(f);
        return read ? load_memory(bytes.data, bytes.size, o) : nullptr;
    }
    }
}

// Returns 0, or -1 with the reason recorded.
int pic_load_info(const pic_source *src, pic_info *info)
{
    pic_reason_clear();
    pic_set_format("");
    pic_load_options o;
    pic_load_defaults(&o);
    if (!info)
        return pic_fail(PIC_ERR_ARGUMENT, "no record for the header"), -1;
    // The defaults pass the option checks, so only the source can fail here.
    if (!valid(src, &o))
        return -1;
    // A path or stream is read for at most 1048576 bytes; a memory source is examined whole.
    constexpr size_t kHead = (size_t)1 << 20;
    pic_bytes head;
    const uint8_t *data = src->data;
    size_t size = src->size;
    if (src->kind != PIC_SOURCE_MEMORY) {
        std::FILE *f = src->kind == PIC_SOURCE_PATH ? pic_open_file(src->path) : src->stream;
        if (!f)
            return -1;
        // Stays -1 for a path or a stream that cannot tell its position; such a stream is not
        // moved back after the read.
        const long at = src->kind == PIC_SOURCE_STREAM ? std::ftell(f) : -1;
        head.data = static_cast<uint8_t *>(std::malloc(kHead));
        if (!head.data) {
            if (src->kind == PIC_SOURCE_PATH)
                std::fclose(f);
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
        }
        // A short count is normal for a file smaller than the buffer, so only the error flag,
        // tested before the file is closed, counts as failure.
        head.size = std::fread(head.data, 1, kHead, f);
        const bool failed = std::ferror(f) != 0;
        if (src->kind == PIC_SOURCE_PATH)
            std::fclose(f);
        else if (at >= 0)
            std::fseek(f, at, SEEK_SET);
        if (failed)
            return pic_fail(PIC_ERR_READ, "%s", std::strerror(errno)), -1;
        data = head.data;
        size = head.size;
    }
    // Earlier failures leave the caller's record untouched.
    std::memset(info, 0, sizeof *info);
    pic_note_format(data, size);
    // Where a format is found, its probe's answer replaces the one just noted.
    if (const pic_format *f = pic_format_of(data, size, false))
        pic_set_format(f->probe(data, size));
    if (pic_read_size_memory(data, size, &info->width, &info->height) != 0) {
        pic_fail_unreadable(data, size);
        // The format is filled in on failure too, so the caller can still tell what kind of file
        // it was.
        info->format = pic_last_format();
        return -1;
    }
    info->format = pic_last_format();
    pic_header_colours(data, size, info);
    return 0;
}

// The second loading entry point: every common picture, in the layout
// nearest to what its file holds. The whole file is read into memory and
// parsed there by the lenient rule of the reader its signature calls for
// (the dispatch table, picformats.cpp); what has none, by the TGA reader.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The reader the bytes call for, without clearing the reason.
PICTURE *read_any(const uint8_t *data, size_t size, int flags)
{
    pic_note_format(data, size);
    PICTURE *pic = pic_new_record();
    if (!pic)
        return nullptr;
    int status;
    if (const pic_format *f = pic_format_of(data, size, false)) {
        // A format only this load reads is named by its reader.
        if (!f->strict)
            pic_set_format(f->probe(data, size));
        status = f->read_memory(pic, data, size, flags, false);
    } else {
        status = pic_tga_read_memory(pic, data, size, flags, false);
        // What does not even look like TGA is named for what it is.
        if (status != 0 && !pic_tga_plausible(data, size))
            pic_fail_unreadable(data, size);
        else if (status == 0)
            pic_set_format("TGA");
    }
    return pic_finish(pic, status, -1);
}

// The rest of a stream, then its picture.
PICTURE *read_any_stream(std::FILE *stream, int flags)
{
    pic_bytes data;
    if (!pic_read_rest(stream, data))
        return nullptr;
    return read_any(data.data, data.size, flags);
}

} // namespace

PICTURE *pic_read_any_memory(const uint8_t *data, size_t size, int flags)
{
    pic_reason_clear();
    pic_set_format("");
    return read_any(data, size, flags);
}

PICTURE *pic_read_any(std::FILE *stream, int flags)
{
    pic_reason_clear();
    pic_set_format("");
    return read_any_stream(stream, flags);
}

PICTURE *pic_open_any(const char *path, int flags)
{
    std::FILE *f = pic_open_file(path);
    if (!f)
        return nullptr;
    PICTURE *pic = read_any_stream(f, flags);
    std::fclose(f);
    return pic;
}

PICTURE *pic_read_nearest_memory(const uint8_t *data, size_t size, pic_rgb_table *table)
{
    pic_reason_clear();
    pic_set_format("");
    int count;
    const pic_rgb_t *palette = pic_rgb_table_palette(table, &count);
    pic_rgb_t *own = static_cast<pic_rgb_t *>(std::malloc(3 * (size_t)count));
    if (!own) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    std::memcpy(own, palette, 3 * (size_t)count);
    PICTURE *pic = nullptr;
    if (pic_png_signature(data, size)) {
        pic_note_format(data, size);
        pic = pic_new_record();
        if (!pic) {
            std::free(own);
            return nullptr;
        }
        pic_row_map map;
        map.table = table;
        const int status = pic_png_read_nearest_memory(pic, data, size, map);
        if (status == -1) {
            std::free(own);
            return pic_finish(pic, -1, -1);
        }
        if (status == 1) {
            pic_free(pic);
            pic = nullptr;
        }
    }
    // Anything else read whole, and remapped as pic_remap_24bit remaps.
    if (!pic) {
        std::free(own);
        pic = read_any(data, size, 0);
        if (pic && pic_remap_to_table(pic, table, palette, count) != 0)
            return pic_finish(pic, -1, -1);
        return pic;
    }
    // The PNG's rows, already mapped, with the palette.
    pic_decoded d{PICT_8BIT_CHUNKY, 8, pic->Width, pic->Height, pic->Bitmap};
    d.palette = own;
    d.entries = count;
    d.translucent = pic->TranslucentPixels;
    pic_take(pic, d, 0);
    return pic;
}


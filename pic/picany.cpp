// The second loading entry point: every common picture, in the layout
// nearest to what its file holds. The whole file is read into memory and
// parsed there by the lenient rule of the reader its signature calls for
// (the dispatch table, picformats.cpp); what has none, by the TGA reader.
#include "pic.h"
#include "picreason.h"
#include "picrecord.h"
#include "piclib.h"
#include "formats/formats.h"
#include "colour/picdither.h"
#include "colour/picrgbtable.h"
#include "picproc.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    pic_take_indices(pic, pic->Bitmap, own, count);
    return pic;
}


PICTURE *pic_read_dither_memory(const uint8_t *data, size_t size, pic_ditherer *d)
{
    pic_reason_clear();
    pic_set_format("");
    if (!pic_ditherer_fresh(d)) {
        pic_fail(PIC_ERR_ARGUMENT, "a ditherer that has been given rows already");
        return nullptr;
    }
    int count;
    const pic_rgb_t *palette = pic_ditherer_palette(d, &count);
    std::unique_ptr<pic_rgb_t, decltype(&std::free)> own(
        static_cast<pic_rgb_t *>(std::malloc(3 * (size_t)count)), &std::free);
    if (!own) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    std::memcpy(own.get(), palette, 3 * (size_t)count);
    // Error diffusion on an opaque true-colour PNG of the ditherer's width:
    // decoded and dithered band by band, on two threads when allowed. The
    // other modes spread their rows over every thread allowed, once the
    // picture is read.
    if (pic_ditherer_diffuses(d) && pic_png_signature(data, size)) {
        pic_note_format(data, size);
        PICTURE *pic = pic_new_record();
        if (!pic)
            return nullptr;
        pic_row_map map;
        map.ditherer = d;
        map.width = (size_t)pic_ditherer_width(d);
        const int status = pic_png_read_nearest_memory(pic, data, size, map);
        if (status == -1)
            return pic_finish(pic, -1, -1);
        if (status == 0) {
            pic_take_indices(pic, pic->Bitmap, own.release(), count);
            return pic;
        }
        pic_free(pic);
    }
    // Anything else read whole with its opacity, as 24-bit colours.
    pic_ptr pic(pic_read_any_memory(data, size, PIC_KEEP_ALPHA));
    if (!pic || pic_convert(pic.get(), PICT_24BIT) != 0)
        return nullptr; // the reason stands
    if (pic->Width != pic_ditherer_width(d)) {
        pic_fail(PIC_ERR_ARGUMENT, "a picture %d pixels wide for a ditherer of rows of %d", pic->Width,
                 pic_ditherer_width(d));
        return nullptr;
    }
    uint8_t *indices = static_cast<uint8_t *>(pic_alloc_large((size_t)pic->Width * pic->Height + 1));
    if (!indices) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    pic_ditherer_rows(d, pic->Bitmap, pic->Alpha, pic->Height, indices);
    pic_take_indices(pic.get(), indices, own.release(), count);
    return pic.release();
}

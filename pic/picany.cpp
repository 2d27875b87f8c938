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
#include "colour/picmap.h"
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

PICTURE *pic_read_mapped_memory(const uint8_t *data, size_t size, const pic_map *map, pic_map_rows *state, int flags)
{
    std::unique_ptr<pic_rgb_t, decltype(&std::free)> own(
        static_cast<pic_rgb_t *>(std::malloc(3 * (size_t)map->count)), &std::free);
    if (!own) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    std::memcpy(own.get(), map->palette, 3 * (size_t)map->count);
    // An opaque true-colour PNG decoded and mapped band by band: to the
    // nearest entries on every thread allowed beside the decoding, or, error
    // diffusion, in order on one thread beside it. Ordered patterns spread
    // their rows over every thread allowed once the picture is read.
    const bool diffuse = picmap::is_diffusion(map->opt.dither);
    if ((map->opt.dither == PIC_DITHER_NONE || diffuse) && pic_png_signature(data, size) &&
        (pic_map_has_table(map) || (pic_reason_clear(), false))) {
        pic_map_rows_ptr made;
        pic_map_rows *rows = diffuse ? state : nullptr;
        int32_t w = 0, h = 0;
        if (diffuse && !rows && pic_png_size_memory(data, size, &w, &h) == 0 && w >= 1 && w <= 32767) {
            made.reset(pic_map_rows_new(map, w));
            rows = made.get();
            pic_reason_clear();
        }
        if (!diffuse || rows) {
            pic_note_format(data, size);
            PICTURE *pic = pic_new_record();
            if (!pic)
                return nullptr;
            pic_row_map rm;
            rm.map = map;
            rm.rows = rows;
            rm.width = rows ? (size_t)rows->width : 0;
            const int status = pic_png_read_nearest_memory(pic, data, size, rm);
            if (status == -1)
                return pic_finish(pic, -1, -1);
            if (status == 0) {
                // Rows given to a caller's state count as given, whichever
                // way they were mapped.
                if (state && !rows)
                    state->y += pic->Height;
                pic_take_indices(pic, pic->Bitmap, own.release(), map->count);
                return pic;
            }
            pic_free(pic);
        }
    }
    // Anything else read whole (with its opacity for the transparent
    // entry), then mapped.
    if (map->opt.transparent >= 0)
        flags |= PIC_KEEP_ALPHA;
    pic_ptr pic(read_any(data, size, flags));
    if (!pic)
        return nullptr;
    if (!state) {
        if (pic_map_picture(map, pic.get()) != 0)
            return nullptr;
        return pic.release();
    }
    if (pic_convert(pic.get(), PICT_24BIT) != 0)
        return nullptr; // the reason stands
    if (pic->Width != state->width) {
        pic_fail(PIC_ERR_ARGUMENT, "a picture %d pixels wide for a ditherer of rows of %d", pic->Width, state->width);
        return nullptr;
    }
    uint8_t *indices = static_cast<uint8_t *>(pic_alloc_large((size_t)pic->Width * pic->Height + 1));
    if (!indices) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    (void)pic_map_rows_put(state, pic->Bitmap, pic->Alpha, pic->Height, indices);
    pic_take_indices(pic.get(), indices, own.release(), map->count);
    return pic.release();
}

PICTURE *pic_read_dither_memory(const uint8_t *data, size_t size, pic_ditherer *d)
{
    pic_reason_clear();
    pic_set_format("");
    pic_map_rows *state = pic_ditherer_state(d);
    if (state->y != 0) {
        pic_fail(PIC_ERR_ARGUMENT, "a ditherer that has been given rows already");
        return nullptr;
    }
    return pic_read_mapped_memory(data, size, state->map, state, PIC_KEEP_ALPHA);
}

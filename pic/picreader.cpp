// The band reader: a picture handed out in bands of rows, top to bottom.
// What the loading call gives (picload.cpp), cut in rows; the colours of a
// band mapped as it is handed out, through one pic_map_rows, so that error
// diffusion carries from band to band exactly as it does over the picture.
#include "pic.h"
#include "picreason.h"
#include "picstream.h"
#include "piclib.h"
#include "colour/picmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Rows a band holds: about 256 KiB of colours, whatever the threads.
int band_rows_of(int width)
{
    constexpr int kBandBytes = 256 << 10;
    return std::max(1, kBandBytes / (3 * std::max(1, width)));
}

} // namespace

struct pic_reader {
    // The picture, whole, and the next row to hand out.
    pic_ptr pic;
    int y = 0;
    int band_rows = 1;
    // With a map: its rows' state and the band's indices.
    pic_map_rows_ptr rows;
    std::unique_ptr<uint8_t[]> indices;
    // After a failure, every call fails with its reason again.
    int error = PIC_ERR_NONE;
    std::string reason;
};

namespace {

bool fail_reader(pic_reader *r)
{
    r->error = pic_last_error();
    r->reason = pic_last_reason();
    return false;
}

} // namespace

pic_reader *pic_reader_new(const pic_source *src, const pic_load_options *opt, pic_info *info)
{
    pic_reason_clear();
    pic_set_format("");
    pic_load_options o;
    pic_load_defaults(&o);
    o.layout = PIC_LAYOUT_NATIVE;
    if (opt)
        o = *opt;
    if (o.layout != PIC_LAYOUT_NATIVE && o.layout != PICT_24BIT) {
        pic_fail(PIC_ERR_ARGUMENT, "layout %d for a band reader; -1 or %d", o.layout, (int)PICT_24BIT);
        return nullptr;
    }
    if (!src || src->kind < PIC_SOURCE_PATH || src->kind > PIC_SOURCE_MEMORY) {
        pic_fail(PIC_ERR_ARGUMENT, "no source of a known kind");
        return nullptr;
    }
    // The file whole in memory, for the header and the load.
    pic_bytes bytes;
    pic_source mem{};
    mem.kind = PIC_SOURCE_MEMORY;
    if (src->kind == PIC_SOURCE_MEMORY) {
        mem.data = src->data;
        mem.size = src->size;
    } else {
        if ((src->kind == PIC_SOURCE_PATH && !src->path) || (src->kind == PIC_SOURCE_STREAM && !src->stream)) {
            pic_fail(PIC_ERR_ARGUMENT, "a source without its path, stream or data");
            return nullptr;
        }
        std::FILE *f = src->kind == PIC_SOURCE_PATH ? pic_open_file(src->path) : src->stream;
        if (!f)
            return nullptr;
        const bool read = pic_read_rest(f, bytes);
        if (src->kind == PIC_SOURCE_PATH)
            std::fclose(f);
        if (!read)
            return nullptr;
        mem.data = bytes.data;
        mem.size = bytes.size;
    }
    std::unique_ptr<pic_reader> r(new (std::nothrow) pic_reader);
    if (!r) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    pic_info header;
    const bool have_header = pic_load_info(&mem, &header) == 0;
    // The colours, with the opacity when asked for or the map needs it.
    const pic_map *map = o.map;
    pic_load_options whole = o;
    whole.map = nullptr;
    if (map && map->opt.transparent >= 0)
        whole.flags |= PIC_KEEP_ALPHA;
    r->pic.reset(pic_load(&mem, &whole));
    if (!r->pic || (r->pic->Type != PICT_24BIT && pic_convert(r->pic.get(), PICT_24BIT) != 0))
        return nullptr;
    const int w = r->pic->Width;
    r->band_rows = band_rows_of(w);
    if (map) {
        r->rows.reset(pic_map_rows_new(map, w));
        r->indices.reset(new (std::nothrow) uint8_t[(size_t)r->band_rows * w]);
        if (!r->rows || !r->indices) {
            if (r->rows)
                pic_fail(PIC_ERR_MEMORY, "out of memory");
            return nullptr;
        }
    }
    if (info) {
        if (have_header) {
            *info = header;
        } else {
            // A picture whose header tells nothing the header call reads.
            std::memset(info, 0, sizeof *info);
            info->width = w;
            info->height = r->pic->Height;
            info->palette_entries = -1;
            info->alpha = -1;
        }
        info->format = pic_last_format();
    }
    return r.release();
}

int pic_reader_next(pic_reader *r, pic_band *band)
{
    pic_reason_clear();
    if (!r || !band)
        return pic_fail(PIC_ERR_ARGUMENT, "no reader or no band"), -1;
    if (r->error != PIC_ERR_NONE)
        return pic_fail(r->error, "%s", r->reason.c_str()), -1;
    const PICTURE *p = r->pic.get();
    if (r->y >= p->Height)
        return 0;
    const size_t w = (size_t)p->Width;
    std::memset(band, 0, sizeof *band);
    band->y = r->y;
    band->rows = std::min(r->band_rows, p->Height - r->y);
    band->width = (int)w;
    band->rgb = p->Bitmap + 3 * w * (size_t)r->y;
    band->alpha = p->Alpha ? p->Alpha + w * (size_t)r->y : nullptr;
    if (r->rows) {
        if (pic_map_rows_put(r->rows.get(), band->rgb, band->alpha, band->rows, r->indices.get()) != 0)
            return fail_reader(r), -1;
        band->indices = r->indices.get();
    }
    r->y += band->rows;
    return 1;
}

void pic_reader_free(pic_reader *r)
{
    delete r;
}

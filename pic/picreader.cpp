// The band reader: a picture handed out in bands of rows, top to bottom.
// A non-interlaced PNG is decoded as it is read (formats/pngstream.cpp),
// each band's rows laid out as colours and opacities here; another format
// whose rows come top down is read as rows (formats/rowsource.h); every
// other picture is what the loading call gives (picload.cpp), cut in rows. The
// colours of a band are mapped as it is handed out, through one
// pic_map_rows, so that error diffusion carries from band to band exactly
// as it does over the picture.
#include "pic.h"
#include "picreason.h"
#include "picstream.h"
#include "piclib.h"
#include "colour/picmap.h"
#include "formats/formats.h"
#include "formats/pngdirect.h"
#include "formats/pngstream.h"
#include "formats/rowsource.h"

#include <algorithm>
#include <cstdio>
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

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace

struct pic_reader {
    int width = 0, height = 0, band_rows = 1;
    int y = 0; // the next row to hand out
    // A picture decoded whole.
    pic_ptr pic;
    // Or a PNG as it is read, and its band's colours and opacities.
    std::unique_ptr<std::FILE, file_closer> own_file;
    pic_png_stream_ptr png;
    bool png_alpha = false;
    const uint8_t *whole_data = nullptr; // where the file can be read again
    size_t whole_size = 0;
    std::string path;
    std::FILE *stream = nullptr; // a stream source, and where it stood (-1: it cannot tell)
    long stream_start = -1;
    // Or another picture whose rows come top down, as they are read.
    std::unique_ptr<pic_row_input> source_in;
    std::unique_ptr<pic_row_source> source;
    bool source_alpha = false;
    std::unique_ptr<uint8_t[]> rgb, alpha;
    // With a map: its rows' state and the band's indices.
    pic_map_rows_ptr rows;
    std::unique_ptr<uint8_t[]> indices;
    // After a failure, every call fails with its reason again.
    int error = PIC_ERR_NONE;
    char reason[200] = ""; // fixed: nothing allocated for a failure
};

namespace {

bool fail_reader(pic_reader *r)
{
    r->error = pic_last_error();
    std::snprintf(r->reason, sizeof r->reason, "%s", pic_last_reason());
    return false;
}

// One unfiltered PNG row as colours (and opacities, when alpha is not
// null): false at a colour index without an entry in the colour map.
bool png_row(const pic_png_form &f, const uint8_t *src, uint8_t *rgb, uint8_t *alpha, int *bad_index)
{
    const size_t w = f.width;
    const int d = f.depth;
    const uint16_t *t = f.trns;
    const bool trns = f.have_trns;
    switch (f.colour_type) {
    case 0:
        if (d == 16) {
            for (size_t x = 0; x < w; ++x) {
                const uint8_t hi = src[2 * x], lo = src[2 * x + 1];
                std::memset(rgb + 3 * x, hi, 3);
                if (alpha)
                    alpha[x] = trns && (uint16_t)(hi << 8 | lo) == t[0] ? 0 : 255;
            }
        } else {
            const unsigned levels = 1u << d, mask = levels - 1;
            for (size_t x = 0; x < w; ++x) {
                const size_t bit = x * (size_t)d;
                const unsigned v = (src[bit / 8] >> (8 - d - bit % 8)) & mask;
                std::memset(rgb + 3 * x, (int)(v * 255 / (levels - 1)), 3);
                if (alpha)
                    alpha[x] = trns && v == t[0] ? 0 : 255;
            }
        }
        return true;
    case 3: {
        const unsigned mask = (1u << d) - 1;
        for (size_t x = 0; x < w; ++x) {
            const size_t bit = x * (size_t)d;
            const unsigned v = d == 8 ? src[x] : (src[bit / 8] >> (8 - d - bit % 8)) & mask;
            if ((int)v >= f.palette_entries) {
                *bad_index = (int)v;
                return false;
            }
            std::memcpy(rgb + 3 * x, f.palette[v], 3);
            if (alpha)
                alpha[x] = f.trns_alpha[v];
        }
        return true;
    }
    case 2:
        if (!alpha && d == 8) {
            std::memcpy(rgb, src, 3 * w);
            return true;
        }
        for (size_t x = 0; x < w; ++x) {
            if (d == 8) {
                const uint8_t *p = src + 3 * x;
                std::memcpy(rgb + 3 * x, p, 3);
                if (alpha)
                    alpha[x] = trns && p[0] == (t[0] & 0xff) && p[1] == (t[1] & 0xff) && p[2] == (t[2] & 0xff) ? 0 : 255;
            } else {
                const uint8_t *p = src + 6 * x;
                rgb[3 * x] = p[0], rgb[3 * x + 1] = p[2], rgb[3 * x + 2] = p[4];
                if (alpha)
                    alpha[x] = trns && (uint16_t)(p[0] << 8 | p[1]) == t[0] && (uint16_t)(p[2] << 8 | p[3]) == t[1] &&
                                       (uint16_t)(p[4] << 8 | p[5]) == t[2]
                                   ? 0
                                   : 255;
            }
        }
        return true;
    case 4: {
        const size_t step = d == 8 ? 2 : 4;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t *p = src + step * x;
            std::memset(rgb + 3 * x, p[0], 3);
            if (alpha)
                alpha[x] = p[step / 2];
        }
        return true;
    }
    default: { // 6
        const size_t step = d == 8 ? 4 : 8, a = d == 8 ? 3 : 6, g = d == 8 ? 1 : 2;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t *p = src + step * x;
            rgb[3 * x] = p[0], rgb[3 * x + 1] = p[g], rgb[3 * x + 2] = p[2 * g];
            if (alpha)
                alpha[x] = p[a];
        }
        return true;
    }
    }
}

// A whole file in memory, decoded by the loading call.
bool open_whole(pic_reader *r, const pic_source &mem, const pic_load_options &o, pic_info *info)
{
    pic_info header;
    const bool have_header = pic_load_info(&mem, &header) == 0;
    // The colours, with the opacity when asked for or the map needs it.
    pic_load_options whole = o;
    whole.map = nullptr;
    if (o.map && o.map->opt.transparent >= 0)
        whole.flags |= PIC_KEEP_ALPHA;
    r->pic.reset(pic_load(&mem, &whole));
    if (!r->pic || (r->pic->Type != PICT_24BIT && pic_convert(r->pic.get(), PICT_24BIT) != 0))
        return false;
    r->width = r->pic->Width;
    r->height = r->pic->Height;
    if (info) {
        if (have_header) {
            // The bands' size, where a lenient reading differs from the
            // header's claim.
            *info = header;
            info->width = r->width;
            info->height = r->height;
        } else {
            // A picture whose header tells nothing the header call reads.
            std::memset(info, 0, sizeof *info);
            info->width = r->width;
            info->height = r->height;
            info->palette_entries = -1;
            info->alpha = -1;
        }
        info->format = pic_last_format();
    }
    return true;
}

// A PNG as it is read: the header, its ceiling, the band's blocks.
bool open_png(pic_reader *r, const pic_load_options &o, pic_info *info)
{
    const pic_png_form &f = pic_png_stream_form(r->png.get());
    r->width = (int)f.width;
    r->height = (int)f.height;
    r->band_rows = band_rows_of(r->width); // as the stream cuts its bands
    pic_set_format("PNG");
    if (o.max_pixels > 0 && (int64_t)f.width * f.height > o.max_pixels)
        return pic_fail(PIC_ERR_TOO_LARGE, "%lldx%lld pixels, more than the %lld this load takes", (long long)f.width,
                        (long long)f.height, (long long)o.max_pixels);
    if (info) {
        std::memset(info, 0, sizeof *info);
        const std::vector<uint8_t> &head = pic_png_stream_head(r->png.get());
        info->width = r->width;
        info->height = r->height;
        pic_header_colours(head.data(), head.size(), info);
        info->format = "PNG";
    }
    const bool can_mark = f.colour_type == 4 || f.colour_type == 6 || f.have_trns;
    r->png_alpha = can_mark && ((o.flags & PIC_KEEP_ALPHA) || (o.map && o.map->opt.transparent >= 0));
    const size_t n = (size_t)r->band_rows * f.width;
    r->rgb.reset(new (std::nothrow) uint8_t[3 * n]);
    if (r->png_alpha)
        r->alpha.reset(new (std::nothrow) uint8_t[n]);
    if (!r->rgb || (r->png_alpha && !r->alpha))
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    return true;
}

// A picture whose rows come top down, as they are read (a stream after the
// bytes the PNG path took): the header, its ceiling, the band's blocks.
// What it declines is read whole, a stream's bytes read so far in taken.
int open_rows(pic_reader *r, std::FILE *f, const pic_source &mem, const pic_load_options &o, pic_info *info,
              std::vector<uint8_t> &taken)
{
    if (f)
        r->source_in = std::make_unique<pic_row_input>(
            f, r->png ? std::move(pic_png_stream_taken(r->png.get())) : std::vector<uint8_t>());
    else
        r->source_in = std::make_unique<pic_row_input>(mem.data, mem.size);
    const int got = pic_row_source_open(*r->source_in, o, info, r->source);
    if (got != PIC_ROWS_OPEN) {
        if (got == PIC_ROWS_WHOLE && f)
            taken = r->source_in->read_so_far();
        r->source_in.reset();
        return got;
    }
    const pic_row_source &s = *r->source;
    r->width = s.width;
    r->height = s.height;
    if (o.max_pixels > 0 && (int64_t)s.width * s.height > o.max_pixels)
        return pic_fail(PIC_ERR_TOO_LARGE, "%lldx%lld pixels, more than the %lld this load takes", (long long)s.width,
                        (long long)s.height, (long long)o.max_pixels),
               PIC_ROWS_FAILED;
    if (info) {
        info->width = r->width;
        info->height = r->height;
    }
    r->source_alpha = s.alpha && ((o.flags & PIC_KEEP_ALPHA) || (o.map && o.map->opt.transparent >= 0));
    const size_t n = (size_t)band_rows_of(r->width) * r->width;
    r->rgb.reset(new uint8_t[3 * n]);
    if (r->source_alpha)
        r->alpha.reset(new uint8_t[n]);
    return PIC_ROWS_OPEN;
}

// The image data goes on past the last row, where libspng, whose inflate
// may look further, can still refuse the file: its verdict on the file
// whole, read again from memory, its path or a stream that can seek. A
// stream that cannot (a pipe), read through, is taken as this path reads
// it.
bool doubt_settled(pic_reader *r)
{
    if (r->whole_data)
        return pic_png_libspng_takes(r->whole_data, r->whole_size);
    if (r->stream && r->stream_start >= 0) {
        // A stream that can seek is read again from its start, then put
        // back where the reading left it.
        const long end = std::ftell(r->stream);
        pic_bytes bytes;
        const bool read = end >= 0 && std::fseek(r->stream, r->stream_start, SEEK_SET) == 0 &&
                          pic_read_rest(r->stream, bytes);
        if (end >= 0)
            (void)std::fseek(r->stream, end, SEEK_SET);
        return read && pic_png_libspng_takes(bytes.data, bytes.size);
    }
    if (r->path.empty())
        return true;
    std::FILE *f = pic_open_file(r->path.c_str());
    if (!f)
        return false;
    pic_bytes bytes;
    const bool read = pic_read_rest(f, bytes);
    std::fclose(f);
    return read && pic_png_libspng_takes(bytes.data, bytes.size);
}

// The next band of a PNG as it is read, into the reader's blocks.
int next_png(pic_reader *r, pic_band *band)
{
    const uint8_t *rows;
    int count;
    const int status = pic_png_stream_next(r->png.get(), &rows, &count);
    if (status == PIC_PNG_BAND_FAILED)
        return -1;
    if (status == PIC_PNG_BAND_DOUBTFUL && !doubt_settled(r))
        return -1;
    const pic_png_form &f = pic_png_stream_form(r->png.get());
    const size_t w = f.width;
    for (int y = 0; y < count; ++y) {
        int bad = 0;
        if (!png_row(f, rows + (size_t)y * f.stride, r->rgb.get() + 3 * w * (size_t)y,
                     r->png_alpha ? r->alpha.get() + w * (size_t)y : nullptr, &bad)) {
            // A load decodes the whole picture before it finds an index
            // without an entry: a fault of the data after it comes first.
            int more = status;
            while (more == PIC_PNG_BAND_MORE)
                more = pic_png_stream_next(r->png.get(), &rows, &count);
            if (more == PIC_PNG_BAND_FAILED)
                return -1;
            if (more == PIC_PNG_BAND_DOUBTFUL && !doubt_settled(r))
                return -1;
            return pic_fail(PIC_ERR_PALETTE, "pixel value %d has no entry in a colour map of %d", bad, f.palette_entries),
                   -1;
        }
    }
    band->rgb = r->rgb.get();
    band->alpha = r->png_alpha ? r->alpha.get() : nullptr;
    return count;
}

} // namespace

namespace {

pic_reader *reader_new(const pic_source *src, const pic_load_options *opt, pic_info *info)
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
    if ((src->kind == PIC_SOURCE_PATH && !src->path) || (src->kind == PIC_SOURCE_STREAM && !src->stream) ||
        (src->kind == PIC_SOURCE_MEMORY && !src->data && src->size != 0)) {
        pic_fail(PIC_ERR_ARGUMENT, "a source without its path, stream or data");
        return nullptr;
    }
    if (o.rule != PIC_RULE_STRICT && o.rule != PIC_RULE_LENIENT) {
        pic_fail(PIC_ERR_ARGUMENT, "loading rule %d; 0 or 1", o.rule);
        return nullptr;
    }
    if (o.max_pixels < 0) {
        pic_fail(PIC_ERR_ARGUMENT, "a ceiling of %lld pixels", (long long)o.max_pixels);
        return nullptr;
    }
    std::unique_ptr<pic_reader> r(new (std::nothrow) pic_reader);
    if (!r) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    // A PNG streams; what it declines, and every other picture, is read
    // whole. A map that takes every pixel of a picture with any opacity as
    // transparent (threshold 256) needs the whole picture's opacity first.
    pic_png_input in;
    std::FILE *f = nullptr;
    if (src->kind == PIC_SOURCE_MEMORY) {
        in.data = src->data;
        in.size = src->size;
        r->whole_data = src->data;
        r->whole_size = src->size;
    } else {
        if (src->kind == PIC_SOURCE_PATH)
            r->path = src->path;
        f = src->kind == PIC_SOURCE_PATH ? pic_open_file(src->path) : src->stream;
        if (!f)
            return nullptr;
        if (src->kind == PIC_SOURCE_PATH) {
            r->own_file.reset(f);
        } else {
            r->stream = f;
            r->stream_start = std::ftell(f);
        }
        in.file = f;
    }
    const bool streams =
        pic_png_direct_allowed() && !(o.map && o.map->opt.transparent >= 0 && o.map->opt.alpha_threshold > 255);
    pic_bytes bytes;
    pic_source mem{};
    mem.kind = PIC_SOURCE_MEMORY;
    mem.data = src->data;
    mem.size = src->size;
    int opened = PIC_PNG_WHOLE;
    if (streams) {
        opened = pic_png_stream_open(std::move(in), true, band_rows_of, r->png);
    }
    if (opened == PIC_PNG_FAILED)
        return nullptr;
    // Another format whose rows come top down is read as rows, but where a
    // map needs the whole picture's opacity first, or no palette is asked for.
    std::vector<uint8_t> rows_taken;
    const bool rows_tried = opened == PIC_PNG_WHOLE && !(o.flags & PIC_NO_PALETTE) &&
                            !(o.map && o.map->opt.transparent >= 0 && o.map->opt.alpha_threshold > 255);
    if (rows_tried && open_rows(r.get(), f, mem, o, info, rows_taken) == PIC_ROWS_FAILED)
        return nullptr;
    if (r->source) {
        r->png.reset();
    } else if (opened == PIC_PNG_WHOLE && f) {
        // The bytes read so far, then the rest.
        pic_bytes rest;
        if (!pic_read_rest(f, rest))
            return nullptr;
        const std::vector<uint8_t> empty;
        const std::vector<uint8_t> &taken =
            rows_tried ? rows_taken : r->png ? pic_png_stream_taken(r->png.get()) : empty;
        bytes.size = taken.size() + rest.size;
        bytes.data = static_cast<uint8_t *>(std::malloc(bytes.size ? bytes.size : 1));
        if (!bytes.data) {
            pic_fail(PIC_ERR_MEMORY, "out of memory");
            return nullptr;
        }
        if (!taken.empty())
            std::memcpy(bytes.data, taken.data(), taken.size());
        if (rest.size)
            std::memcpy(bytes.data + taken.size(), rest.data, rest.size);
        mem.data = bytes.data;
        mem.size = bytes.size;
        r->own_file.reset();
    }
    if (opened == PIC_PNG_WHOLE && !r->source) {
        r->png.reset();
        if (!open_whole(r.get(), mem, o, info))
            return nullptr;
    }
    if (r->png && !open_png(r.get(), o, info))
        return nullptr;
    r->band_rows = band_rows_of(r->width);
    if (o.map) {
        r->rows.reset(pic_map_rows_new(o.map, r->width));
        r->indices.reset(new (std::nothrow) uint8_t[(size_t)r->band_rows * r->width]);
        if (!r->rows || !r->indices) {
            if (r->rows)
                pic_fail(PIC_ERR_MEMORY, "out of memory");
            return nullptr;
        }
    }
    return r.release();
}

} // namespace

pic_reader *pic_reader_new(const pic_source *src, const pic_load_options *opt, pic_info *info)
{
    // Nothing thrown leaves the library: a block refused is out of memory.
    try {
        return reader_new(src, opt, info);
    } catch (const std::bad_alloc &) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
}

int pic_reader_next(pic_reader *r, pic_band *band)
{
    pic_reason_clear();
    if (!r || !band)
        return pic_fail(PIC_ERR_ARGUMENT, "no reader or no band"), -1;
    if (r->error != PIC_ERR_NONE)
        return pic_fail(r->error, "%s", r->reason), -1;
    if (r->y >= r->height)
        return 0;
    const size_t w = (size_t)r->width;
    std::memset(band, 0, sizeof *band);
    band->y = r->y;
    band->width = (int)w;
    if (r->png) {
        const int rows = next_png(r, band);
        if (rows < 0)
            return fail_reader(r), -1;
        band->rows = rows;
    } else if (r->source) {
        band->rows = std::min(r->band_rows, r->height - r->y);
        uint8_t *alpha = r->source_alpha ? r->alpha.get() : nullptr;
        if (!r->source->next(band->rows, r->rgb.get(), alpha))
            return fail_reader(r), -1;
        band->rgb = r->rgb.get();
        band->alpha = alpha;
    } else {
        const PICTURE *p = r->pic.get();
        band->rows = std::min(r->band_rows, p->Height - r->y);
        band->rgb = p->Bitmap + 3 * w * (size_t)r->y;
        band->alpha = p->Alpha ? p->Alpha + w * (size_t)r->y : nullptr;
    }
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

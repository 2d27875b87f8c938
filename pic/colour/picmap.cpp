// The map: a palette, its allowed entries, the transparent entry and the
// dithering, made once, with the batch matcher over the allowed entries and
// the true-colour table over them (made on first use); pictures mapped whole
// through it, and the state of rows mapped band by band. The row kernels of
// every mode are in picdither.cpp. The dithering calls of before (the
// ditherer, pic_dither_pixels, pic_remap_dither) are made on a map here.
#include "pic.h"
#include "picreason.h"
#include "picrecord.h"
#include "picproc.h"
#include "picsimd.h"
#include "picstream.h"
#include "colour/picmap.h"
#include "colour/picmetric.h"
#include "colour/picrgbtable.h"
#include "pichooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Also runs for a half-made map, when pic_map_new gives up part way and its unique_ptr deletes it,
// so members not reached by then still hold their initial null. No lock is taken: no thread may be
// mapping through the map any more, and every pic_map_rows made on it, which keeps a bare pointer
// to it, must be done with.
pic_map::~pic_map()
{
    pic_rgb_table_free(table.load());
    pic_matcher_free(matcher);
    pic_metric_table_free(metric);
    std::free(near);
}

namespace {

// The rest of the map leans on these bounds: a count of at most 256 fits the fixed arrays of
// pic_map, and the transparent entry fits the byte it is written to. The options are tested for
// null first because every later test reads them.
bool valid_options(const pic_map_options *opt, int count)
{
    if (!opt)
        return pic_fail(PIC_ERR_ARGUMENT, "no options");
    if (count < 1 || count > 256)
        return pic_fail(PIC_ERR_PALETTE, "a palette of %d entries; 1 to 256 are searched", count);
    if (opt->dither < 0 || opt->dither >= PIC_DITHER_NROF)
        return pic_fail(PIC_ERR_ARGUMENT, "dithering mode %d; 0 to %d are known", opt->dither, PIC_DITHER_NROF - 1);
    if (opt->strength < 0 || opt->strength > PIC_DITHER_FULL)
        return pic_fail(PIC_ERR_ARGUMENT, "dithering strength %d; 0 to %d", opt->strength, PIC_DITHER_FULL);
    if (opt->transparent < -1 || opt->transparent >= count)
        return pic_fail(PIC_ERR_ARGUMENT, "transparent entry %d of a palette of %d entries", opt->transparent, count);
    // A pixel is transparent when its alpha is below the threshold, so 0 makes none transparent
    // and 256, one above the largest alpha, makes all of them so.
    if (opt->alpha_threshold < 0 || opt->alpha_threshold > 256)
        return pic_fail(PIC_ERR_ARGUMENT, "alpha threshold %d; 0 to 256", opt->alpha_threshold);
    if (opt->metric < 0 || opt->metric >= PIC_METRIC_NROF)
        return pic_fail(PIC_ERR_ARGUMENT, "distance metric %d; 0 to %d are known", opt->metric, PIC_METRIC_NROF - 1);
    // The transparent entry is never a nearest match, so it counts as excluded here. With two
    // entries, entry 0 excluded and entry 1 transparent, nothing is left to search and the map is
    // refused.
    int allowed = 0;
    for (int i = 0; i < count; ++i)
        allowed += !opt->excluded[i] && i != opt->transparent;
    if (allowed == 0)
        return pic_fail(PIC_ERR_ARGUMENT, "every entry of the palette is excluded");
    return true;
}

// The map's palette, copied for a picture to own; null, the reason
// recorded, when out of memory.
pic_rgb_t *palette_copy(const pic_map *m)
{
    pic_rgb_t *own = static_cast<pic_rgb_t *>(std::malloc((size_t)m->count * 3));
    if (!own)
        pic_fail(PIC_ERR_MEMORY, "out of memory");
    else
        std::memcpy(own, m->palette, (size_t)m->count * 3);
    return own;
}

// The nearest allowed entries (as palette entries) of n colours, one by one
// through the matcher: for the few colours of a picture's own palette.
void nearest_of_colours(const pic_map *m, const pic_rgb_t *colours, int n, uint8_t *out)
{
    // A metric comes before the plain search, so a map with both set still answers by its metric.
    // Each of the three branches leaves positions in the allowed palette, not palette entries.
    if (m->metric) {
        for (int i = 0; i < n; ++i)
            out[i] = pic_metric_table_find1(m->metric, colours[i]);
    } else if (m->plain) {
        for (int i = 0; i < n; ++i)
            out[i] = (uint8_t)pic_find_closest_color(colours[i][0], colours[i][1], colours[i][2], m->allowed_palette,
                                                     m->allowed);
    } else {
        pic_matcher_find(m->matcher, colours, n, out);
    }
    // Turns allowed positions into palette entries, in place. With four entries and entry 1
    // excluded, original holds 0, 2, 3, so a match at position 1 becomes entry 2. When every entry
    // is allowed the two numberings agree and the pass is skipped.
    if (!m->identity)
        for (int i = 0; i < n; ++i)
            out[i] = m->original[out[i]];
}

} // namespace

// Double-checked making: once the table is there, callers pay for one acquiring load and no lock.
// A failed attempt stores null, so the next caller tries again.
bool pic_map_has_table(const pic_map *m)
{
    if (m->table_now())
        return true;
    std::lock_guard<std::mutex> lock(m->making);
    // Another thread may have made the table while this one waited for the lock, hence the second
    // look; the lock already orders it, so relaxed is enough. The release store pairs with the
    // acquire in table_now, so that a thread seeing the pointer without the lock also sees the
    // finished table.
    if (!m->table.load(std::memory_order_relaxed))
        m->table.store(pic_rgb_table_over(m->matcher), std::memory_order_release);
    return m->table_now() != nullptr; // else its reason stands
}

void pic_map_defaults(pic_map_options *opt)
{
    // Zeroing also clears the excluded flags, so by default every entry may be chosen.
    std::memset(opt, 0, sizeof *opt);
    opt->dither = PIC_DITHER_NONE;
    opt->strength = PIC_DITHER_FULL;
    opt->serpentine = 1;
    opt->transparent = -1;
    opt->alpha_threshold = 128;
    opt->metric = PIC_METRIC_RGB;
}

// The unique_ptr owns the map until the last line, so each early return frees what has been made
// so far. The allowed arrays must be filled before the matcher and the metric table, which are
// built from them.
pic_map *pic_map_new(const pic_rgb_t *palette, int count, const pic_map_options *opt)
{
    pic_reason_clear();
    if (!valid_options(opt, count))
        return nullptr;
    std::unique_ptr<pic_map> m(new (std::nothrow) pic_map);
    if (!m) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    m->opt = *opt;
    m->count = count;
    std::memcpy(m->palette, palette, (size_t)count * 3);
    m->exact.clear();
    // Packs the allowed entries together, keeping palette order. The ascending walk is what gives
    // a colour held twice its lowest entry, since exact.add keeps the first one it is given.
    for (int i = 0; i < count; ++i) {
        if (opt->excluded[i] || i == opt->transparent)
            continue;
        std::memcpy(m->allowed_palette[m->allowed], palette[i], 3);
        m->allowed_red[m->allowed] = palette[i][0];
        m->allowed_green[m->allowed] = palette[i][1];
        m->allowed_blue[m->allowed] = palette[i][2];
        // Red is the lowest byte here but the highest in colour_of: colour (1, 2, 3) is 0x030201
        // in this array and 0x010203 as a key of the exact set. The two must not be mixed.
        m->allowed_packed[m->allowed] = palette[i][0] | palette[i][1] << 8 | palette[i][2] << 16;
        m->original[m->allowed++] = (uint8_t)i;
        // The exact set stores the palette entry itself, so what it finds must not go through
        // original again.
        m->exact.add(picmap::colour_of(palette[i]), (uint8_t)i);
    }
    m->identity = m->allowed == count;
    // Fixed for the map's life: a later change of the SIMD path does not alter a map already made.
    m->plain = pic_simd_path() == PIC_SIMD_PLAIN;
    m->matcher = pic_matcher_new(m->allowed_palette, m->allowed);
    if (!m->matcher)
        return nullptr; // its reason stands
    if (opt->metric != PIC_METRIC_RGB) {
        m->metric = pic_metric_table_new(opt->metric, m->allowed_palette, m->allowed);
        if (!m->metric)
            return nullptr; // its reason stands
    }
    // Only diffusion that searches through the table uses the box words; under a metric or the
    // plain search near stays null. Every word starts as unfilled, to be worked out when a colour
    // first falls in its box.
    if (picmap::is_diffusion(opt->dither) && !m->plain && !m->metric) {
        m->near = static_cast<uint32_t *>(std::malloc(picmap::kNearBoxes * sizeof(uint32_t)));
        if (!m->near) {
            pic_fail(PIC_ERR_MEMORY, "out of memory");
            return nullptr;
        }
        std::fill(m->near, m->near + picmap::kNearBoxes, picmap::kNearUnfilled);
    }
    try {
        // Modes from PIC_DITHER_BAYER2 up are taken as ordered ones. Their pattern lives in a
        // vector, whose bad_alloc is turned into a recorded reason here so that it does not reach
        // the caller.
        if (opt->dither >= PIC_DITHER_BAYER2)
            pic_map_build_pattern(m.get());
    } catch (const std::bad_alloc &) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    return m.release();
}

void pic_map_free(pic_map *map)
{
    delete map;
}

const pic_matcher *pic_map_matcher(const pic_map *map)
{
    return map->matcher;
}

const pic_rgb_t *pic_map_palette(const pic_map *map, int *count)
{
    *count = map->count;
    return map->palette;
}

// The rows keep only a pointer to the map, which must outlive them. The table is made here,
// whatever the map's mode or metric, since the kernels take it as present; without room for it
// there are no rows.
pic_map_rows *pic_map_rows_new(const pic_map *map, int width)
{
    pic_reason_clear();
    if (!map) {
        pic_fail(PIC_ERR_ARGUMENT, "no map");
        return nullptr;
    }
    if (width < 1 || width > 32767) {
        pic_fail(PIC_ERR_ARGUMENT, "rows of %d pixels; 1 to 32767", width);
        return nullptr;
    }
    if (!pic_map_has_table(map))
        return nullptr;
    std::unique_ptr<pic_map_rows> r(new (std::nothrow) pic_map_rows);
    if (!r) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    r->map = map;
    r->width = width;
    // Keys are a colour plus 1, so 0 means empty and black cannot be mistaken for it. The entries
    // need no clearing, as they count only beside a matching key.
    std::memset(r->cache_key, 0, sizeof r->cache_key);
    try {
        if (picmap::is_diffusion(map->opt.dither)) {
            // Three rows of three channels, each row with two columns of slack at either end: a
            // width of 100 takes 3 x 3 x 104 = 936 values. They start at 0 because the first row
            // inherits no error.
            r->error.assign((size_t)picmap::kRows * 3 * (width + 2 * picmap::kPad), 0);
            r->diff.assign((size_t)3 * width, 0);
        }
    } catch (const std::bad_alloc &) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    return r.release();
}

void pic_map_rows_free(pic_map_rows *rows)
{
    delete rows;
}

// Takes one of three ways: a lookup of the palette's entries, the matcher in slices when the table
// has no room, or the row kernels. Only undithered maps have the first two, so a dithered one
// fails without the table. Returns 0, or -1 with the reason recorded.
int pic_map_picture(const pic_map *map, PICTURE *pic)
{
    pic_reason_clear();
    if (!map) {
        pic_fail(PIC_ERR_ARGUMENT, "no map");
        return -1;
    }
    if (!pic || !pic->Bitmap || (pic->Type != PICT_24BIT && pic->Type != PICT_8BIT_CHUNKY)) {
        pic_fail(PIC_ERR_LAYOUT, "mapping takes a 24-bit or 8-bit chunky picture");
        return -1;
    }
    const size_t n = (size_t)pic->Width * pic->Height;
    // The nearest entry for a picture whose pixels all have an entry in its
    // palette: its entries' colours searched, its bytes looked up in place
    // (unless every entry maps to itself).
    if (map->opt.dither == PIC_DITHER_NONE && (map->opt.transparent < 0 || !pic->Alpha) && pic_is_indexed(pic)) {
        const int entries = std::min<int32_t>(pic->PaletteEntries, 256);
        uint8_t to[256] = {};
        nearest_of_colours(map, pic->Palette, entries, to);
        // Copied before any pixel is changed, so running out of memory here leaves the picture as
        // it was.
        pic_rgb_t *own = palette_copy(map);
        if (!own)
            return -1;
        bool identity = true;
        // Tells whether this picture's bytes stay as they are, which is not the map's own
        // identity. If entries 0, 1, 2 go to 0, 2, 2, entry 1 moves and the bytes are looked up.
        for (int v = 0; v < entries; ++v)
            identity &= to[v] == v;
        if (!identity)
            pic_lookup_bytes(pic->Bitmap, n, to);
        pic_take_indices(pic, pic->Bitmap, own, map->count);
        return 0;
    }
    // Anything else as true colour, every pixel's colour mapped.
    if (pic->Type == PICT_8BIT_CHUNKY && pic_chunky224b(pic) != 0)
        return -1;
    // The nearest entries without room for the table: through the matcher,
    // a slice of pixels at a time (the same entries, more slowly).
    if (map->opt.dither == PIC_DITHER_NONE && !pic_map_has_table(map)) {
        // The missing table is no failure here, so its reason is dropped before the slower way is
        // taken.
        pic_reason_clear();
        // At least one byte is asked for, so an empty picture does not depend on what a request
        // for none returns.
        uint8_t *indices = static_cast<uint8_t *>(pic_alloc_large(n ? n : 1));
        // A null own stands for either allocation failing, so one test covers both; freeing null
        // indices does nothing.
        pic_rgb_t *own = indices ? palette_copy(map) : nullptr;
        if (!own) {
            std::free(indices);
            pic_fail(PIC_ERR_MEMORY, "out of memory");
            return -1;
        }
        // Slices keep the count within the int that nearest_of_colours takes. A picture of
        // 2,500,000 pixels goes as two slices of 1,048,576 and one of 402,848.
        constexpr size_t kSlice = (size_t)1 << 20;
        for (size_t i = 0; i < n; i += kSlice)
            nearest_of_colours(map, reinterpret_cast<const pic_rgb_t *>(pic->Bitmap) + i, (int)std::min(kSlice, n - i),
                               indices + i);
        // Done after the search, over its answers: at a threshold of 128, alpha 127 becomes the
        // transparent entry and alpha 128 keeps its nearest one.
        if (map->opt.transparent >= 0 && pic->Alpha)
            for (size_t i = 0; i < n; ++i)
                if (pic->Alpha[i] < map->opt.alpha_threshold)
                    indices[i] = (uint8_t)map->opt.transparent;
        pic_take_indices(pic, indices, own, map->count);
        return 0;
    }
    pic_map_rows_ptr rows(pic_map_rows_new(map, pic->Width));
    if (!rows)
        return -1;
    uint8_t *indices = static_cast<uint8_t *>(pic_alloc_large(n ? n : 1));
    pic_rgb_t *own = indices ? palette_copy(map) : nullptr;
    if (!own) {
        std::free(indices);
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return -1;
    }
    (void)pic_map_rows_put(rows.get(), pic->Bitmap, pic->Alpha, pic->Height, indices);
    pic_take_indices(pic, indices, own, map->count);
    return 0;
}

// ---- The dithering calls of before, on a map ---------------------------------

struct pic_ditherer {
    // The map is declared first on purpose of order: members are destroyed in reverse, so the rows
    // go before the map they point to.
    pic_map_ptr map;
    pic_map_rows_ptr rows;
};

namespace {

pic_map_options map_options(const pic_dither_options *opt)
{
    // Starting from the map's defaults settles what the old options lack: the metric stays
    // PIC_METRIC_RGB.
    pic_map_options o;
    pic_map_defaults(&o);
    o.dither = opt->mode;
    o.strength = opt->strength;
    o.serpentine = opt->serpentine;
    o.transparent = opt->transparent;
    o.alpha_threshold = opt->alpha_threshold;
    std::memcpy(o.excluded, opt->excluded, sizeof o.excluded);
    return o;
}

// A map for the old options: null, the reason recorded, as pic_map_new fails.
pic_map *map_for(const pic_rgb_t *palette, int count, const pic_dither_options *opt)
{
    // Tested here because map_options reads the options before pic_map_new could refuse a null.
    if (!opt) {
        pic_reason_clear();
        pic_fail(PIC_ERR_ARGUMENT, "no options");
        return nullptr;
    }
    const pic_map_options o = map_options(opt);
    return pic_map_new(palette, count, &o);
}

} // namespace

void pic_dither_defaults(pic_dither_options *opt)
{
    std::memset(opt, 0, sizeof *opt);
    opt->mode = PIC_DITHER_NONE;
    opt->strength = PIC_DITHER_FULL;
    opt->serpentine = 1;
    opt->transparent = -1;
    opt->alpha_threshold = 128;
}

pic_ditherer *pic_ditherer_new(const pic_rgb_t *palette, int count, int width, const pic_dither_options *opt)
{
    // The options are judged before the width, as they always were.
    pic_map_ptr map(map_for(palette, count, opt));
    if (!map)
        return nullptr;
    pic_map_rows_ptr rows(pic_map_rows_new(map.get(), width));
    if (!rows)
        return nullptr;
    pic_ditherer *d = new (std::nothrow) pic_ditherer;
    if (!d) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    // Moving the owning pointers leaves the map where it is, so the pointer to it inside the rows
    // stays good.
    d->map = std::move(map);
    d->rows = std::move(rows);
    return d;
}

// The rows' state carries over from call to call, so a picture's bands must come from top to
// bottom; a count of 0 or less does nothing.
void pic_ditherer_rows(pic_ditherer *d, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    if (rows > 0)
        (void)pic_map_rows_put(d->rows.get(), rgb, alpha, rows, out);
}

void pic_ditherer_free(pic_ditherer *d)
{
    delete d;
}

// The state still belongs to the ditherer and goes with it: the caller must not free it.
pic_map_rows *pic_ditherer_state(pic_ditherer *d)
{
    return d->rows.get();
}

// A height of 0 still has its palette, options and width checked through pic_ditherer_new, then
// writes nothing and returns 0.
int pic_dither_pixels(const uint8_t *rgb, const uint8_t *alpha, int width, int height, const pic_rgb_t *palette,
                      int count, const pic_dither_options *opt, uint8_t *out)
{
    if (height < 0) {
        pic_reason_clear();
        pic_fail(PIC_ERR_ARGUMENT, "%d rows", height);
        return -1;
    }
    pic_ditherer *d = pic_ditherer_new(palette, count, width, opt);
    if (!d)
        return -1;
    pic_ditherer_rows(d, rgb, alpha, height, out);
    pic_ditherer_free(d);
    return 0;
}

int pic_remap_dither(PICTURE *pic, const pic_rgb_t *palette, int count, const pic_dither_options *opt)
{
    pic_reason_clear();
    if (!pic || !pic->Bitmap || (pic->Type != PICT_24BIT && pic->Type != PICT_8BIT_CHUNKY)) {
        pic_fail(PIC_ERR_LAYOUT, "dithering takes a 24-bit or 8-bit chunky picture");
        return -1;
    }
    // Made before the picture is widened to true colour, so refused options leave an 8-bit picture
    // unchanged.
    pic_map_ptr map(map_for(palette, count, opt));
    if (!map)
        return -1;
    // An 8-bit picture is dithered from its entries' colours.
    if (pic->Type == PICT_8BIT_CHUNKY && pic_chunky224b(pic) != 0)
        return -1;
    return pic_map_picture(map.get(), pic);
}

// Dithering a true-colour picture to a palette: error diffusion (Floyd-
// Steinberg, Sierra, Sierra Lite, Atkinson, Jarvis-Judice-Ninke, serpentine
// or not) and ordered patterns (Bayer 2, 4, 8 and a blue-noise mask kept
// in picbluenoise.h), with entries kept out of the result and one entry for transparent
// pixels.
//
// Every pixel's entry is the exact nearest allowed entry (squared RGB
// distance, lowest index on ties) to the colour the mode asks for: the
// allowed entries, in index order, form a palette of their own, searched
// through the true-colour table; its lowest index among equals is the lowest
// original index, since the order is kept.
//
// Two kinds of pixel are fixed and left out of the dithering: a pixel whose
// alpha is below the threshold takes the transparent entry (when there is
// one), and a pixel whose colour is exactly an allowed entry takes that entry
// (the lowest index among equal entries). Neither takes error nor gives any:
// error that reaches them is dropped, and the pattern does not move their
// colour. So a picture all of whose colours are in the palette comes out as
// the plain search maps it, in every mode.
//
// Integer arithmetic throughout, so that every machine gives the same bytes.
// Error diffusion keeps each channel's error in units of 1 / (256 D), D the
// kernel's divisor, and adds to a pixel its error rounded to the nearest
// level (halves away from zero); the colour is clamped to 0..255 before the
// search, and the error spread is that clamped colour less the entry's,
// times the strength. Ordered modes move each colour c along the line from
// its nearest allowed entry e: the colour asked for is c + s (c - e), s from
// -2 to 2 by the rank of the pixel's pattern cell, times the strength. With
// the plain path chosen (PIC_SIMD_PLAIN) every search is the single search
// over the allowed entries: the reference the table is held to.
#include "pic.h"
#include "colour/picdither.h"
#include "picreason.h"
#include "picrecord.h"
#include "colour/picrgbtable.h"
#include "picstream.h"
#include "picsimd.h"
#include "colour/picbluenoise.h"
#include "picthreads.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// ---- Colours exactly in the allowed palette ---------------------------------

// The allowed entries' colours, each with its lowest allowed index, in an
// open-addressed table of 1024 slots (256 colours at most): a probe or two,
// in the first-level cache.
struct exact_set {
    static constexpr int kSlots = 1024;
    uint32_t key[kSlots];  // colour + 1 (0: empty)
    uint8_t index[kSlots]; // the original entry
    static uint32_t slot_of(uint32_t colour) { return (colour * 0x9E3779B1u) >> 22; }
    void clear() { std::memset(key, 0, sizeof key); }
    void add(uint32_t colour, uint8_t entry)
    {
        uint32_t s = slot_of(colour);
        while (key[s] != 0) {
            if (key[s] == colour + 1)
                return; // a lower index holds it already
            s = (s + 1) & (kSlots - 1);
        }
        key[s] = colour + 1;
        index[s] = entry;
    }
    // The entry of colour, or -1.
    int find(uint32_t colour) const
    {
        uint32_t s = slot_of(colour);
        for (;;) {
            const uint32_t k = key[s];
            if (k == colour + 1)
                return index[s];
            if (k == 0)
                return -1;
            s = (s + 1) & (kSlots - 1);
        }
    }
};

inline uint32_t colour_of(const uint8_t *c)
{
    return (uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2];
}

inline int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// ---- Error diffusion kernels -------------------------------------------------

struct tap {
    int dx, dy, w;
};

struct kernel {
    int divisor;
    int n;
    tap taps[12];
};

constexpr kernel kFloydSteinberg = {16, 4, {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}}};
constexpr kernel kSierra = {32,
                            10,
                            {{1, 0, 5},
                             {2, 0, 3},
                             {-2, 1, 2},
                             {-1, 1, 4},
                             {0, 1, 5},
                             {1, 1, 4},
                             {2, 1, 2},
                             {-1, 2, 2},
                             {0, 2, 3},
                             {1, 2, 2}}};
constexpr kernel kSierraLite = {4, 3, {{1, 0, 2}, {-1, 1, 1}, {0, 1, 1}}};
// Atkinson spreads 6/8 of the error: a quarter is dropped on purpose.
constexpr kernel kAtkinson = {8, 6, {{1, 0, 1}, {2, 0, 1}, {-1, 1, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}}};
constexpr kernel kJJN = {48,
                         12,
                         {{1, 0, 7},
                          {2, 0, 5},
                          {-2, 1, 3},
                          {-1, 1, 5},
                          {0, 1, 7},
                          {1, 1, 5},
                          {2, 1, 3},
                          {-2, 2, 1},
                          {-1, 2, 3},
                          {0, 2, 5},
                          {1, 2, 3},
                          {2, 2, 1}}};

// Columns of slack either side of an error row, and the rows a kernel reaches.
constexpr int kPad = 2;
constexpr int kRows = 3;

// ---- Ordered patterns --------------------------------------------------------

// The Bayer matrix of side 2^k: ranks 0 .. 4^k - 1, M(2n) built from M(n) as
// [4M, 4M + 2; 4M + 3, 4M + 1].
std::vector<int> bayer(int side)
{
    std::vector<int> m(1, 0);
    for (int n = 1; n < side; n *= 2) {
        std::vector<int> next((size_t)4 * n * n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const int v = 4 * m[(size_t)y * n + x];
                next[(size_t)y * 2 * n + x] = v;
                next[(size_t)y * 2 * n + x + n] = v + 2;
                next[(size_t)(y + n) * 2 * n + x] = v + 3;
                next[(size_t)(y + n) * 2 * n + x + n] = v + 1;
            }
        m.swap(next);
    }
    return m;
}

// The mask as the library holds it: made once by void and cluster (the
// tests' bluenoise.cpp, which checks that the two agree) and kept in
// picbluenoise.h, so that no run pays the tens of milliseconds the making
// takes.
const std::vector<int> &blue_noise_mask()
{
    static const std::vector<int> mask(std::begin(kBlueNoise), std::end(kBlueNoise));
    return mask;
}

bool is_diffusion(int mode)
{
    return mode >= PIC_DITHER_FLOYD_STEINBERG && mode <= PIC_DITHER_JJN;
}

} // namespace

struct pic_ditherer {
    pic_dither_options opt;
    int count = 0;
    int width = 0;
    int y = 0; // the next row's number
    int allowed = 0;
    uint8_t original[256];   // allowed entry -> palette entry
    pic_rgb_t palette[256];  // the whole palette
    pic_rgb_t allowed_palette[256]; // the allowed entries' colours, in order
    pic_rgb_table_ptr table;        // over them
    bool plain = false;             // PIC_SIMD_PLAIN: the single search instead of the table
    exact_set exact;
    // Ordered: the factor of each pattern cell, side x side (see build_pattern).
    int side = 0;
    std::vector<int> factor;
    // Error diffusion: kRows rows of (width + 2 kPad) x 3 errors, the row of
    // pixel row y at (y % kRows).
    std::vector<int32_t> error;
    // Error diffusion's last answers, by colour: a direct-mapped cache in
    // the first-level cache, in front of the table's two loads.
    static constexpr int kCache = 4096;
    uint32_t cache_key[kCache]; // colour + 1, 0 empty
    uint8_t cache_entry[kCache]; // its nearest allowed entry, as an original index
};

namespace {

bool valid_options(const pic_dither_options *opt, int count)
{
    if (!opt)
        return pic_fail(PIC_ERR_ARGUMENT, "no options");
    if (count < 1 || count > 256)
        return pic_fail(PIC_ERR_PALETTE, "a palette of %d entries; 1 to 256 are searched", count);
    if (opt->mode < 0 || opt->mode >= PIC_DITHER_NROF)
        return pic_fail(PIC_ERR_ARGUMENT, "dithering mode %d; 0 to %d are known", opt->mode, PIC_DITHER_NROF - 1);
    if (opt->strength < 0 || opt->strength > PIC_DITHER_FULL)
        return pic_fail(PIC_ERR_ARGUMENT, "dithering strength %d; 0 to %d", opt->strength, PIC_DITHER_FULL);
    if (opt->transparent < -1 || opt->transparent >= count)
        return pic_fail(PIC_ERR_ARGUMENT, "transparent entry %d of a palette of %d entries", opt->transparent, count);
    if (opt->alpha_threshold < 0 || opt->alpha_threshold > 256)
        return pic_fail(PIC_ERR_ARGUMENT, "alpha threshold %d; 0 to 256", opt->alpha_threshold);
    int allowed = 0;
    for (int i = 0; i < count; ++i)
        allowed += !opt->excluded[i] && i != opt->transparent;
    if (allowed == 0)
        return pic_fail(PIC_ERR_ARGUMENT, "every entry of the palette is excluded");
    return true;
}

// The ordered pattern's factors: cell i of rank m among n moves a colour by
// s = 4 (2 m + 1 - n) / 2n of its difference from its nearest entry, times
// strength / 256, held as s * 256 rounded down.
void build_pattern(pic_ditherer *d)
{
    const std::vector<int> ranks = d->opt.mode == PIC_DITHER_BLUE_NOISE ? blue_noise_mask()
                                   : d->opt.mode == PIC_DITHER_BAYER2   ? bayer(2)
                                   : d->opt.mode == PIC_DITHER_BAYER4   ? bayer(4)
                                                                        : bayer(8);
    d->side = d->opt.mode == PIC_DITHER_BLUE_NOISE ? 64
              : d->opt.mode == PIC_DITHER_BAYER2   ? 2
              : d->opt.mode == PIC_DITHER_BAYER4   ? 4
                                                   : 8;
    const int64_t cells = (int64_t)ranks.size();
    d->factor.resize(ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i) {
        const int64_t num = (2 * (int64_t)ranks[i] + 1 - cells) * 2 * d->opt.strength;
        d->factor[i] = (int)(num >= 0 ? num / cells : -((-num + cells - 1) / cells));
    }
}

// A fixed pixel's entry: the transparent one, or an allowed entry of exactly
// its colour; -1 for a pixel to dither.
inline int fixed_entry(const pic_ditherer *d, const uint8_t *c, const uint8_t *alpha, int x)
{
    if (d->opt.transparent >= 0 && alpha && alpha[x] < d->opt.alpha_threshold)
        return d->opt.transparent;
    return d->exact.find(colour_of(c));
}

// The nearest allowed entries of n colours, as allowed indices: through the
// table, or with the plain path chosen, the single search.
inline void search(const pic_ditherer *d, pic_rgb_table *table, const uint8_t *colours, size_t n, uint8_t *out)
{
    if (d->plain) [[unlikely]] {
        for (size_t i = 0; i < n; ++i)
            out[i] = (uint8_t)pic_find_closest_color(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2],
                                                     d->allowed_palette, d->allowed);
        return;
    }
    pic_rgb_table_find(table, colours, n, out);
}

// The transparent entry where alpha is below the threshold, in n pixels.
void mark_transparent(const pic_ditherer *d, const uint8_t *alpha, size_t n, uint8_t *out)
{
    if (d->opt.transparent < 0 || !alpha)
        return;
    for (size_t i = 0; i < n; ++i)
        if (alpha[i] < d->opt.alpha_threshold)
            out[i] = (uint8_t)d->opt.transparent;
}

// Rows of no dithering: the table's find spreads a large band over the
// threads itself.
void rows_none(pic_ditherer *d, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    const size_t n = (size_t)rows * d->width;
    search(d, d->table.get(), rgb, n, out);
    for (size_t i = 0; i < n; ++i)
        out[i] = d->original[out[i]];
    mark_transparent(d, alpha, n, out);
}

// Rows y0 .. y0 + rows - 1 of an ordered mode, independent of each other:
// each pixel's nearest entry e, then the nearest to c + s (c - e), s its
// pattern cell's factor. A colour that is an allowed entry is its own
// nearest entry and does not move. Pieces of a row at a time, in buffers of
// its own, so that bands of rows can run on several threads at once.
void rows_ordered(const pic_ditherer *d, int y0, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    constexpr int kPiece = 512;
    uint8_t adj[3 * kPiece];
    const int w = d->width, side = d->side;
    pic_rgb_table *table = d->table.get();
    for (int r = 0; r < rows; ++r) {
        const int *factors = d->factor.data() + (size_t)((y0 + r) % side) * side;
        for (int x0 = 0; x0 < w; x0 += kPiece) {
            const int n = std::min(kPiece, w - x0);
            const uint8_t *src = rgb + ((size_t)r * w + x0) * 3;
            uint8_t *o = out + (size_t)r * w + x0;
            search(d, table, src, n, o);
            for (int i = 0; i < n; ++i) {
                const uint8_t *c = src + 3 * i, *e = d->allowed_palette[o[i]];
                const int f = factors[(x0 + i) % side];
                adj[3 * i] = (uint8_t)clamp255(c[0] + ((c[0] - e[0]) * f >> 8));
                adj[3 * i + 1] = (uint8_t)clamp255(c[1] + ((c[1] - e[1]) * f >> 8));
                adj[3 * i + 2] = (uint8_t)clamp255(c[2] + ((c[2] - e[2]) * f >> 8));
            }
            search(d, table, adj, n, o);
            for (int i = 0; i < n; ++i)
                o[i] = d->original[o[i]];
        }
        mark_transparent(d, alpha ? alpha + (size_t)r * w : nullptr, (size_t)w, out + (size_t)r * w);
    }
}

// Rounded to the nearest whole, halves away from zero.
template <int Q>
inline int round_div(int32_t v)
{
    return v >= 0 ? (v + Q / 2) / Q : -((-v + Q / 2) / Q);
}

template <const kernel &K>
void rows_diffuse(pic_ditherer *d, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    constexpr int Q = K.divisor * PIC_DITHER_FULL; // error units per level
    const int w = d->width, stride = 3 * (w + 2 * kPad);
    const int strength = d->opt.strength;
    const pic_rgb_t *pal = d->palette;
    for (int r = 0; r < rows; ++r, ++d->y) {
        const uint8_t *src = rgb + (size_t)r * w * 3;
        const uint8_t *a = alpha ? alpha + (size_t)r * w : nullptr;
        uint8_t *o = out + (size_t)r * w;
        int32_t *rowerr[kRows];
        for (int j = 0; j < kRows; ++j)
            rowerr[j] = d->error.data() + (size_t)((d->y + j) % kRows) * stride + 3 * kPad;
        const bool backward = d->opt.serpentine && (d->y & 1);
        const int step = backward ? -1 : 1;
        for (int i = 0, x = backward ? w - 1 : 0; i < w; ++i, x += step) {
            const uint8_t *c = src + 3 * x;
            const int fixed = fixed_entry(d, c, a, x);
            if (fixed >= 0) {
                o[x] = (uint8_t)fixed;
                continue;
            }
            const int32_t *e = rowerr[0] + 3 * x;
            uint8_t want[3];
            want[0] = (uint8_t)clamp255(c[0] + round_div<Q>(e[0]));
            want[1] = (uint8_t)clamp255(c[1] + round_div<Q>(e[1]));
            want[2] = (uint8_t)clamp255(c[2] + round_div<Q>(e[2]));
            const uint32_t key = colour_of(want) + 1, slot = (key * 0x9E3779B1u) >> 20;
            uint8_t entry = d->cache_entry[slot];
            if (d->cache_key[slot] != key) {
                uint8_t found;
                if (d->plain) [[unlikely]]
                    search(d, d->table.get(), want, 1, &found);
                else
                    found = pic_rgb_table_find1(d->table.get(), want);
                entry = d->original[found];
                d->cache_key[slot] = key;
                d->cache_entry[slot] = entry;
            }
            o[x] = entry;
            const int32_t er = (want[0] - pal[entry][0]) * strength, eg = (want[1] - pal[entry][1]) * strength,
                          eb = (want[2] - pal[entry][2]) * strength;
            if ((er | eg | eb) == 0)
                continue;
#pragma GCC unroll 12
            for (int t = 0; t < K.n; ++t) {
                const int nx = x + K.taps[t].dx * step;
                int32_t *to = rowerr[K.taps[t].dy] + 3 * nx;
                to[0] += er * K.taps[t].w;
                to[1] += eg * K.taps[t].w;
                to[2] += eb * K.taps[t].w;
            }
        }
        // This row's errors are spent: the row is the one two below next.
        std::fill(rowerr[0] - 3 * kPad, rowerr[0] - 3 * kPad + stride, 0);
    }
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
    pic_reason_clear();
    if (!valid_options(opt, count))
        return nullptr;
    if (width < 1 || width > 32767) {
        pic_fail(PIC_ERR_ARGUMENT, "rows of %d pixels; 1 to 32767", width);
        return nullptr;
    }
    std::unique_ptr<pic_ditherer> d(new (std::nothrow) pic_ditherer);
    if (!d) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    d->opt = *opt;
    d->count = count;
    d->width = width;
    std::memcpy(d->palette, palette, (size_t)count * 3);
    d->exact.clear();
    std::memset(d->cache_key, 0, sizeof d->cache_key);
    for (int i = 0; i < count; ++i) {
        if (opt->excluded[i] || i == opt->transparent)
            continue;
        std::memcpy(d->allowed_palette[d->allowed], palette[i], 3);
        d->original[d->allowed++] = (uint8_t)i;
        d->exact.add(colour_of(palette[i]), (uint8_t)i);
    }
    d->plain = pic_simd_path() == PIC_SIMD_PLAIN;
    d->table.reset(pic_rgb_table_new(d->allowed_palette, d->allowed));
    if (!d->table)
        return nullptr; // its reason stands
    try {
        if (opt->mode >= PIC_DITHER_BAYER2)
            build_pattern(d.get());
        if (is_diffusion(opt->mode))
            d->error.assign((size_t)kRows * 3 * (width + 2 * kPad), 0);
    } catch (const std::bad_alloc &) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    return d.release();
}

void pic_ditherer_rows(pic_ditherer *d, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    if (rows <= 0)
        return;
    switch (d->opt.mode) {
    case PIC_DITHER_NONE:
        rows_none(d, rgb, alpha, rows, out);
        d->y += rows;
        return;
    case PIC_DITHER_FLOYD_STEINBERG:
        return rows_diffuse<kFloydSteinberg>(d, rgb, alpha, rows, out);
    case PIC_DITHER_SIERRA:
        return rows_diffuse<kSierra>(d, rgb, alpha, rows, out);
    case PIC_DITHER_SIERRA_LITE:
        return rows_diffuse<kSierraLite>(d, rgb, alpha, rows, out);
    case PIC_DITHER_ATKINSON:
        return rows_diffuse<kAtkinson>(d, rgb, alpha, rows, out);
    case PIC_DITHER_JJN:
        return rows_diffuse<kJJN>(d, rgb, alpha, rows, out);
    default: {
        // Bands of rows over the threads allowed: every row's result depends
        // on its own pixels only, so any split gives the same bytes.
        const int y0 = d->y, w = d->width;
        pic_parallel_for((size_t)rows, (size_t)std::max(1, 65536 / w), [&](size_t first, size_t last) {
            rows_ordered(d, y0 + (int)first, rgb + first * w * 3, alpha ? alpha + first * w : nullptr,
                         (int)(last - first), out + first * w);
        });
        d->y += rows;
        return;
    }
    }
}

void pic_ditherer_free(pic_ditherer *d)
{
    delete d;
}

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
    if (!valid_options(opt, count))
        return -1;
    // An 8-bit picture is dithered from its entries' colours.
    if (pic->Type == PICT_8BIT_CHUNKY && pic_chunky224b(pic) != 0)
        return -1;
    const size_t n = (size_t)pic->Width * pic->Height;
    uint8_t *indices = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    pic_rgb_t *own = static_cast<pic_rgb_t *>(std::malloc((size_t)(count > 0 ? count : 1) * 3));
    if (!indices || !own) {
        std::free(indices);
        std::free(own);
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return -1;
    }
    if (pic_dither_pixels(pic->Bitmap, pic->Alpha, pic->Width, pic->Height, palette, count, opt, indices) != 0) {
        std::free(indices);
        std::free(own);
        return -1;
    }
    std::memcpy(own, palette, (size_t)count * 3);
    pic_take_indices(pic, indices, own, count);
    return 0;
}

bool pic_ditherer_fresh(const pic_ditherer *d)
{
    return d->y == 0;
}

bool pic_ditherer_diffuses(const pic_ditherer *d)
{
    return is_diffusion(d->opt.mode);
}

int pic_ditherer_width(const pic_ditherer *d)
{
    return d->width;
}

const pic_rgb_t *pic_ditherer_palette(const pic_ditherer *d, int *count)
{
    *count = d->count;
    return d->palette;
}

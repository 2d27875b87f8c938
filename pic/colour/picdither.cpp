// Dithering a true-colour picture to a palette: error diffusion (Floyd-
// Steinberg, Sierra, Sierra Lite, Atkinson, Jarvis-Judice-Ninke, serpentine
// or not) and ordered patterns (Bayer 2, 4, 8 and a blue-noise mask kept
// in picbluenoise.h), with entries kept out of the result and one entry for transparent
// pixels.
//
// Every pixel's entry is the exact nearest allowed entry (squared RGB
// distance, or the map's metric through picmetric.h; lowest index on ties)
// to the colour the mode asks for: the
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
//
// Error diffusion is serial by its nature: with serpentine rows a row's
// first pixel waits on the last of the row before, so every pixel waits on
// the one before it, and no split over threads keeps the bytes. What it
// costs is therefore the path from one pixel to the next: the colour asked
// for, its box's word (pic_map::near), the nearest of the word's entries,
// and the error carried along the row in registers. Everything else (fixed
// pixels, the error handed to the rows below, the indices written) stays
// off that path. Ordered modes split into bands of rows over the threads.
#include "pic.h"
#include "picreason.h"
#include "picrecord.h"
#include "colour/picdither.h"
#include "colour/picmap.h"
#include "colour/picmetric.h"
#include "colour/picrgbtable.h"
#include "picstream.h"
#include "picsimd.h"
#include "colour/picbluenoise.h"
#include "picthreads.h"
#include "pichooks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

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
using picmap::kPad;
using picmap::kRows;
using picmap::colour_of;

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


// The ordered pattern's factors: cell i of rank m among n moves a colour by
// s = 4 (2 m + 1 - n) / 2n of its difference from its nearest entry, times
// strength / 256, held as s * 256 rounded down.
} // namespace

void pic_map_build_pattern(pic_map *d)
{
    const std::vector<int> ranks = d->opt.dither == PIC_DITHER_BLUE_NOISE ? blue_noise_mask()
                                   : d->opt.dither == PIC_DITHER_BAYER2   ? bayer(2)
                                   : d->opt.dither == PIC_DITHER_BAYER4   ? bayer(4)
                                                                        : bayer(8);
    d->side = d->opt.dither == PIC_DITHER_BLUE_NOISE ? 64
              : d->opt.dither == PIC_DITHER_BAYER2   ? 2
              : d->opt.dither == PIC_DITHER_BAYER4   ? 4
                                                   : 8;
    const int64_t cells = (int64_t)ranks.size();
    d->factor.resize(ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i) {
        const int64_t num = (2 * (int64_t)ranks[i] + 1 - cells) * 2 * d->opt.strength;
        d->factor[i] = (int)(num >= 0 ? num / cells : -((-num + cells - 1) / cells));
    }
}

namespace {

// A fixed pixel's entry: the transparent one, or an allowed entry of exactly
// its colour; -1 for a pixel to dither.
inline int fixed_entry(const pic_map *d, const uint8_t *c, const uint8_t *alpha, int x)
{
    if (d->opt.transparent >= 0 && alpha && alpha[x] < d->opt.alpha_threshold)
        return d->opt.transparent;
    return d->exact.find(colour_of(c));
}

// The nearest allowed entries of n colours, as allowed indices: through the
// table, or with the plain path chosen, the single search.
inline void search(const pic_map *d, pic_rgb_table *table, const uint8_t *colours, size_t n, uint8_t *out)
{
    if (d->metric) [[unlikely]] {
        pic_metric_table_find(d->metric, colours, n, out);
        return;
    }
    if (d->plain) [[unlikely]] {
        for (size_t i = 0; i < n; ++i)
            out[i] = (uint8_t)pic_find_closest_color(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2],
                                                     d->allowed_palette, d->allowed);
        return;
    }
    pic_rgb_table_find(table, colours, n, out);
}

// The transparent entry where alpha is below the threshold, in n pixels.
void mark_transparent(const pic_map *d, const uint8_t *alpha, size_t n, uint8_t *out)
{
    if (d->opt.transparent < 0 || !alpha)
        return;
    for (size_t i = 0; i < n; ++i)
        if (alpha[i] < d->opt.alpha_threshold)
            out[i] = (uint8_t)d->opt.transparent;
}

// Rows of no dithering: the table's find spreads a large band over the
// threads itself.
void rows_none(const pic_map *m, const uint8_t *rgb, const uint8_t *alpha, size_t n, uint8_t *out)
{
    search(m, m->table_now(), rgb, n, out);
    for (size_t i = 0; i < n; ++i)
        out[i] = m->original[out[i]];
    mark_transparent(m, alpha, n, out);
}

// Rows y0 .. y0 + rows - 1 of an ordered mode, independent of each other:
// each pixel's nearest entry e, then the nearest to c + s (c - e), s its
// pattern cell's factor. A colour that is an allowed entry is its own
// nearest entry and does not move. Pieces of a row at a time, in buffers of
// its own, so that bands of rows can run on several threads at once; the
// table's searches carry from piece to piece whether the colours are
// scattered, so that they fetch ahead as one long run would. The pattern's
// sides are powers of two.
void rows_ordered(const pic_map *m, int w, int y0, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    constexpr int kPiece = 2048;
    uint8_t adj[3 * kPiece];
    const int side = m->side, mask = side - 1;
    pic_rgb_table *table = m->table_now();
    const bool direct = !m->plain && !m->metric;
    bool scattered[2] = {false, false};
    for (int r = 0; r < rows; ++r) {
        const int *factors = m->factor.data() + (size_t)((y0 + r) & mask) * side;
        for (int x0 = 0; x0 < w; x0 += kPiece) {
            const int n = std::min(kPiece, w - x0);
            const uint8_t *src = rgb + ((size_t)r * w + x0) * 3;
            uint8_t *o = out + (size_t)r * w + x0;
            if (direct)
                pic_rgb_table_find_here(table, src, (size_t)n, o, &scattered[0]);
            else
                search(m, table, src, (size_t)n, o);
            int i = 0;
#if PIC_HAVE_X86
            if (pic_use_avx2())
                i = pic_dither_ordered_avx2(src, o, m->allowed_packed, factors, mask, x0, n, adj);
#endif
            for (; i < n; ++i) {
                const uint8_t *c = src + 3 * i, *e = m->allowed_palette[o[i]];
                const int f = factors[(x0 + i) & mask];
                adj[3 * i] = (uint8_t)clamp255(c[0] + ((c[0] - e[0]) * f >> 8));
                adj[3 * i + 1] = (uint8_t)clamp255(c[1] + ((c[1] - e[1]) * f >> 8));
                adj[3 * i + 2] = (uint8_t)clamp255(c[2] + ((c[2] - e[2]) * f >> 8));
            }
            if (direct)
                pic_rgb_table_find_here(table, adj, (size_t)n, o, &scattered[1]);
            else
                search(m, table, adj, (size_t)n, o);
            if (!m->identity)
                for (int i = 0; i < n; ++i)
                    o[i] = m->original[o[i]];
        }
        mark_transparent(m, alpha ? alpha + (size_t)r * w : nullptr, (size_t)w, out + (size_t)r * w);
    }
}

// A channel's level c plus its error v = e + carried rounded, before the
// clamp to 0..255 (which takes any level below 0 as 0). c + round(v / Q) is
// (v + c Q + Q / 2 + (v < 0 ? -1 : 0)) / Q rounded down, so that only the
// sign and one addition wait on the error carried from the pixel before:
// a shift for a power of two, else a division of what is not negative (a
// negative numerator is a level below 0).
template <int Q>
inline int level(int c, int32_t e, int32_t carried)
{
    const int32_t t = e + c * Q + Q / 2 + carried + ((e + carried) >> 31);
    if constexpr ((Q & (Q - 1)) == 0)
        return t >> std::countr_zero((unsigned)Q);
    else
        return t < 0 ? -1 : (int)((uint32_t)t / Q);
}

// The weight a kernel gives the pixel d places on in the same row (0 when
// none).
constexpr int same_row_weight(const kernel &k, int d)
{
    for (int t = 0; t < k.n; ++t)
        if (k.taps[t].dy == 0 && k.taps[t].dx == d)
            return k.taps[t].w;
    return 0;
}

// The nearest of a box's four entries (a word of pic_map::near): the
// smallest key distance << 8 | index (the lowest index on ties), chosen
// with the colour less the entry's, per channel, so that the error needs no
// further load.
struct near_pick {
    uint32_t key;
    int dr, dg, db;
};
[[gnu::always_inline]] inline near_pick pick(const pic_map *m, uint32_t e, int r, int g, int b)
{
    const int dr = r - m->allowed_red[e], dg = g - m->allowed_green[e], db = b - m->allowed_blue[e];
    return {(uint32_t)(dr * dr + dg * dg + db * db) << 8 | e, dr, dg, db};
}
[[gnu::always_inline]] inline near_pick nearer(const near_pick &p, const near_pick &q)
{
    const bool lt = q.key < p.key;
    return {lt ? q.key : p.key, lt ? q.dr : p.dr, lt ? q.dg : p.dg, lt ? q.db : p.db};
}
[[gnu::always_inline]] inline near_pick nearest_of_four_picked(const pic_map *m, uint32_t word, int r, int g, int b)
{
    const near_pick p0 = pick(m, word & 0xff, r, g, b), p1 = pick(m, word >> 8 & 0xff, r, g, b),
                    p2 = pick(m, word >> 16 & 0xff, r, g, b), p3 = pick(m, word >> 24, r, g, b);
    return nearer(nearer(p0, p1), nearer(p2, p3));
}

inline std::atomic_ref<uint32_t> near_word(const pic_map *m, uint32_t box)
{
    return std::atomic_ref<uint32_t>(m->near[box]);
}

inline uint32_t box_of(int r, int g, int b)
{
    return (uint32_t)(r >> 3) | (uint32_t)(g & 0xf8) << 2 | (uint32_t)(b & 0xf8) << 7;
}

// The word of a box from its block of the table: its distinct entries,
// ascending, the last repeated, when there are at most four.
uint32_t word_of_block(const uint8_t *block)
{
    // Its entries as bits: a box of one entry (half of them, for a palette
    // of 256) is told by its words alone.
    uint64_t seen[4] = {};
    const uint64_t first = block[0] * 0x0101010101010101ull;
    uint64_t differ = 0;
    for (int i = 0; i < 512; i += 8) {
        uint64_t v;
        std::memcpy(&v, block + i, 8);
        differ |= v ^ first;
    }
    if (differ == 0) {
        seen[block[0] >> 6] = (uint64_t)1 << (block[0] & 63);
    } else {
        for (int i = 0; i < 512; ++i)
            seen[block[i] >> 6] |= (uint64_t)1 << (block[i] & 63);
    }
    const int distinct =
        std::popcount(seen[0]) + std::popcount(seen[1]) + std::popcount(seen[2]) + std::popcount(seen[3]);
    if (distinct > 4)
        return picmap::kNearMany;
    uint32_t word = 0, last = 0;
    int k = 0;
    for (int q = 0; q < 4; ++q)
        for (uint64_t bits = seen[q]; bits; bits &= bits - 1)
            word |= (last = (uint32_t)(64 * q + std::countr_zero(bits))) << (8 * k++);
    for (; k < 4; ++k)
        word |= last << (8 * k);
    return word;
}

// The word of the box holding colour rgb, worked out first when no thread
// has.
uint32_t near_word_of(const pic_map *m, const uint8_t *rgb)
{
    const std::atomic_ref<uint32_t> at = near_word(m, box_of(rgb[0], rgb[1], rgb[2]));
    uint32_t word = at.load(std::memory_order_relaxed);
    if (word == picmap::kNearUnfilled) {
        word = word_of_block(pic_rgb_table_box(m->table_now(), rgb));
        at.store(word, std::memory_order_relaxed);
    }
    return word;
}

} // namespace

uint32_t pic_map_near_slow(const pic_map *m, const uint8_t *rgb)
{
    const uint32_t word = near_word_of(m, rgb);
    if (word != picmap::kNearMany)
        return nearest_of_four_picked(m, word, rgb[0], rgb[1], rgb[2]).key & 0xff;
    return pic_rgb_table_find1(m->table_now(), rgb);
}

namespace {

// to[k] += from[k] * f for k below n.
void add_scaled(int32_t *to, const int32_t *from, int n, int32_t f)
{
#if PIC_HAVE_X86
    if (pic_use_avx2()) {
        pic_dither_add_scaled_avx2(to, from, n, f);
        return;
    }
#endif
    for (int k = 0; k < n; ++k)
        to[k] += from[k] * f;
}

// The nearest allowed entry (as an original index) of a colour under a
// metric or the plain search, through the cache of last answers.
[[gnu::noinline]] uint8_t nearest_searched(pic_map_rows *d, const uint8_t *want)
{
    const pic_map *m = d->map;
    const uint32_t key = colour_of(want) + 1, slot = (key * 0x9E3779B1u) >> 20;
    if (d->cache_key[slot] != key) {
        uint8_t found;
        search(m, m->table_now(), want, 1, &found);
        d->cache_key[slot] = key;
        d->cache_entry[slot] = m->original[found];
    }
    return d->cache_entry[slot];
}

// Rows of error diffusion with kernel K, through the boxes' words or
// the search of a metric or the plain path. Each channel's error that the
// kernel sends along the row is carried in registers (to the next pixel and
// the one after), so that the serial path from a pixel to the next holds no
// store and load; the error sent to the rows below is added into their
// rows of rowerr.
template <const kernel &K>
void rows_diffuse(pic_map_rows *d, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    constexpr int Q = K.divisor * PIC_DITHER_FULL; // error units per level
    constexpr int w1 = same_row_weight(K, 1), w2 = same_row_weight(K, 2);
    const pic_map *m = d->map;
    const bool fast = m->near != nullptr;
    const int w = d->width, stride = 3 * (w + 2 * kPad);
    const int strength = m->opt.strength, sw1 = strength * w1, sw2 = strength * w2;
    const pic_rgb_t *pal = m->palette;
    int32_t *diff = d->diff.data();
    for (int r = 0; r < rows; ++r, ++d->y) {
        const uint8_t *src = rgb + (size_t)r * w * 3;
        const uint8_t *a = alpha ? alpha + (size_t)r * w : nullptr;
        uint8_t *o = out + (size_t)r * w;
        int32_t *rowerr[kRows];
        for (int j = 0; j < kRows; ++j)
            rowerr[j] = d->error.data() + (size_t)((d->y + j) % kRows) * stride + 3 * kPad;
        const bool backward = m->opt.serpentine && (d->y & 1);
        const int step = backward ? -1 : 1;
        // The error on its way along the row to this pixel and the next.
        int32_t c1r = 0, c1g = 0, c1b = 0, c2r = 0, c2g = 0, c2b = 0;
        for (int i = 0, x = backward ? w - 1 : 0; i < w; ++i, x += step) {
            const uint8_t *c = src + 3 * x;
            const int fixed = fixed_entry(m, c, a, x);
            int32_t *dx = diff + 3 * x;
            if (fixed >= 0) [[unlikely]] {
                o[x] = (uint8_t)fixed;
                c1r = c2r, c1g = c2g, c1b = c2b;
                c2r = c2g = c2b = 0;
                dx[0] = dx[1] = dx[2] = 0;
                continue;
            }
            const int32_t *e = rowerr[0] + 3 * x;
            const int wr = clamp255(level<Q>(c[0], e[0], c1r));
            const int wg = clamp255(level<Q>(c[1], e[1], c1g));
            const int wb = clamp255(level<Q>(c[2], e[2], c1b));
            int32_t dr, dg, db; // the colour less its entry's
            if (fast) [[likely]] {
                const uint32_t word = near_word(m, box_of(wr, wg, wb)).load(std::memory_order_relaxed);
                near_pick p;
                if ((word & 0xff) > (word >> 8 & 0xff)) [[unlikely]] {
                    const uint8_t want[3] = {(uint8_t)wr, (uint8_t)wg, (uint8_t)wb};
                    p = pick(m, pic_map_near_slow(m, want), wr, wg, wb);
                } else {
                    p = nearest_of_four_picked(m, word, wr, wg, wb);
                }
                o[x] = m->original[p.key & 0xff];
                dr = p.dr, dg = p.dg, db = p.db;
            } else {
                const uint8_t want[3] = {(uint8_t)wr, (uint8_t)wg, (uint8_t)wb};
                const uint8_t entry = nearest_searched(d, want);
                o[x] = entry;
                dr = wr - pal[entry][0], dg = wg - pal[entry][1], db = wb - pal[entry][2];
            }
            // Along the row with the weights times the strength, one
            // multiplication on the way to the next pixel.
            c1r = c2r + dr * sw1, c1g = c2g + dg * sw1, c1b = c2b + db * sw1;
            c2r = dr * sw2, c2g = dg * sw2, c2b = db * sw2;
            dx[0] = dr, dx[1] = dg, dx[2] = db;
        }
        // The row's error to the rows below, a tap at a time over the row:
        // additions that do not wait on each other, unlike the pixels.
#pragma GCC unroll 12
        for (int t = 0; t < K.n; ++t) {
            if (K.taps[t].dy == 0)
                continue;
            add_scaled(rowerr[K.taps[t].dy] + 3 * K.taps[t].dx * step, diff, 3 * w, strength * K.taps[t].w);
        }
        // This row's errors are spent: the row is the one two below next.
        std::fill(rowerr[0] - 3 * kPad, rowerr[0] - 3 * kPad + stride, 0);
    }
}

} // namespace

int pic_map_rows_put(pic_map_rows *d, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out)
{
    if (!d || rows < 0)
        return -1;
    if (rows == 0)
        return 0;
    const pic_map *m = d->map;
    const int w = d->width;
    switch (m->opt.dither) {
    case PIC_DITHER_NONE:
        // The table's find spreads a large band over the threads itself.
        rows_none(m, rgb, alpha, (size_t)rows * w, out);
        break;
    case PIC_DITHER_FLOYD_STEINBERG:
        rows_diffuse<kFloydSteinberg>(d, rgb, alpha, rows, out);
        return 0;
    case PIC_DITHER_SIERRA:
        rows_diffuse<kSierra>(d, rgb, alpha, rows, out);
        return 0;
    case PIC_DITHER_SIERRA_LITE:
        rows_diffuse<kSierraLite>(d, rgb, alpha, rows, out);
        return 0;
    case PIC_DITHER_ATKINSON:
        rows_diffuse<kAtkinson>(d, rgb, alpha, rows, out);
        return 0;
    case PIC_DITHER_JJN:
        rows_diffuse<kJJN>(d, rgb, alpha, rows, out);
        return 0;
    default: {
        // Bands of rows over the threads allowed: every row's result depends
        // on its own pixels only, so any split gives the same bytes.
        const int y0 = d->y;
        pic_parallel_for((size_t)rows, (size_t)std::max(1, 16384 / w), [&](size_t first, size_t last) {
            rows_ordered(m, w, y0 + (int)first, rgb + first * w * 3, alpha ? alpha + first * w : nullptr,
                         (int)(last - first), out + first * w);
        });
        break;
    }
    }
    d->y += rows;
    return 0;
}

void pic_map_nearest(const pic_map *m, const uint8_t *rgb, const uint8_t *alpha, size_t n, uint8_t *out)
{
    rows_none(m, rgb, alpha, n, out);
}

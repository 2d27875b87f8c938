// The nearest entry of a palette for every 24-bit colour, as a table filled
// box by box as pictures need it.
//
// Filling: a box of 8 x 8 x 8 colours (those sharing the top five bits of
// each channel) is filled once, all of it: the matcher's candidates for the
// box (the entries that can be nearest somewhere in it, found by its exact
// tests) are ranked against all 512 colours at once by the key
// distance << 8 | index, whose smallest value is the plain search's answer,
// lowest index on ties.
//
// Holding: each box is one 512-byte block, and a directory gives every box
// the offset of its block. Boxes that are one entry throughout share 256
// constant blocks (one per entry), and only the others take a block of their
// own. So a pixel costs two loads, the directory's and the block's, with no
// branch on what kind of box it is in. The directory (128 KiB) stays in the
// processor's second-level cache even when pixels of random colours reach
// every box, so only the block's load waits on memory further out; for
// such pixels the blocks are fetched well ahead of their reads, so that
// their waits overlap (find_run).
//
// Threads: any number may find colours at once. A box is filled by the one
// thread that claims its directory entry, the others that reach it wait for
// the entry; its block's bytes are its colours' nearest entries whichever
// thread fills it, so results never depend on the order.
//
// Memory, allocated with the table: the directory (128 KiB), the constant
// blocks (128 KiB) and room for a block for every box (16 MiB), which is
// written only as boxes are filled (on a system that commits memory on first
// write, a table holds what its pixels needed); plus one matcher, its own
// or, for a map's table, the map's.
#include "pic.h"
#include "picreason.h"
#include "colour/picmatch.h"
#include "colour/picrgbtable.h"
#include "picsimd.h"
#include "picstream.h"
#include "picthreads.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>


namespace {

constexpr size_t kBoxSize = 512;                  // colours in a box, and bytes in its block
constexpr uint32_t kBoxes = 1u << 15;             // 32 x 32 x 32 boxes of 8 levels a side
constexpr size_t kConstant = 256 * kBoxSize;      // the 256 constant blocks, first in the pool
constexpr size_t kPoolSize = kConstant + (size_t)kBoxes * kBoxSize;
constexpr uint32_t kUnfilled = 0xffffffffu;       // directory entry of a box not filled yet
constexpr uint32_t kFilling = 0xfffffffeu;        // of a box a thread is filling

// A colour's box (the top five bits of red, green, blue) and its place in
// the box's block (the three low bits, red fastest).
inline uint32_t box_of(uint32_t r, uint32_t g, uint32_t b)
{
    return r >> 3 | (g >> 3) << 5 | (b >> 3) << 10;
}
inline uint32_t place_of(uint32_t r, uint32_t g, uint32_t b)
{
    return (r & 7) | (g & 7) << 3 | (b & 7) << 6;
}

// The keys' low bytes, which are the indices.
void store_indices_portable(const uint32_t *best, uint8_t *out)
{
    for (size_t p = 0; p < kBoxSize; ++p)
        out[p] = (uint8_t)best[p];
}

// Box colours (r0 + i, g0 + j, b0 + k) at out[i + 8 j + 64 k], against the
// candidates cand[0 .. nc - 1]: per candidate, squared distance per channel
// for the 8 levels, then every colour's key, the smallest kept.
void fill_portable(const pic_rgb_t *palette, const uint8_t *cand, int nc, int r0, int g0, int b0, uint8_t *out)
{
    uint32_t best[kBoxSize];
    std::memset(best, 0xff, sizeof best);
    for (int c = 0; c < nc; ++c) {
        const uint32_t idx = cand[c];
        const uint8_t *e = palette[idx];
        uint32_t rk[8], gk[8], bk[8];
        for (int i = 0; i < 8; ++i) {
            const int dr = r0 + i - e[0], dg = g0 + i - e[1], db = b0 + i - e[2];
            rk[i] = (uint32_t)(dr * dr) << 8 | idx;
            gk[i] = (uint32_t)(dg * dg) << 8;
            bk[i] = (uint32_t)(db * db) << 8;
        }
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j) {
                const uint32_t s = gk[j] + bk[k];
                uint32_t *row = best + 8 * j + 64 * k;
                for (int i = 0; i < 8; ++i) {
                    const uint32_t key = rk[i] + s;
                    row[i] = key < row[i] ? key : row[i];
                }
            }
    }
    store_indices_portable(best, out);
}


} // namespace

struct pic_rgb_table {
    pic_rgb_t palette[256];
    int count = 0;
    pic_matcher_ptr own_matcher;            // the table's own, or null when it borrows one
    const pic_matcher *matcher = nullptr;   // the one it searches with
    uint32_t *directory = nullptr;   // kBoxes offsets into pool, or kUnfilled, or kFilling
    uint8_t *pool = nullptr;         // the constant blocks, then the others as filled
    std::atomic<size_t> pool_used{0};
    ~pic_rgb_table()
    {
        std::free(directory);
        std::free(pool);
    }
};

namespace {

// A box's directory entry, read and written by every thread finding colours
// in the table.
inline std::atomic_ref<uint32_t> entry(const pic_rgb_table *t, uint32_t box)
{
    return std::atomic_ref<uint32_t>(t->directory[box]);
}

// The 512 nearest entries of the box of 8 levels a side whose lowest colour
// is lo, into block; whether they are not all one entry (the block's
// first).
bool fill_block(const pic_rgb_table *t, const int32_t *lo, uint8_t *block)
{
    uint8_t cand[256];
    const int nc = pic_matcher_candidates(t->matcher, lo, 7, cand);
    if (nc == 1) { // one entry is nearest everywhere in the box
        block[0] = cand[0];
        return false;
    }
#if PIC_HAVE_X86
    if (pic_use_avx2())
        pic_rgb_fill_avx2(t->palette, cand, nc, lo[0], lo[1], lo[2], block);
    else
#endif
        fill_portable(t->palette, cand, nc, lo[0], lo[1], lo[2], block);
    const uint64_t first = block[0] * 0x0101010101010101ull;
    uint64_t differ = 0;
    for (size_t i = 0; i < kBoxSize; i += 8) {
        uint64_t word;
        std::memcpy(&word, block + i, 8);
        differ |= word ^ first;
    }
    // Candidates that are nearest nowhere in the box leave it constant.
    return differ != 0;
}

// The directory entry of the box holding colour (r, g, b), filling the box
// first when no thread has: its 512 nearest entries, into a block of its own
// unless they are all one entry. One thread claims the box and fills it;
// others that reach it meanwhile wait for its entry. Which block a box gets
// depends on the order boxes are filled in, but a block's bytes are the
// box's nearest entries, whoever fills it.
uint32_t fill_box(pic_rgb_table *t, uint32_t r, uint32_t g, uint32_t b)
{
    std::atomic_ref<uint32_t> e = entry(t, box_of(r, g, b));
    uint32_t at = kUnfilled;
    if (!e.compare_exchange_strong(at, kFilling, std::memory_order_acquire)) {
        while ((at = e.load(std::memory_order_acquire)) == kFilling)
            std::this_thread::yield();
        return at;
    }
    const int32_t lo[3] = {(int32_t)(r & ~7u), (int32_t)(g & ~7u), (int32_t)(b & ~7u)};
    alignas(32) uint8_t block[kBoxSize];
    if (fill_block(t, lo, block)) {
        const size_t own = t->pool_used.fetch_add(kBoxSize, std::memory_order_relaxed);
        std::memcpy(t->pool + own, block, kBoxSize);
        at = (uint32_t)own;
    } else {
        at = (uint32_t)((size_t)block[0] * kBoxSize);
    }
    e.store(at, std::memory_order_release);
    return at;
}

// A pixel's place in the pool, filling its box first when no thread has.
inline uint32_t place_in_pool(pic_rgb_table *t, const uint8_t *c)
{
    const uint32_t r = c[0], g = c[1], b = c[2];
    uint32_t at = entry(t, box_of(r, g, b)).load(std::memory_order_acquire);
    if (at >= kFilling) [[unlikely]]
        at = fill_box(t, r, g, b);
    return at + place_of(r, g, b);
}

// The block of the box holding colour c: its offset in the pool, filling the
// box first when no thread has.
inline uint32_t block_of(pic_rgb_table *t, const uint8_t *c, uint32_t box)
{
    const uint32_t at = entry(t, box).load(std::memory_order_acquire);
    return at < kFilling ? at : fill_box(t, c[0], c[1], c[2]);
}

constexpr size_t kAhead = 32;

// Pixels first .. end - 1 of a scattered stretch (at least 2 kAhead): each
// pixel's place found, and its block fetched, kAhead pixels before it is
// read; ring[k % kAhead] holds pixel k's place meanwhile.
void scattered_run(pic_rgb_table *t, const uint8_t *rgb, size_t i, size_t end, uint8_t *out)
{
    const uint8_t *pool = t->pool;
    uint32_t ring[kAhead];
    const auto find = [&](size_t k) {
        const uint8_t *c = rgb + 3 * k;
        const uint32_t at = block_of(t, c, box_of(c[0], c[1], c[2])) + place_of(c[0], c[1], c[2]);
        __builtin_prefetch(pool + at);
        ring[k % kAhead] = at;
    };
    const size_t last = end - kAhead;
    for (size_t k = i; k < i + kAhead; ++k)
        find(k);
    for (; i < last; ++i) {
        const uint32_t at = ring[i % kAhead];
        find(i + kAhead);
        out[i] = pool[at];
    }
    for (; i < end; ++i)
        out[i] = pool[ring[i % kAhead]];
}

// The indices of n pixels, on this thread, a stretch of pixels at a time.
// Pixels whose colours change slowly (a scene) mostly meet the box of the
// pixel before, whose block is in the cache: they are looked up one by one.
// Scattered ones (noise) each wait on a block from memory: for them the
// blocks are fetched well ahead (scattered_run), so that many waits overlap.
// Which way a stretch goes is chosen by how many of a sample of the last
// stretch's pixels met their predecessor's box; either way gives the same
// indices. `scattered` carries the choice from one call to the next.
void find_run(pic_rgb_table *t, const uint8_t *rgb, size_t n, uint8_t *out, bool &scattered)
{
    constexpr size_t kStretch = 4096, kSample = 32;
    const uint8_t *pool = t->pool;
    for (size_t i = 0; i < n;) {
        const size_t first = i, end = std::min(n, i + kStretch);
        if (!scattered || end - i < 2 * kAhead) {
            for (; i < end; ++i) {
                const uint8_t *c = rgb + 3 * i;
                out[i] = pool[block_of(t, c, box_of(c[0], c[1], c[2])) + place_of(c[0], c[1], c[2])];
            }
        } else {
            scattered_run(t, rgb, i, end, out);
            i = end;
        }
        // How many of kSample pixels spread over the stretch, now in the
        // cache, meet their predecessor's box.
        size_t same = 0;
        const size_t gap = std::max<size_t>(1, (end - first) / kSample);
        for (size_t k = first + 1; k < end; k += gap) {
            const uint8_t *c = rgb + 3 * k;
            same += box_of(c[0], c[1], c[2]) == box_of(c[-3], c[-2], c[-1]);
        }
        scattered = same < kSample / 4;
    }
}

} // namespace

namespace {

// A table searching with `m` (owned when `own` holds it).
pic_rgb_table *make_table(const pic_matcher *m, pic_matcher_ptr own)
{
    pic_rgb_table *t = new (std::nothrow) pic_rgb_table;
    if (!t) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    std::memcpy(t->palette, m->palette, (size_t)m->count * 3);
    t->count = m->count;
    t->own_matcher = std::move(own);
    t->matcher = m;
    t->directory = static_cast<uint32_t *>(std::malloc(kBoxes * sizeof(uint32_t)));
    // Pixels of many colours reach all over the pool: huge pages keep their
    // lookups from missing the address translation cache.
    t->pool = static_cast<uint8_t *>(pic_alloc_large(kPoolSize));
    if (!t->directory || !t->pool) {
        delete t;
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    std::memset(t->directory, 0xff, kBoxes * sizeof(uint32_t));
    for (int v = 0; v < 256; ++v)
        std::memset(t->pool + (size_t)v * kBoxSize, v, kBoxSize);
    t->pool_used = kConstant;
    return t;
}

} // namespace

pic_rgb_table *pic_rgb_table_new(const pic_rgb_t *palette, int count)
{
    // The matcher checks the palette's size and records why it fails.
    pic_matcher_ptr matcher(pic_matcher_new(palette, count));
    if (!matcher)
        return nullptr;
    const pic_matcher *m = matcher.get();
    return make_table(m, std::move(matcher));
}

pic_rgb_table *pic_rgb_table_over(const pic_matcher *m)
{
    return make_table(m, nullptr);
}

void pic_rgb_table_find(pic_rgb_table *t, const uint8_t *rgb, size_t n, uint8_t *out)
{
    // Parts of 64 Ki pixels: a few hundred microseconds each, far more than
    // handing one to a thread costs.
    pic_parallel_for(n, (size_t)1 << 16, [&](size_t first, size_t last) {
        bool scattered = false;
        find_run(t, rgb + 3 * first, last - first, out + first, scattered);
    });
}

void pic_rgb_table_find_here(pic_rgb_table *t, const uint8_t *rgb, size_t n, uint8_t *out, bool *scattered)
{
    find_run(t, rgb, n, out, *scattered);
}

uint8_t pic_rgb_table_find1(pic_rgb_table *t, const uint8_t *rgb)
{
    return t->pool[place_in_pool(t, rgb)];
}

const uint8_t *pic_rgb_table_box(pic_rgb_table *t, const uint8_t *rgb)
{
    return t->pool + block_of(t, rgb, box_of(rgb[0], rgb[1], rgb[2]));
}

const pic_rgb_t *pic_rgb_table_palette(const pic_rgb_table *t, int *count)
{
    *count = t->count;
    return t->palette;
}

void pic_rgb_table_free(pic_rgb_table *t)
{
    delete t;
}

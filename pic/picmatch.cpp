// Nearest-colour search, all of it: the plain single search, the exact batch
// matcher built from it, and the per-thread matcher cache that pic_remap and
// pic_find_closest_colors share. Every path returns the index the plain search
// returns: smallest squared distance, lowest index on ties.
//
// A matcher splits the colour cube into 8 x 8 x 8 boxes of 32 levels and keeps,
// for each box, the entries that can be nearest to some colour in it: those
// whose smallest possible distance to the box is at most M, the smallest over
// all entries of their largest distance to the box. The nearest entry n of a
// query q in the box has d(q, n) <= M and d(q, n) >= dmin(n), so it is kept;
// so is every entry tied with it. Lists stay in index order, so the lowest
// index still wins.
//
// The AVX2 path ranks candidates by one key, distance << 8 | index: the
// smallest key is the smallest distance and, among equals, the lowest index.
// Distances are below 2^18, so keys fit 32 bits and one unsigned minimum does
// it. Candidates are held eight to a block as 16-bit pairs, so that one
// multiply-add gives dr^2 + dg^2 and a second db^2; unused lanes hold a
// colour far outside 0..255, which never wins.
#include "pic.h"
#include "pic_private.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PIC_HAVE_X86 1
#else
#define PIC_HAVE_X86 0
#endif

// The table setup's loops are plain 32-bit arithmetic over 256 slots: built
// once for AVX2 and once for the baseline, the processor picking at load
// time, where the toolchain can (ELF with ifunc).
#if PIC_HAVE_X86 && defined(__ELF__) && !defined(__SANITIZE_ADDRESS__) && !defined(PIC_NO_CLONES)
#define PIC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PIC_VECTOR_CLONES
#endif

namespace {

constexpr int kBoxShift = 5;                    // boxes of 32 levels per channel
constexpr int kBoxesPerAxis = 256 >> kBoxShift; // 8
constexpr int kBoxes = kBoxesPerAxis * kBoxesPerAxis * kBoxesPerAxis;
constexpr int16_t kFar = 1000;

struct alignas(32) block {
    int16_t rg[16];
    int16_t b0[16];
    uint32_t index[8];
};

// The path in use; set on first use, or by pic_match_select.
std::atomic<int> g_match{PIC_MATCH_AUTO};

bool cpu_has_avx2()
{
#if PIC_HAVE_X86
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

int resolve(int which)
{
    if (which == PIC_MATCH_PORTABLE)
        return PIC_MATCH_PORTABLE;
    return cpu_has_avx2() ? PIC_MATCH_AVX2 : PIC_MATCH_PORTABLE;
}

int current_path()
{
    int path = g_match.load(std::memory_order_relaxed);
    if (path == PIC_MATCH_AUTO) {
        path = resolve(PIC_MATCH_AUTO);
        g_match.store(path, std::memory_order_relaxed);
    }
    return path;
}

inline int box_of(const uint8_t *c)
{
    return (c[0] >> kBoxShift) | (c[1] >> kBoxShift) << (8 - kBoxShift) | (c[2] >> kBoxShift) << (16 - 2 * kBoxShift);
}

// The plain search over entries index[0 .. n - 1] of palette, or over entries
// 0 to n - 1 when index is null, in that order: the smallest squared distance
// wins, the first one on ties. A partial sum that already exceeds the best
// distance drops the entry; an exact match ends the search.
inline int closest_plain(int r, int g, int b, const pic_rgb_t *palette, const uint8_t *index, int n)
{
    int best = 0x30000; // above any distance: the first entry always becomes the candidate
    int best_index = 0;
    for (int c = 0; c < n; ++c) {
        const int i = index ? index[c] : c;
        int d = palette[i][0] - r;
        int dist = d * d;
        if (dist > best)
            continue;
        d = palette[i][1] - g;
        dist += d * d;
        if (dist > best)
            continue;
        d = palette[i][2] - b;
        dist += d * d;
        if (dist >= best)
            continue;
        best = dist;
        best_index = i;
        if (dist == 0)
            break;
    }
    return best_index;
}

} // namespace

int pic_find_closest_color(int r, int g, int b, const pic_rgb_t *palette, int count)
{
    return closest_plain(r & 0xff, g & 0xff, b & 0xff, palette, nullptr, count);
}

struct pic_matcher {
    pic_rgb_t palette[256];
    int count;
    // Candidates of box k: indices list_index[list_start[k] .. list_start[k + 1]),
    // and the same as blocks blocks[block_start[k] .. block_start[k + 1]).
    int list_start[kBoxes + 1];
    int block_start[kBoxes + 1];
    std::vector<uint8_t> list_index;
    std::vector<block> blocks;
};

namespace {

// Per channel and box coordinate, each entry's smallest and largest squared
// distance to the box's range of that channel. The loops run over all 256
// slots so that they vectorize; slots past the palette hold a distance no real
// one reaches (three of them still fit 32 bits), so they neither set the bound
// nor become candidates.
struct axis_bounds {
    static constexpr int32_t kNever = 1 << 29;
    int32_t near[3][kBoxesPerAxis][256];
    int32_t far[3][kBoxesPerAxis][256];
    int32_t color[3][256]; // each entry's channels, for the domination test
    int32_t norm[256];     // and its squared length
};

void bounds_per_axis(const pic_matcher *m, axis_bounds &ab)
{
    const int n = m->count;
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < kBoxesPerAxis; ++b) {
            const int lo = b << kBoxShift, hi = lo + (1 << kBoxShift) - 1;
            for (int i = 0; i < 256; ++i) {
                const int v = m->palette[i < n ? i : 0][c];
                const int dn = v < lo ? lo - v : v > hi ? v - hi : 0;
                const int df = v - lo > hi - v ? v - lo : hi - v;
                ab.near[c][b][i] = i < n ? dn * dn : axis_bounds::kNever;
                ab.far[c][b][i] = i < n ? df * df : axis_bounds::kNever;
            }
        }
    for (int i = 0; i < 256; ++i) {
        const uint8_t *e = m->palette[i < n ? i : 0];
        for (int c = 0; c < 3; ++c)
            ab.color[c][i] = e[c];
        ab.norm[i] = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    }
}

// The entries that can be nearest somewhere in box k, in index order, into
// cand (257 bytes: the branch-free gather writes one past the last one).
// Returns their count.
//
// Two tests, both exact. The bound: an entry whose smallest distance to the
// box exceeds M, the smallest largest distance of any entry f to it, is
// farther than f everywhere in the box. Domination by that f: d(p, f) -
// d(p, e) is linear in p, so its largest value over the box is at a corner;
// where even that is negative, f is strictly nearer than e at every colour of
// the box, and e can neither win nor tie.
PIC_VECTOR_CLONES int box_candidates(const axis_bounds &ab, int k, uint8_t *cand)
{
    const int br = k % kBoxesPerAxis, bg = (k / kBoxesPerAxis) % kBoxesPerAxis,
              bb = k / (kBoxesPerAxis * kBoxesPerAxis);
    const int32_t *nr = ab.near[0][br], *ng = ab.near[1][bg], *nb = ab.near[2][bb];
    const int32_t *fr = ab.far[0][br], *fg = ab.far[1][bg], *fb = ab.far[2][bb];
    int32_t bound = INT32_MAX;
    int32_t dmin[256], dmax[256];
    for (int i = 0; i < 256; ++i) {
        dmax[i] = fr[i] + fg[i] + fb[i];
        bound = dmax[i] < bound ? dmax[i] : bound;
        dmin[i] = nr[i] + ng[i] + nb[i];
    }
    int f = 0;
    while (dmax[f] != bound)
        ++f;
    const int32_t lo0 = br << kBoxShift, lo1 = bg << kBoxShift, lo2 = bb << kBoxShift, span = (1 << kBoxShift) - 1;
    const int32_t f0 = ab.color[0][f], f1 = ab.color[1][f], f2 = ab.color[2][f], ff = ab.norm[f];
    const int32_t *e0 = ab.color[0], *e1 = ab.color[1], *e2 = ab.color[2], *norm = ab.norm;
    uint8_t keep[256];
    for (int i = 0; i < 256; ++i) {
        const int32_t d0 = 2 * (e0[i] - f0), d1 = 2 * (e1[i] - f1), d2 = 2 * (e2[i] - f2);
        const int32_t g = ff - norm[i] + d0 * (d0 > 0 ? lo0 + span : lo0) + d1 * (d1 > 0 ? lo1 + span : lo1) +
                          d2 * (d2 > 0 ? lo2 + span : lo2);
        keep[i] = (uint8_t)((dmin[i] <= bound) & (g >= 0));
    }
    int nc = 0;
    for (int i = 0; i < 256; ++i) {
        cand[nc] = (uint8_t)i;
        nc += keep[i];
    }
    return nc;
}

// Append one box's candidates as an index list and as blocks of eight, the
// last block filled up with `empty` lanes.
void append_box(pic_matcher *m, const uint8_t *cand, int nc, const block &empty)
{
    const size_t first_index = m->list_index.size(), first_block = m->blocks.size();
    m->list_index.resize(first_index + (size_t)nc);
    m->blocks.resize(first_block + (size_t)(nc + 7) / 8, empty);
    if (nc == 0)
        return;
    std::memcpy(m->list_index.data() + first_index, cand, (size_t)nc);
    block *blocks = m->blocks.data() + first_block;
    for (int c = 0; c < nc; ++c) {
        block &blk = blocks[c / 8];
        const int lane = c % 8, i = cand[c];
        blk.rg[2 * lane] = m->palette[i][0];
        blk.rg[2 * lane + 1] = m->palette[i][1];
        blk.b0[2 * lane] = m->palette[i][2];
        blk.index[lane] = (uint32_t)i;
    }
}

void build(pic_matcher *m)
{
    axis_bounds ab;
    bounds_per_axis(m, ab);

    m->list_index.clear();
    m->blocks.clear();
    m->list_index.reserve((size_t)kBoxes * 32);
    m->blocks.reserve((size_t)kBoxes * 4);
    block empty;
    for (int l = 0; l < 8; ++l) {
        empty.rg[2 * l] = empty.rg[2 * l + 1] = empty.b0[2 * l] = kFar;
        empty.b0[2 * l + 1] = 0;
        empty.index[l] = 255;
    }
    uint8_t cand[257];
    for (int k = 0; k < kBoxes; ++k) {
        const int nc = box_candidates(ab, k, cand);
        m->list_start[k] = (int)m->list_index.size();
        m->block_start[k] = (int)m->blocks.size();
        append_box(m, cand, nc, empty);
    }
    m->list_start[kBoxes] = (int)m->list_index.size();
    m->block_start[kBoxes] = (int)m->blocks.size();
}

// The plain search over one box's candidates, in index order.
void find_portable(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out)
{
    for (int q = 0; q < n; ++q) {
        const int k = box_of(queries[q]);
        const int first = m->list_start[k];
        out[q] = (uint8_t)closest_plain(queries[q][0], queries[q][1], queries[q][2], m->palette,
                                            m->list_index.data() + first, m->list_start[k + 1] - first);
    }
}

#if PIC_HAVE_X86

__attribute__((target("avx2"))) inline uint32_t hmin_epu32(__m256i v)
{
    __m128i m = _mm_min_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return (uint32_t)_mm_cvtsi128_si32(m);
}

__attribute__((target("avx2"))) void find_avx2(const pic_matcher *m, const pic_rgb_t *queries, int n,
                                               uint8_t *out)
{
    const block *blocks = m->blocks.data();
    for (int q = 0; q < n; ++q) {
        const __m256i qrg = _mm256_set1_epi32((int)(queries[q][0] | (uint32_t)queries[q][1] << 16));
        const __m256i qb = _mm256_set1_epi32((int)queries[q][2]);
        const int k = box_of(queries[q]);
        __m256i best = _mm256_set1_epi32(-1);
        for (int i = m->block_start[k]; i < m->block_start[k + 1]; ++i) {
            const block &blk = blocks[i];
            const __m256i drg = _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i *>(blk.rg)), qrg);
            const __m256i db = _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i *>(blk.b0)), qb);
            const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
            const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i *>(blk.index));
            best = _mm256_min_epu32(best, _mm256_or_si256(_mm256_slli_epi32(d, 8), idx));
        }
        out[q] = (uint8_t)(hmin_epu32(best) & 0xff);
    }
}

// The 64 colours of the 15-bit grid in box k (4 levels of 8 per channel),
// all at once: candidate by candidate, the keys of all 64 are formed and the
// smallest kept, so each candidate costs a few vector operations instead of
// one pass per colour. Colour p = ri + 4 gi + 16 bi sits in vector p / 8,
// lane p % 8: ri = lane & 3, gi = (lane >> 2) + 2 (v & 1), bi = v >> 1.
// out[ri + 32 gi + 1024 bi] receives each result.
__attribute__((target("avx2"))) void grid_box_avx2(const pic_matcher *m, int k, uint8_t *out)
{
    const int br = k % kBoxesPerAxis, bg = (k / kBoxesPerAxis) % kBoxesPerAxis,
              bb = k / (kBoxesPerAxis * kBoxesPerAxis);
    const int r0 = br << kBoxShift, g0 = bg << kBoxShift, b0 = bb << kBoxShift;
    // (red, green) pairs of the lanes, for green levels 0-1 and 2-3.
    alignas(32) int16_t rg[2][16];
    for (int half = 0; half < 2; ++half)
        for (int lane = 0; lane < 8; ++lane) {
            rg[half][2 * lane] = (int16_t)(r0 + 8 * (lane & 3));
            rg[half][2 * lane + 1] = (int16_t)(g0 + 8 * ((lane >> 2) + 2 * half));
        }
    const __m256i rg0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(rg[0]));
    const __m256i rg1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(rg[1]));
    __m256i best[8];
    for (__m256i &b : best)
        b = _mm256_set1_epi32(-1);
    const uint8_t *cand = m->list_index.data() + m->list_start[k];
    const int nc = m->list_start[k + 1] - m->list_start[k];
    for (int c = 0; c < nc; ++c) {
        const int i = cand[c];
        const pic_rgb_t &e = m->palette[i];
        const __m256i erg = _mm256_set1_epi32((int)(e[0] | (uint32_t)e[1] << 16));
        const __m256i d0 = _mm256_sub_epi16(rg0, erg), d1 = _mm256_sub_epi16(rg1, erg);
        // dr^2 + dg^2 for both halves, shifted to key position, index below.
        const __m256i idx = _mm256_set1_epi32(i);
        const __m256i k0 = _mm256_madd_epi16(d0, d0), k1 = _mm256_madd_epi16(d1, d1);
        for (int bi = 0; bi < 4; ++bi) {
            const int db = b0 + 8 * bi - e[2];
            const __m256i vdb = _mm256_set1_epi32(db * db);
            best[2 * bi] = _mm256_min_epu32(
                best[2 * bi], _mm256_or_si256(_mm256_slli_epi32(_mm256_add_epi32(k0, vdb), 8), idx));
            best[2 * bi + 1] = _mm256_min_epu32(
                best[2 * bi + 1], _mm256_or_si256(_mm256_slli_epi32(_mm256_add_epi32(k1, vdb), 8), idx));
        }
    }
    alignas(32) uint32_t keys[64];
    for (int v = 0; v < 8; ++v)
        _mm256_store_si256(reinterpret_cast<__m256i *>(keys + 8 * v), best[v]);
    for (int v = 0; v < 8; ++v)
        for (int lane = 0; lane < 8; ++lane) {
            const int ri = lane & 3, gi = (lane >> 2) + 2 * (v & 1), bi = v >> 1;
            out[ri + 32 * gi + 1024 * bi] = (uint8_t)(keys[8 * v + lane] & 0xff);
        }
}

#else

void find_avx2(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out)
{
    find_portable(m, queries, n, out);
}

#endif

// The grid colours first .. first + count - 1 as queries, in batches.
void grid_queries(const pic_matcher *m, int first, int count, uint8_t *out)
{
    pic_rgb_t queries[1024];
    while (count > 0) {
        const int n = count < 1024 ? count : 1024;
        for (int q = 0; q < n; ++q) {
            const int i = first + q;
            queries[q][0] = (uint8_t)(8 * (i & 31));
            queries[q][1] = (uint8_t)(8 * ((i >> 5) & 31));
            queries[q][2] = (uint8_t)(8 * ((i >> 10) & 31));
        }
        pic_matcher_find(m, queries, n, out);
        first += n;
        count -= n;
        out += n;
    }
}

} // namespace

pic_matcher *pic_matcher_new(const pic_rgb_t *palette, int count)
{
    if (count < 1 || count > 256)
        return nullptr;
    pic_matcher *m = new (std::nothrow) pic_matcher;
    if (!m)
        return nullptr;
    std::memcpy(m->palette, palette, (size_t)count * 3);
    m->count = count;
    try {
        build(m);
    } catch (const std::bad_alloc &) {
        delete m;
        return nullptr;
    }
    return m;
}

void pic_matcher_find(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out)
{
    if (current_path() == PIC_MATCH_AVX2)
        find_avx2(m, queries, n, out);
    else
        find_portable(m, queries, n, out);
}

void pic_matcher_find_grid15(const pic_matcher *m, int first, int count, uint8_t *out)
{
    if (first < 0 || count <= 0 || count > 32768 - first)
        return;
#if PIC_HAVE_X86
    // A slab of 4096 colours (one blue box) is 64 whole boxes.
    constexpr int kSlab = 4096;
    if (current_path() == PIC_MATCH_AVX2) {
        while (count > 0 && first % kSlab != 0) {
            const int n = std::min(count, kSlab - first % kSlab);
            grid_queries(m, first, n, out);
            first += n, count -= n, out += n;
        }
        for (; count >= kSlab; first += kSlab, count -= kSlab, out += kSlab) {
            const int bb = first / kSlab;
            for (int bg = 0; bg < kBoxesPerAxis; ++bg)
                for (int br = 0; br < kBoxesPerAxis; ++br)
                    grid_box_avx2(m, br + kBoxesPerAxis * (bg + kBoxesPerAxis * bb), out + 4 * br + 128 * bg);
        }
    }
#endif
    if (count > 0)
        grid_queries(m, first, count, out);
}

void pic_matcher_free(pic_matcher *m)
{
    delete m;
}

int pic_match_select(int which)
{
    const int path = resolve(which);
    g_match.store(path, std::memory_order_relaxed);
    return path;
}

namespace {

// The matcher for the last palette searched through pic_find_closest_colors
// or pic_remap on this thread: remapping many pictures to one palette builds
// it once.
struct matcher_cache {
    int count = 0;
    pic_rgb_t palette[256];
    pic_matcher_ptr matcher;
};

const pic_matcher *cached_matcher(const pic_rgb_t *palette, int count, bool build)
{
    thread_local matcher_cache cache;
    if (cache.matcher && cache.count == count && std::memcmp(cache.palette, palette, (size_t)count * 3) == 0)
        return cache.matcher.get();
    if (!build)
        return nullptr;
    pic_matcher *m = pic_matcher_new(palette, count);
    if (!m)
        return nullptr;
    cache.matcher.reset(m);
    cache.count = count;
    std::memcpy(cache.palette, palette, (size_t)count * 3);
    return m;
}

} // namespace

const pic_matcher *pic_matcher_cached(const pic_rgb_t *palette, int count)
{
    return count >= 1 && count <= 256 ? cached_matcher(palette, count, true) : nullptr;
}

void pic_closest_colors_cached(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                               bool build, uint8_t *out)
{
    if (n <= 0)
        return;
    const pic_matcher *m = count >= 1 && count <= 256 ? cached_matcher(palette, count, build) : nullptr;
    if (m) {
        pic_matcher_find(m, queries, n, out);
        return;
    }
    for (int q = 0; q < n; ++q)
        out[q] = (uint8_t)pic_find_closest_color(queries[q][0], queries[q][1], queries[q][2], palette, count);
}

void pic_find_closest_colors(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                             uint8_t *out)
{
    // Building a matcher costs about a thousand plain searches; below that a
    // palette not searched before is served by the plain search.
    pic_closest_colors_cached(queries, n, palette, count, n >= 1024, out);
}

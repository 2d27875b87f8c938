// Nearest-colour search, all of it: the plain single search, the exact batch
// matcher built from it, and the per-thread matcher cache that pic_remap and
// pic_find_closest_colors share. Every path returns the index the plain search
// returns: smallest squared distance, lowest index on ties.
//
// A matcher splits the colour cube into 8 x 8 x 8 boxes of 32 levels and keeps,
// for each box, the entries that can be nearest to some colour in it. Two
// exact tests drop the others (see refine), and they hold for any box and any
// list that contains every entry which can win in it; so the lists are built
// down a tree of boxes, 256 -> 128 -> 64 -> 32 levels a side, each box
// testing only its parent's candidates. Lists stay in index order, so the
// lowest index still wins.
//
// The AVX2 paths rank candidates by one key, distance << 8 | position, the
// position being the candidate's place in its box's list: as the list is in
// index order, the smallest key is the smallest distance and, among equals,
// the lowest index (the grid kernel, which takes candidates one by one, uses
// the index itself). Distances are below 2^24 even against the filler lanes, so
// keys fit 32 bits and one unsigned minimum does it. Candidates are held eight
// to a block as 16-bit pairs, so that one multiply-add gives dr^2 + dg^2 and a
// second db^2; unused lanes hold a colour far outside 0..255, which never wins.
// Queries come one at a time against blocks of eight candidates, or, where at
// least four consecutive queries fall in one box, eight queries at once against
// one candidate at a time.
#include "pic.h"
#include "pic_private.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PIC_HAVE_X86 1
#else
#define PIC_HAVE_X86 0
#endif

namespace {

constexpr int kBoxShift = 5;                    // boxes of 32 levels per channel
constexpr int kBoxesPerAxis = 256 >> kBoxShift; // 8
constexpr int kBoxes = kBoxesPerAxis * kBoxesPerAxis * kBoxesPerAxis;
constexpr int16_t kFar = 1000;

// Eight candidates: (red, green) and (blue, 0) pairs, which read as 32-bit
// words are r | g << 16 and b.
struct alignas(32) block {
    int16_t rg[16];
    int16_t b0[16];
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

inline int box_of_corner(const int32_t *lo)
{
    return (lo[0] >> kBoxShift) + kBoxesPerAxis * ((lo[1] >> kBoxShift) + kBoxesPerAxis * (lo[2] >> kBoxShift));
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
    // Candidates of box k, in index order: list_size[k] indices from
    // list_index[list_first[k]], and the same as (list_size[k] + 7) / 8 blocks
    // from blocks[block_first[k]].
    int list_first[kBoxes];
    int block_first[kBoxes];
    int list_size[kBoxes];
    std::vector<uint8_t> list_index;
    std::vector<block> blocks;
};

namespace {

// A candidate list as columns (channels, squared length, index), for loops
// that vectorize over the candidates. Past the n candidates, up to the next
// multiple of 8, it holds filler entries far outside the cube (the colour the
// search's unused lanes hold), which are never kept: the loops then run whole
// vectors with no remainder, and the blocks are its columns as they stand.
struct cand_list {
    static constexpr int32_t kFiller = kFar;
    int n = 0;
    alignas(32) int32_t color[3][256];
    alignas(32) int32_t norm[256];
    uint8_t index[256];

    void pad()
    {
        for (int i = n; i < (n + 7) / 8 * 8; ++i) {
            color[0][i] = color[1][i] = color[2][i] = kFiller;
            norm[i] = 3 * kFiller * kFiller;
            index[i] = 0;
        }
    }
};

#if PIC_HAVE_X86
// For each 8-bit mask, the lanes whose bits are set, in order, then zeros.
struct compress_table {
    uint8_t lanes[256][8];
    constexpr compress_table() : lanes()
    {
        for (int mask = 0; mask < 256; ++mask)
            for (int lane = 0, j = 0; lane < 8; ++lane)
                if (mask >> lane & 1)
                    lanes[mask][j++] = (uint8_t)lane;
    }
};
constexpr compress_table kCompress;

// The first i with v[i] == x, which must exist (v 32-byte aligned, read eight
// at a time).
__attribute__((target("avx2"))) inline int first_equal_avx2(const int32_t *v, int32_t x)
{
    const __m256i want = _mm256_set1_epi32(x);
    for (int i = 0;; i += 8) {
        const __m256i eq = _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(v + i)), want);
        if (const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(eq)))
            return i + std::countr_zero((unsigned)mask);
    }
}

__attribute__((target("avx2"))) inline void compress8(const int32_t *from, __m256i perm, int32_t *to)
{
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm256_permutevar8x32_epi32(v, perm));
}

// The candidates of `parent` whose keep[] is -1, in order, into `out`, eight at
// a time: each group is permuted so that its kept lanes come first, stored
// whole at the next free place, and that place moves on by the kept count.
// Stores never pass n8, since the place never passes the group's start.
__attribute__((target("avx2"))) inline int compact_avx2(const cand_list &parent, const int32_t *keep, int n8,
                                                        cand_list &out)
{
    int m = 0;
    for (int i = 0; i < n8; i += 8) {
        const int mask =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i *>(keep + i))));
        const __m128i lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kCompress.lanes[mask]));
        const __m256i perm = _mm256_cvtepu8_epi32(lanes);
        compress8(parent.color[0] + i, perm, out.color[0] + m);
        compress8(parent.color[1] + i, perm, out.color[1] + m);
        compress8(parent.color[2] + i, perm, out.color[2] + m);
        compress8(parent.norm + i, perm, out.norm + m);
        const __m128i index = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(parent.index + i));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out.index + m), _mm_shuffle_epi8(index, lanes));
        m += __builtin_popcount((unsigned)mask);
    }
    return m;
}
#endif

// Of the candidates in `parent`, those that can be nearest somewhere in the
// box of colours lo[c] .. lo[c] + span, in the same order, into `out`.
//
// Two tests, both exact. The bound: an entry whose smallest distance to the
// box exceeds M, the smallest largest distance of any candidate f to it, is
// farther than f everywhere in the box. Domination by that f: d(p, f) -
// d(p, e) is linear in p, so its largest value over the box is at a corner;
// where even that is negative, f is strictly nearer than e at every colour of
// the box, and e can neither win nor tie. Fillers are farther from every box
// than any entry can be, so they fail the bound.
template <bool Avx2>
[[gnu::always_inline]] inline void refine_body(const cand_list &parent, const int32_t *lo, int32_t span,
                                               cand_list &out)
{
    const int n8 = (parent.n + 7) & ~7;
    out.n = 0;
    if (n8 <= 0) // never: a parent keeps at least its bound's entry
        return;
    const int32_t *e0 = parent.color[0], *e1 = parent.color[1], *e2 = parent.color[2], *norm = parent.norm;
    const int32_t lo0 = lo[0], lo1 = lo[1], lo2 = lo[2], hi0 = lo0 + span, hi1 = lo1 + span, hi2 = lo2 + span;
    auto nearest = [](int32_t v, int32_t l, int32_t h) {
        const int32_t d = v < l ? l - v : v > h ? v - h : 0;
        return d * d;
    };
    auto farthest = [](int32_t v, int32_t l, int32_t h) {
        const int32_t d = v - l > h - v ? v - l : h - v;
        return d * d;
    };
    alignas(32) int32_t dmin[256], dmax[256];
    int32_t bound = INT32_MAX;
    for (int i = 0; i < n8; ++i) {
        dmax[i] = farthest(e0[i], lo0, hi0) + farthest(e1[i], lo1, hi1) + farthest(e2[i], lo2, hi2);
        dmin[i] = nearest(e0[i], lo0, hi0) + nearest(e1[i], lo1, hi1) + nearest(e2[i], lo2, hi2);
        bound = dmax[i] < bound ? dmax[i] : bound;
    }
    int f = 0;
#if PIC_HAVE_X86
    if constexpr (Avx2)
        f = first_equal_avx2(dmax, bound);
    else
#endif
        while (dmax[f] != bound)
            ++f;
    const int32_t f0 = e0[f], f1 = e1[f], f2 = e2[f], ff = norm[f];
    alignas(32) int32_t keep[256];
    for (int i = 0; i < n8; ++i) {
        const int32_t d0 = 2 * (e0[i] - f0), d1 = 2 * (e1[i] - f1), d2 = 2 * (e2[i] - f2);
        const int32_t g = ff - norm[i] + d0 * (d0 > 0 ? hi0 : lo0) + d1 * (d1 > 0 ? hi1 : lo1) +
                          d2 * (d2 > 0 ? hi2 : lo2);
        keep[i] = -((dmin[i] <= bound) & (g >= 0));
    }
    int m = 0;
#if PIC_HAVE_X86
    if constexpr (Avx2) {
        m = compact_avx2(parent, keep, n8, out);
    } else
#endif
    {
        // Branch-free: every candidate is written at the next free place,
        // which only a kept one claims; that place never passes i.
        for (int i = 0; i < n8; ++i) {
            out.color[0][m] = e0[i];
            out.color[1][m] = e1[i];
            out.color[2][m] = e2[i];
            out.norm[m] = norm[i];
            out.index[m] = parent.index[i];
            m -= keep[i];
        }
    }
    out.n = m;
    out.pad();
}

void refine_portable(const cand_list &parent, const int32_t *lo, int32_t span, cand_list &out)
{
    refine_body<false>(parent, lo, span, out);
}

#if PIC_HAVE_X86
__attribute__((target("avx2"))) void refine_avx2(const cand_list &parent, const int32_t *lo, int32_t span,
                                                 cand_list &out)
{
    refine_body<true>(parent, lo, span, out);
}
#endif

void refine(const cand_list &parent, const int32_t *lo, int32_t span, cand_list &out)
{
#if PIC_HAVE_X86
    if (current_path() == PIC_MATCH_AVX2)
        return refine_avx2(parent, lo, span, out);
#endif
    refine_portable(parent, lo, span, out);
}

// Append box k's candidates as an index list and as blocks of eight, the
// fillers making up the last block.
void append_box(pic_matcher *m, int k, const cand_list &c)
{
    const int nc = c.n, nb = (nc + 7) / 8;
    const size_t first_index = m->list_index.size(), first_block = m->blocks.size();
    m->list_first[k] = (int)first_index;
    m->block_first[k] = (int)first_block;
    m->list_size[k] = nc;
    m->list_index.resize(first_index + (size_t)nc);
    m->blocks.resize(first_block + (size_t)nb);
    std::memcpy(m->list_index.data() + first_index, c.index, (size_t)nc);
    block *blocks = m->blocks.data() + first_block;
    for (int i = 0; i < 8 * nb; ++i) {
        block &blk = blocks[i / 8];
        const int lane = i % 8;
        blk.rg[2 * lane] = (int16_t)c.color[0][i];
        blk.rg[2 * lane + 1] = (int16_t)c.color[1][i];
        blk.b0[2 * lane] = (int16_t)c.color[2][i];
        blk.b0[2 * lane + 1] = 0;
    }
}

// The boxes of `size` levels a side inside the box at lo of twice that size,
// whose candidates are `parent`; down to boxes of 32, which are kept.
// scratch holds one list per level still to go.
void build_children(pic_matcher *m, const cand_list &parent, const int32_t *lo, int size, cand_list *scratch)
{
    for (int child = 0; child < 8; ++child) {
        const int32_t clo[3] = {lo[0] + (child & 1) * size, lo[1] + (child >> 1 & 1) * size,
                                lo[2] + (child >> 2) * size};
        refine(parent, clo, size - 1, *scratch);
        if (size == 1 << kBoxShift)
            append_box(m, box_of_corner(clo), *scratch);
        else
            build_children(m, *scratch, clo, size / 2, scratch + 1);
    }
}

void build(pic_matcher *m)
{
    // The whole cube's list is every entry; one list per level below it.
    auto lists = std::make_unique<cand_list[]>(4);
    cand_list &all = lists[0];
    all.n = m->count;
    for (int i = 0; i < m->count; ++i) {
        const uint8_t *e = m->palette[i];
        for (int c = 0; c < 3; ++c)
            all.color[c][i] = e[c];
        all.norm[i] = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        all.index[i] = (uint8_t)i;
    }
    all.pad();
    m->list_index.clear();
    m->blocks.clear();
    m->list_index.reserve((size_t)kBoxes * 16);
    m->blocks.reserve((size_t)kBoxes * 2);
    const int32_t origin[3] = {0, 0, 0};
    build_children(m, all, origin, 128, &lists[1]);
    // So that 32 indices can be read from any list's start.
    m->list_index.resize(m->list_index.size() + 32);
}

// The plain search over one box's candidates, in index order.
void find_portable(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out)
{
    for (int q = 0; q < n; ++q) {
        const int k = box_of(queries[q]);
        out[q] = (uint8_t)closest_plain(queries[q][0], queries[q][1], queries[q][2], m->palette,
                                        m->list_index.data() + m->list_first[k], m->list_size[k]);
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

// Queries 0 .. count - 1, query q in box box[q], one at a time.
// One block of eight candidates against a query: the smaller of `best` and
// their keys, positions from `first` on.
__attribute__((target("avx2"))) inline __m256i scan_block(const block &blk, __m256i qrg, __m256i qb, int first,
                                                          __m256i best)
{
    const __m256i drg = _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i *>(blk.rg)), qrg);
    const __m256i db = _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i *>(blk.b0)), qb);
    const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
    const __m256i pos = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(first));
    return _mm256_min_epu32(best, _mm256_or_si256(_mm256_slli_epi32(d, 8), pos));
}

// Queries 0 .. count - 1, query q in box box[q], one at a time. Most lists
// fill one or two blocks: two are always scanned, a list of one scanning its
// block twice (which leaves the minimum as it was), so that the common case
// takes no branch on the list's length.
__attribute__((target("avx2"))) inline void find_each(const pic_matcher *m, const int32_t *box,
                                                      const pic_rgb_t *queries, int count, uint8_t *out)
{
    for (int q = 0; q < count; ++q) {
        const int k = box[q];
        const block *blocks = m->blocks.data() + m->block_first[k];
        const int nb = (m->list_size[k] + 7) / 8;
        const __m256i qrg = _mm256_set1_epi32((int)(queries[q][0] | (uint32_t)queries[q][1] << 16));
        const __m256i qb = _mm256_set1_epi32((int)queries[q][2]);
        const int second = nb > 1 ? 1 : 0;
        __m256i best = scan_block(blocks[0], qrg, qb, 0, _mm256_set1_epi32(-1));
        best = scan_block(blocks[second], qrg, qb, 8 * second, best);
        for (int i = 2; i < nb; ++i)
            best = scan_block(blocks[i], qrg, qb, 8 * i, best);
        out[q] = m->list_index[(size_t)m->list_first[k] + (hmin_epu32(best) & 0xff)];
    }
}

// Eight queries as lanes, r | g << 16 and b, from the 24 bytes at q (which
// must have 32 readable bytes).
struct query_lanes {
    __m256i rg, b;
};

__attribute__((target("avx2"))) inline query_lanes load_lanes(const uint8_t *q)
{
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
    // Queries 0-3 to the low half, 4-7 to the high one, each from its byte 0.
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
    return {_mm256_shuffle_epi8(v, _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1, 0, -1,
                                                    1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1)),
            _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 2,
                                                    -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1))};
}

// Queries 0 .. run - 1 of the lanes (run 1 to 8), all in box k, at once: one
// candidate at a time against all of them.
__attribute__((target("avx2"))) inline void find_lanes(const pic_matcher *m, int k, const query_lanes &ql, int run,
                                                       uint8_t *out)
{
    const block *blocks = m->blocks.data() + m->block_first[k];
    const int nc = m->list_size[k];
    __m256i best = _mm256_set1_epi32(-1), pos = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    for (int c = 0; c < nc; ++c) {
        int32_t rg, b;
        std::memcpy(&rg, blocks[c / 8].rg + 2 * (c % 8), 4);
        std::memcpy(&b, blocks[c / 8].b0 + 2 * (c % 8), 4);
        const __m256i drg = _mm256_sub_epi16(ql.rg, _mm256_set1_epi32(rg));
        const __m256i db = _mm256_sub_epi16(ql.b, _mm256_set1_epi32(b));
        const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
        best = _mm256_min_epu32(best, _mm256_or_si256(_mm256_slli_epi32(d, 8), pos));
        pos = _mm256_add_epi32(pos, one);
    }
    // Each lane's position (the key's low byte) to the entry's index, by
    // shuffles over the list's first 32 indices (the list is padded so that
    // 32 can be read); a longer list goes through memory.
    const uint8_t *index = m->list_index.data() + m->list_first[k];
    if (nc > 32) {
        alignas(32) uint32_t keys[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(keys), best);
        for (int j = 0; j < run; ++j)
            out[j] = index[keys[j] & 0xff];
        return;
    }
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                               8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i b = _mm256_shuffle_epi8(best, low_bytes);
    const __m128i at = _mm_unpacklo_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    const __m128i first16 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(index));
    const __m128i next16 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(index + 16));
    // Positions 16 to 31 have bit 4 set: moved to bit 7, it picks the second half.
    const __m128i found = _mm_blendv_epi8(_mm_shuffle_epi8(first16, at), _mm_shuffle_epi8(next16, at),
                                          _mm_slli_epi16(at, 3));
    uint64_t bytes = (uint64_t)_mm_cvtsi128_si64(found);
    std::memcpy(out, &bytes, (size_t)run);
}

__attribute__((target("avx2"))) void find_avx2(const pic_matcher *m, const pic_rgb_t *queries, int n,
                                               uint8_t *out)
{
    // Runs of queries in one box, up to eight: four or more go at once. The
    // boxes of eight queries are found together, where 32 bytes can be read;
    // the last few queries come through a copy, so nothing past them is read.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(queries);
    int q = 0;
    while (q < n) {
        query_lanes ql;
        if (n - q >= 11) {
            ql = load_lanes(bytes + 3 * (size_t)q);
        } else {
            alignas(32) uint8_t tail[32] = {};
            std::memcpy(tail, bytes + 3 * (size_t)q, 3 * (size_t)std::min(n - q, 8));
            ql = load_lanes(tail);
        }
        const __m256i low5 = _mm256_set1_epi32(0xe0);
        const __m256i box = _mm256_or_si256(
            _mm256_or_si256(_mm256_srli_epi32(_mm256_and_si256(ql.rg, low5), 5),
                            _mm256_srli_epi32(_mm256_and_si256(_mm256_srli_epi32(ql.rg, 16), low5), 2)),
            _mm256_slli_epi32(_mm256_and_si256(ql.b, low5), 1));
        const int avail = std::min(n - q, 8);
        const __m256i same = _mm256_cmpeq_epi32(box, _mm256_permutevar8x32_epi32(box, _mm256_setzero_si256()));
        const int run = std::min(std::countr_one((unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(same))), avail);
        if (run >= 4) {
            find_lanes(m, _mm256_cvtsi256_si32(box), ql, run, out + q);
            q += run;
            continue;
        }
        // One at a time, up to the lane where a run of four begins (bit j of
        // `next`: lanes j and j + 1 share a box), or all of them.
        const __m256i next =
            _mm256_cmpeq_epi32(box, _mm256_permutevar8x32_epi32(box, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7)));
        const unsigned e = (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(next));
        const unsigned four = e & e >> 1 & e >> 2 & ((1u << std::max(avail - 3, 0)) - 1) & ~1u;
        const int count = four ? std::countr_zero(four) : avail;
        alignas(32) int32_t boxes[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(boxes), box);
        find_each(m, boxes, queries + q, count, out + q);
        q += count;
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
    // (red, green) pairs of the lanes, for green levels 0-1 and 2-3: the
    // box's corner plus each lane's steps, built in registers.
    const __m256i corner = _mm256_set1_epi32((int)((uint32_t)r0 | (uint32_t)g0 << 16));
    const __m256i rg0 = _mm256_add_epi16(corner, _mm256_setr_epi16(0, 0, 8, 0, 16, 0, 24, 0, 0, 8, 8, 8, 16, 8, 24, 8));
    const __m256i rg1 =
        _mm256_add_epi16(corner, _mm256_setr_epi16(0, 16, 8, 16, 16, 16, 24, 16, 0, 24, 8, 24, 16, 24, 24, 24));
    __m256i best[8];
    for (__m256i &b : best)
        b = _mm256_set1_epi32(-1);
    const uint8_t *cand = m->list_index.data() + m->list_first[k];
    const int nc = m->list_size[k];
    for (int c = 0; c < nc; ++c) {
        const int i = cand[c];
        const pic_rgb_t &e = m->palette[i];
        const __m256i erg = _mm256_set1_epi32((int)(e[0] | (uint32_t)e[1] << 16));
        const __m256i d0 = _mm256_sub_epi16(rg0, erg), d1 = _mm256_sub_epi16(rg1, erg);
        // dr^2 + dg^2 for both halves, shifted to key position, index below;
        // db^2 then adds in key position, leaving the index as it is.
        const __m256i idx = _mm256_set1_epi32(i);
        const __m256i k0 = _mm256_or_si256(_mm256_slli_epi32(_mm256_madd_epi16(d0, d0), 8), idx);
        const __m256i k1 = _mm256_or_si256(_mm256_slli_epi32(_mm256_madd_epi16(d1, d1), 8), idx);
#pragma GCC unroll 4
        for (int bi = 0; bi < 4; ++bi) {
            const int db = b0 + 8 * bi - e[2];
            const __m256i vdb = _mm256_set1_epi32(db * db << 8);
            best[2 * bi] = _mm256_min_epu32(best[2 * bi], _mm256_add_epi32(k0, vdb));
            best[2 * bi + 1] = _mm256_min_epu32(best[2 * bi + 1], _mm256_add_epi32(k1, vdb));
        }
    }
    // The indices are the keys' low bytes: lanes 0-3 of vector v are four
    // neighbouring reds at green 2 (v & 1), lanes 4-7 the same one green on.
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                               8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int v = 0; v < 8; ++v) {
        const __m256i b = _mm256_shuffle_epi8(best[v], low_bytes);
        const int32_t first = _mm256_cvtsi256_si32(b), second = _mm_cvtsi128_si32(_mm256_extracti128_si256(b, 1));
        uint8_t *at = out + 32 * 2 * (v & 1) + 1024 * (v >> 1);
        std::memcpy(at, &first, 4);
        std::memcpy(at + 32, &second, 4);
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

bool pic_use_avx2()
{
    return current_path() == PIC_MATCH_AVX2;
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

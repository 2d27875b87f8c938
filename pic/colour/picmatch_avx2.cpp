// The batch matcher's AVX2 kernels: the setup's two vector steps, the search
// of one query at a time and of eight at once, and the grid of a box. How
// they rank candidates is told atop picmatch.cpp. Compiled for x86 only and
// taken while pic_use_avx2() holds; each gives what its portable form gives.
#include "colour/picmatch.h"

#if PIC_HAVE_X86

#include <algorithm>
#include <bit>
#include <cstring>

namespace picmatch {

namespace {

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

// The setup's steps for refine_body, in AVX2.
struct refine_kernels_avx2 {
    __attribute__((target("avx2"))) static int first_equal(const int32_t *v, int32_t x)
    {
        return first_equal_avx2(v, x);
    }
    __attribute__((target("avx2"))) static int compact(const cand_list &parent, const int32_t *keep, int n8,
                                                       cand_list &out)
    {
        return compact_avx2(parent, keep, n8, out);
    }
};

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

} // namespace

__attribute__((target("avx2"))) void refine_avx2(const cand_list &parent, const int32_t *lo, int32_t span,
                                                 cand_list &out)
{
    refine_body<refine_kernels_avx2>(parent, lo, span, out);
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

} // namespace picmatch

#endif

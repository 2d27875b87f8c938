// The batch matcher's internals, shared by its portable build and search
// (picmatch.cpp) and its AVX2 kernels (picmatch_avx2.cpp). Private to the
// library. How a matcher works is told atop picmatch.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "pic.h"
#include "picsimd.h"

// The internals are the library's own: nothing here is part of its surface.
namespace picmatch {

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

} // namespace picmatch

struct pic_matcher {
    pic_rgb_t palette[256];
    int count;
    // Candidates of box k, in index order: list_size[k] indices from
    // list_index[list_first[k]], and the same as (list_size[k] + 7) / 8 blocks
    // from blocks[block_first[k]].
    int list_first[picmatch::kBoxes];
    int block_first[picmatch::kBoxes];
    int list_size[picmatch::kBoxes];
    std::vector<uint8_t> list_index;
    std::vector<picmatch::block> blocks;
};

namespace picmatch {

inline int box_of(const uint8_t *c)
{
    return (c[0] >> kBoxShift) | (c[1] >> kBoxShift) << (8 - kBoxShift) | (c[2] >> kBoxShift) << (16 - 2 * kBoxShift);
}

inline int box_of_corner(const int32_t *lo)
{
    return (lo[0] >> kBoxShift) + kBoxesPerAxis * ((lo[1] >> kBoxShift) + kBoxesPerAxis * (lo[2] >> kBoxShift));
}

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
//
// Kernels supplies the two steps that have a vector form:
//   static int first_equal(const int32_t *v, int32_t x): the first i with
//       v[i] == x, which exists (v 32-byte aligned, padded to 8);
//   static int compact(const cand_list &parent, const int32_t *keep, int n8,
//       cand_list &out): the candidates whose keep[] is -1, in order, into
//       out; their number.
template <class Kernels>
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
    const int f = Kernels::first_equal(dmax, bound);
    const int32_t f0 = e0[f], f1 = e1[f], f2 = e2[f], ff = norm[f];
    alignas(32) int32_t keep[256];
    for (int i = 0; i < n8; ++i) {
        const int32_t d0 = 2 * (e0[i] - f0), d1 = 2 * (e1[i] - f1), d2 = 2 * (e2[i] - f2);
        const int32_t g = ff - norm[i] + d0 * (d0 > 0 ? hi0 : lo0) + d1 * (d1 > 0 ? hi1 : lo1) +
                          d2 * (d2 > 0 ? hi2 : lo2);
        keep[i] = -((dmin[i] <= bound) & (g >= 0));
    }
    out.n = Kernels::compact(parent, keep, n8, out);
    out.pad();
}

#if PIC_HAVE_X86
// The AVX2 kernels (picmatch_avx2.cpp), taken while pic_use_avx2() holds.
void refine_avx2(const cand_list &parent, const int32_t *lo, int32_t span, cand_list &out);
void find_avx2(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out);
// The 64 colours of the 15-bit grid in box k into out[ri + 32 gi + 1024 bi].
void grid_box_avx2(const pic_matcher *m, int k, uint8_t *out);
#endif

} // namespace picmatch

// Nearest-colour indices for n queries: through a matcher made for the call
// when n is large enough to pay for it, else (or when out of memory) the
// plain search (picmatch.cpp).
void pic_closest_colors(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count, uint8_t *out);

// The entries of m that can be nearest somewhere in the box of colours lo[c]
// to lo[c] + span (span below 32, the box inside one of the matcher's boxes
// of 32 levels), in index order, into index[]; returns how many (at least 1).
int pic_matcher_candidates(const pic_matcher *m, const int32_t *lo, int32_t span, uint8_t *index);

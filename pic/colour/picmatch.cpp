// Nearest-colour search: the plain single search, the exact batch matcher
// built from it (its AVX2 kernels in picmatch_avx2.cpp, its internals in
// picmatch.h), and the per-thread matcher cache that pic_remap and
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
#include "picreason.h"
#include "colour/picmatch.h"
#include "pichooks.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using namespace picmatch;

namespace {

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

namespace {

// The setup's steps for refine_body, portable.
struct refine_kernels_portable {
    static int first_equal(const int32_t *v, int32_t x)
    {
        int i = 0;
        while (v[i] != x)
            ++i;
        return i;
    }
    // Branch-free: every candidate is written at the next free place, which
    // only a kept one claims; that place never passes i.
    static int compact(const cand_list &parent, const int32_t *keep, int n8, cand_list &out)
    {
        int m = 0;
        for (int i = 0; i < n8; ++i) {
            out.color[0][m] = parent.color[0][i];
            out.color[1][m] = parent.color[1][i];
            out.color[2][m] = parent.color[2][i];
            out.norm[m] = parent.norm[i];
            out.index[m] = parent.index[i];
            m -= keep[i];
        }
        return m;
    }
};

void refine(const cand_list &parent, const int32_t *lo, int32_t span, cand_list &out)
{
#if PIC_HAVE_X86
    if (pic_use_avx2())
        return refine_avx2(parent, lo, span, out);
#endif
    refine_body<refine_kernels_portable>(parent, lo, span, out);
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

// The plain search over the whole palette, query by query: the reference the
// batch paths are held to, selectable for whole-run comparisons.
void find_plain(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out)
{
    for (int q = 0; q < n; ++q)
        out[q] = (uint8_t)closest_plain(queries[q][0], queries[q][1], queries[q][2], m->palette, nullptr, m->count);
}

void find(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out)
{
    if (pic_simd_path() == PIC_SIMD_PLAIN)
        return find_plain(m, queries, n, out);
#if PIC_HAVE_X86
    if (pic_use_avx2())
        return find_avx2(m, queries, n, out);
#endif
    find_portable(m, queries, n, out);
}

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
    pic_reason_clear();
    if (count < 1 || count > 256) {
        pic_fail(PIC_ERR_PALETTE, "a palette of %d entries; 1 to 256 are searched", count);
        return nullptr;
    }
    pic_matcher *m = new (std::nothrow) pic_matcher;
    if (!m) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    std::memcpy(m->palette, palette, (size_t)count * 3);
    m->count = count;
    try {
        build(m);
    } catch (const std::bad_alloc &) {
        delete m;
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    return m;
}

void pic_matcher_find(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out)
{
    find(m, queries, n, out);
}

void pic_matcher_find_grid15(const pic_matcher *m, int first, int count, uint8_t *out)
{
    if (first < 0 || count <= 0 || count > 32768 - first)
        return;
#if PIC_HAVE_X86
    // A slab of 4096 colours (one blue box) is 64 whole boxes.
    constexpr int kSlab = 4096;
    if (pic_use_avx2()) {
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

int pic_matcher_candidates(const pic_matcher *m, const int32_t *lo, int32_t span, uint8_t *index)
{
    const int k = box_of_corner(lo);
    const uint8_t *list = m->list_index.data() + m->list_first[k];
    cand_list parent, out;
    parent.n = m->list_size[k];
    for (int i = 0; i < parent.n; ++i) {
        const uint8_t *e = m->palette[list[i]];
        for (int c = 0; c < 3; ++c)
            parent.color[c][i] = e[c];
        parent.norm[i] = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        parent.index[i] = list[i];
    }
    parent.pad();
    refine(parent, lo, span, out);
    std::memcpy(index, out.index, (size_t)out.n);
    return out.n;
}

void pic_matcher_free(pic_matcher *m)
{
    delete m;
}

void pic_closest_colors(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count, uint8_t *out)
{
    if (n <= 0)
        return;
    // Building a matcher costs about a thousand plain searches; below that
    // the plain search serves.
    if (n >= 1024 && count >= 1 && count <= 256) {
        if (pic_matcher *m = pic_matcher_new(palette, count)) {
            pic_matcher_find(m, queries, n, out);
            pic_matcher_free(m);
            return;
        }
    }
    for (int q = 0; q < n; ++q)
        out[q] = (uint8_t)pic_find_closest_color(queries[q][0], queries[q][1], queries[q][2], palette, count);
}

void pic_find_closest_colors(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                             uint8_t *out)
{
    pic_closest_colors(queries, n, palette, count, out);
}

// The matchers handed out by pic_matcher_cached: one for each palette asked
// for, kept until the process ends, so that each stays valid as long as its
// callers may hold it. Process-wide, under a lock; no thread keeps one of its
// own.
namespace {

struct kept_matcher {
    int count;
    pic_rgb_t palette[256];
    pic_matcher_ptr matcher;
};

std::mutex g_kept_lock;
std::vector<std::unique_ptr<kept_matcher>> g_kept;

} // namespace

const pic_matcher *pic_matcher_cached(const pic_rgb_t *palette, int count)
{
    if (count < 1 || count > 256)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (const auto &k : g_kept)
        if (k->count == count && std::memcmp(k->palette, palette, (size_t)count * 3) == 0)
            return k->matcher.get();
    std::unique_ptr<kept_matcher> k(new (std::nothrow) kept_matcher);
    if (!k)
        return nullptr;
    k->matcher.reset(pic_matcher_new(palette, count));
    if (!k->matcher)
        return nullptr;
    k->count = count;
    std::memcpy(k->palette, palette, (size_t)count * 3);
    try {
        g_kept.push_back(std::move(k));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return g_kept.back()->matcher.get();
}

// Helpers shared by the readers; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pic.h"

// A malloc'd byte block, freed with its owner.
struct pic_bytes {
    uint8_t *data = nullptr;
    size_t size = 0;
    pic_bytes() = default;
    pic_bytes(const pic_bytes &) = delete;
    pic_bytes &operator=(const pic_bytes &) = delete;
    ~pic_bytes();
};

// Read exactly n bytes into buf (replacing its contents); false when the file
// holds fewer. When the stream's size is known a short file fails before any
// allocation; otherwise the block grows only as data actually arrives. Either
// way a size field that lies costs no memory beyond what the file holds.
bool pic_read_exact(std::FILE *stream, uint64_t n, pic_bytes &buf);

// Discard n bytes; true when all of them were there.
bool pic_skip(std::FILE *stream, uint64_t n);

// Allocate n zeroed bytes, or null. n must be at least 1.
uint8_t *pic_alloc_zero(uint64_t n);

// Nearest-colour indices for n queries through the thread's cached matcher
// for this palette, building it first when `build` is set; without one, the
// plain search.
void pic_closest_colors_cached(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                               bool build, uint8_t *out);

// The plain nearest-colour search over entries index[0 .. n - 1] of palette,
// or over entries 0 to n - 1 when index is null, in that order: the smallest
// squared distance wins, the first one on ties. A partial sum that already
// exceeds the best distance drops the entry; an exact match ends the search.
inline int pic_closest_plain(int r, int g, int b, const pic_rgb_t *palette, const uint8_t *index, int n)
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

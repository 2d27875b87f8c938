// The map's insides (picmap.cpp), shared with the row kernels of the
// nearest and dithered modes (picdither.cpp) and the loads that map as they
// read (picany.cpp, formats/picpng.cpp). Private to the library.
//
// A map is made once and never changes after pic_map_new returns: every
// member is set there, but for the true-colour table, made on its first use
// under a lock and then only read (its boxes fill themselves, safely for any
// number of threads, see picrgbtable.cpp), and error diffusion's box words,
// each worked out once from the table and the same whoever does it (near,
// below). So any number of threads may map through one map at once. What a dithering carries from row to row lives in
// a pic_map_rows of one caller's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "pic.h"
#include "pichooks.h"

struct pic_metric_table;

namespace picmap {

// Columns of slack either side of an error row, and the rows a kernel reaches.
constexpr int kPad = 2;
constexpr int kRows = 3;

// The words of pic_map::near that hold no entries (their first byte
// above their second, which a box's ascending entries never are): a box not
// looked at yet, and one of more than four entries.
constexpr uint32_t kNearUnfilled = 0x000000ffu;
constexpr uint32_t kNearMany = 0x000001ffu;
constexpr size_t kNearBoxes = (size_t)1 << 15;

// ---- Colours exactly in the allowed palette ---------------------------------

// The allowed entries' colours, each with its lowest allowed index, in an
// open-addressed table of 1024 slots (256 colours at most): a probe or two,
// in the first-level cache. In front of it a filter of 64 Ki bits, one for
// each value of another hash, set for the colours held: a colour whose bit
// is clear (all but about 1 in 250 of those not held) is answered without
// a probe, so that a picture of few exact colours costs one load and a
// branch that is nearly always the same a pixel.
struct exact_set {
    static constexpr int kSlots = 1024;
    uint32_t key[kSlots];  // colour + 1 (0: empty)
    uint8_t index[kSlots]; // the original entry
    uint64_t filter[1024];
    static uint32_t slot_of(uint32_t colour) { return (colour * 0x9E3779B1u) >> 22; }
    static uint32_t bit_of(uint32_t colour) { return (colour * 0x85EBCA77u) >> 16; }
    void clear()
    {
        std::memset(key, 0, sizeof key);
        std::memset(filter, 0, sizeof filter);
    }
    void add(uint32_t colour, uint8_t entry)
    {
        const uint32_t bit = bit_of(colour);
        filter[bit >> 6] |= (uint64_t)1 << (bit & 63);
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
        const uint32_t bit = bit_of(colour);
        if (!(filter[bit >> 6] >> (bit & 63) & 1)) [[likely]]
            return -1;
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

inline bool is_diffusion(int mode)
{
    return mode >= PIC_DITHER_FLOYD_STEINBERG && mode <= PIC_DITHER_JJN;
}

} // namespace picmap

struct pic_map {
    pic_map_options opt;
    int count = 0;
    pic_rgb_t palette[256];         // the whole palette
    int allowed = 0;
    uint8_t original[256];          // allowed entry -> palette entry
    pic_rgb_t allowed_palette[256]; // the allowed entries' colours, in order
    int32_t allowed_red[256], allowed_green[256], allowed_blue[256]; // the same, a channel an array
    uint32_t allowed_packed[256];                                    // and red | green << 8 | blue << 16
    bool identity = false;          // every entry allowed: original[i] == i
    bool plain = false;             // PIC_SIMD_PLAIN: the single search instead of the table
    picmap::exact_set exact;
    pic_matcher *matcher = nullptr; // over the allowed entries
    pic_metric_table *metric = nullptr; // under OKLab or CIEDE2000: the search every nearest entry comes from
    // Ordered: the factor of each pattern cell, side x side (see
    // pic_map_build_pattern).
    int side = 0;
    std::vector<int> factor;

    // Error diffusion through the table: for each box of 8 levels a side
    // (the colours sharing their top five bits per channel, the table's
    // boxes), the distinct nearest allowed entries of its 512 colours when
    // there are at most four, ascending in one word (the last repeated), or
    // picmap::kNearUnfilled / kNearMany. Almost every box of a palette of
    // 256 holds at most four, so that a colour's nearest entry is the
    // smallest of four keys worked out from the palette, after one load of
    // a word that stays in the second-level cache (128 KiB), instead of the
    // table's two loads, the second from a block anywhere in its 16 MiB.
    // Null but for error diffusion through the table. A word is written
    // once it is worked out from the table's block, the same whichever
    // thread does it, and read and written through atomic_ref, so that any
    // number of threads dither through the map at once.
    uint32_t *near = nullptr;
    // The true-colour table over the allowed entries, made by the first
    // caller that needs it (null until then, or when there was no room).
    mutable std::mutex making;
    mutable std::atomic<pic_rgb_table *> table{nullptr};
    pic_rgb_table *table_now() const { return table.load(std::memory_order_acquire); }
    ~pic_map();
};

struct pic_map_rows {
    const pic_map *map = nullptr;
    int width = 0;
    int y = 0; // the next row's number
    // Error diffusion: kRows rows of (width + 2 kPad) x 3 errors, the row of
    // pixel row y at (y % kRows).
    std::vector<int32_t> error;
    // The row being diffused: each pixel's colour less its entry's (0 for
    // a fixed pixel), 3 a pixel, handed to the rows below once the row is
    // done.
    std::vector<int32_t> diff;
    // Error diffusion's last answers under a metric or the plain search, by
    // colour: a direct-mapped cache in the first-level cache, in front of
    // searches that cost far more than a load.
    static constexpr int kCache = 4096;
    uint32_t cache_key[kCache]; // colour + 1, 0 empty
    uint8_t cache_entry[kCache]; // its nearest allowed entry, as an original index
};

// The nearest allowed entry of colour rgb through the box words of an
// error-diffusing map (map->near not null; its table made): the box's word
// worked out first when no thread has.
uint32_t pic_map_near_slow(const pic_map *m, const uint8_t *rgb);

// The map's table, made now if no caller has made it yet: false, the reason
// recorded, when there is no room for it.
bool pic_map_has_table(const pic_map *m);
// The ordered pattern's factors for the map's mode and strength (may throw
// std::bad_alloc).
void pic_map_build_pattern(pic_map *m);
// n pixels to their nearest allowed entries (as palette entries), the
// transparent entry where alpha (null: all opaque) is below the threshold;
// the table must be there (pic_map_has_table). Any number of threads at once.
void pic_map_nearest(const pic_map *m, const uint8_t *rgb, const uint8_t *alpha, size_t n, uint8_t *out);

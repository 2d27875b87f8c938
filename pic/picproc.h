// Layout conversions and remapping (picproc.cpp) as the other modules call
// them, and its AVX2 kernels (picproc_avx2.cpp). Private to the library; see
// picsimd.h for how every module's kernels are laid out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pic.h"

// The remap of pic_remap_24bit and pic_read_nearest_memory: every pixel to
// the nearest of the `count` entries of `palette`, through `table` (made for
// that palette), or, when it is null, through the batch matcher. 8-bit pixels
// that all have an entry in the picture's own palette go by their entries'
// colours; any other picture as 24-bit colours (a chunky one converted first,
// failing as pic_chunky224b does). The picture becomes chunky in a copy of the
// palette. 0, or -1 with the reason recorded.
int pic_remap_to_table(PICTURE *pic, pic_rgb_table *table, const pic_rgb_t *palette, int count);
// Every byte of px[0 .. n - 1] through a 256-entry table, in place, on the
// path in use.
void pic_lookup_bytes(uint8_t *px, uint64_t n, const uint8_t *table);

// Byte columns of one row of 8 interleaved planes to chunky pixels, 16 at a
// time from the first; returns the first column left to do.
size_t pic_planes_columns_avx2(const uint8_t *src, size_t plane_row, uint8_t *row);
// Bytes through a 256-entry table, in place, 32 at a time; returns how many
// were done.
uint64_t pic_lookup_avx2(uint8_t *px, uint64_t n, const uint8_t *table);

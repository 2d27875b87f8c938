// The true-colour table's private side (picrgbtable.cpp) and its AVX2 kernel
// (picrgbtable_avx2.cpp). Private to the library; see picsimd.h for how every
// module's kernels are laid out.
#pragma once

#include <cstdint>

#include "pic.h"

// One block of 8 x 8 x 8 colours from red r0, green g0, blue b0: the nearest
// of the nc candidate entries `cand` of `palette` to each, 512 index bytes
// into out, red fastest.
void pic_rgb_fill_avx2(const pic_rgb_t *palette, const uint8_t *cand, int nc, int r0, int g0, int b0, uint8_t *out);

// One colour's index through the table, on this thread (for searches that
// wait on each answer, such as error diffusion's).
uint8_t pic_rgb_table_find1(pic_rgb_table *t, const uint8_t *rgb);
// The 512 nearest entries of the box of 8 levels a side that holds colour
// rgb (the colours sharing its top five bits per channel, red fastest: the
// colour (r0 + i, g0 + j, b0 + k) at [i + 8 j + 64 k]), filled first when no
// thread has; valid while the table lives.
const uint8_t *pic_rgb_table_box(pic_rgb_table *t, const uint8_t *rgb);
// The indices of n colours on this thread, for callers that search a long
// run a piece at a time: *scattered (false at the first piece) carries from
// one piece to the next whether the colours looked scattered, so that the
// pieces fetch ahead as one long run does.
void pic_rgb_table_find_here(pic_rgb_table *t, const uint8_t *rgb, size_t n, uint8_t *out, bool *scattered);
// The palette a table was made for, and its entry count.
const pic_rgb_t *pic_rgb_table_palette(const pic_rgb_table *t, int *count);
// A table that searches with `m`, which must outlive it (a map's table,
// over the map's matcher); null, the reason recorded, when out of memory.
pic_rgb_table *pic_rgb_table_over(const pic_matcher *m);

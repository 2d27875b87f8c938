// What the loader that dithers as it reads (picany.cpp) takes from a
// ditherer of before (picmap.cpp): the state of its rows, whose map is the
// ditherer's. And the AVX2 kernel of error diffusion (picdither_avx2.cpp),
// taken only while pic_use_avx2() holds; the portable loop in picdither.cpp
// gives the same values. Private to the library.
#pragma once

#include <cstdint>

#include "pic.h"

pic_map_rows *pic_ditherer_state(pic_ditherer *d);

// to[k] += from[k] * f for k below n: a row's error handed to a row below.
void pic_dither_add_scaled_avx2(int32_t *to, const int32_t *from, int n, int32_t f);

// An ordered mode's colours asked for, c + ((c - e) f >> 8) per channel
// clamped to 0..255, for pixels i of a row piece from its first, 8 at a
// time: c at src[3 i], e the packed colour (red | green << 8 | blue << 16)
// of allowed entry near[i], f = factors[(x0 + i) & mask] (x0 a multiple of
// 8), to adj[3 i]. Returns how many pixels it did, all but the last few
// (its loads and stores of 16 bytes stay within the piece's bytes); the
// caller does the rest.
int pic_dither_ordered_avx2(const uint8_t *src, const uint8_t *near, const uint32_t *packed, const int *factors,
                            int mask, int x0, int n, uint8_t *adj);

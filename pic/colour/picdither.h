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

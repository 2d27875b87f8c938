// The AVX2 kernel of picrgbtable.cpp, in picrgbtable_avx2.cpp. Private to the
// library; see picsimd.h for how every module's kernels are laid out.
#pragma once

#include <cstdint>

#include "pic.h"

// One block of 8 x 8 x 8 colours from red r0, green g0, blue b0: the nearest
// of the nc candidate entries `cand` of `palette` to each, 512 index bytes
// into out, red fastest.
void pic_rgb_fill_avx2(const pic_rgb_t *palette, const uint8_t *cand, int nc, int r0, int g0, int b0, uint8_t *out);

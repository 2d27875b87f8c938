// The AVX2 kernels of picproc.cpp, in picproc_avx2.cpp. Private to the
// library; see picsimd.h for how every module's kernels are laid out.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte columns of one row of 8 interleaved planes to chunky pixels, 16 at a
// time from the first; returns the first column left to do.
size_t pic_planes_columns_avx2(const uint8_t *src, size_t plane_row, uint8_t *row);
// Bytes through a 256-entry table, in place, 32 at a time; returns how many
// were done.
uint64_t pic_lookup_avx2(uint8_t *px, uint64_t n, const uint8_t *table);

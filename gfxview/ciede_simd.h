// The AVX2 and AVX-512 paths of the batched CIEDE2000, which ciede.cpp
// takes only where they were built and the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ciede.h"

// Whether this build has the path (an x86 compiler that takes -mavx2).
bool cie_avx2_built();
void cie_de2000_avx2(const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n, double *de);
// Whether this build has the AVX-512 path (AVX-512F and DQ).
bool cie_avx512_built();
void cie_de2000_avx512(const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n, double *de);

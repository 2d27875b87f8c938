// The AVX-512 path of the batched CIEDE2000 (ciede_kernel.h): the same code
// as the portable and AVX2 paths, eight lanes to a vector, built for
// AVX-512 (-mavx512f -mavx512dq, where the compiler takes them).
#include "ciede_simd.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__)
// GCC 12 takes the undefined vector inside _mm512_sqrt_pd for an
// uninitialised one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define CIE_WIDTH 8
#define CIE_GROUPS 4
#include "ciede_kernel.h"

namespace {

CIE_INLINE vn vsqrt_n(vn x)
{
    return _mm512_sqrt_pd(x);
}

} // namespace

bool cie_avx512_built()
{
    return true;
}

void cie_de2000_avx512(const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n, double *de)
{
    kernel_run(t, rgb, entry, n, de);
}

#else

bool cie_avx512_built()
{
    return false;
}

void cie_de2000_avx512(const cie_table &, const uint8_t *, const uint8_t *, size_t, double *) {}

#endif

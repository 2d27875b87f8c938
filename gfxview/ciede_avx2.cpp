// The AVX2 path of the batched CIEDE2000 (ciede_kernel.h): the same code
// as the portable path, built for AVX2 (-mavx2, where the compiler takes it).
#include "ciede_simd.h"

#if defined(__AVX2__)
#include <immintrin.h>

#define CIE_WIDTH 4
#define CIE_GROUPS 4
#include "ciede_kernel.h"

namespace {

CIE_INLINE vn vsqrt_n(vn x)
{
    return _mm256_sqrt_pd(x);
}

} // namespace

bool cie_avx2_built()
{
    return true;
}

void cie_de2000_avx2(const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n, double *de)
{
    kernel_run(t, rgb, entry, n, de);
}

#else

bool cie_avx2_built()
{
    return false;
}

void cie_de2000_avx2(const cie_table &, const uint8_t *, const uint8_t *, size_t, double *) {}

#endif

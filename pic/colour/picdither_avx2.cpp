// The AVX2 kernel of error diffusion (picdither.cpp), which takes it only
// while pic_use_avx2() holds; the portable loop there gives the same values.
#include "colour/picdither.h"
#include "picsimd.h"

#if PIC_HAVE_X86

// Eight errors at a time: the products fit 32 bits (a difference of at most
// 255, times a weight and the strength of at most 8 and 256).
__attribute__((target("avx2"))) void pic_dither_add_scaled_avx2(int32_t *to, const int32_t *from, int n, int32_t f)
{
    const __m256i factor = _mm256_set1_epi32(f);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(to + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + k), _mm256_add_epi32(a, _mm256_mullo_epi32(b, factor)));
    }
    for (; k < n; ++k)
        to[k] += from[k] * f;
}

#endif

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

// Eight pixels' colours as eight words, red | green << 8 | blue << 16, from
// the 24 bytes at p (reading 4 bytes past them, which the caller's bound
// allows).
__attribute__((target("avx2"))) static inline __m256i load_rgb8(const uint8_t *p)
{
    const __m256i both = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12)), 1);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                            -1, 6, 7, 8, -1, 9, 10, 11, -1);
    return _mm256_shuffle_epi8(both, spread);
}

__attribute__((target("avx2"))) int pic_dither_ordered_avx2(const uint8_t *src, const uint8_t *near,
                                                            const uint32_t *packed, const int *factors, int mask,
                                                            int x0, int n, uint8_t *adj)
{
    const __m256i low = _mm256_set1_epi32(0xff), zero = _mm256_setzero_si256();
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
    // A pattern narrower than 8 repeats within the 8 pixels.
    __m256i repeated = zero;
    if (mask < 7)
        repeated = _mm256_setr_epi32(factors[0 & mask], factors[1 & mask], factors[2 & mask], factors[3 & mask],
                                     factors[4 & mask], factors[5 & mask], factors[6 & mask], factors[7 & mask]);
    int i = 0;
    for (; i + 10 <= n; i += 8) {
        const __m256i c = load_rgb8(src + 3 * i);
        const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(near + i)));
        const __m256i e = _mm256_i32gather_epi32(reinterpret_cast<const int *>(packed), idx, 4);
        const __m256i f = mask < 7 ? repeated
                                   : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(factors + ((x0 + i) & mask)));
        __m256i out = zero;
        for (int shift = 0; shift < 24; shift += 8) {
            const __m256i cc = _mm256_and_si256(_mm256_srli_epi32(c, shift), low);
            const __m256i ce = _mm256_and_si256(_mm256_srli_epi32(e, shift), low);
            const __m256i moved = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(cc, ce), f), 8);
            const __m256i v = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(cc, moved), zero), low);
            out = _mm256_or_si256(out, _mm256_slli_epi32(v, shift));
        }
        const __m256i bytes = _mm256_shuffle_epi8(out, pack);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(adj + 3 * i), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(adj + 3 * i + 12), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}

#endif

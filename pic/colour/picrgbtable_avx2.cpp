// The AVX2 kernel of the true-colour table (picrgbtable.cpp), which takes it
// only while pic_use_avx2() holds; the portable fill there gives the same
// bytes.
#include "colour/picrgbtable.h"
#include "picsimd.h"

#if PIC_HAVE_X86

// One block of the table filled from its candidates, a row of 8 reds as one
// vector: per candidate, 64 additions and minima.
__attribute__((target("avx2"))) void pic_rgb_fill_avx2(const pic_rgb_t *palette, const uint8_t *cand, int nc, int r0,
                                               int g0, int b0, uint8_t *out)
{
    __m256i best[64];
    for (__m256i &v : best)
        v = _mm256_set1_epi32(-1);
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int c = 0; c < nc; ++c) {
        const int idx = cand[c];
        const uint8_t *e = palette[idx];
        const __m256i dr = _mm256_add_epi32(_mm256_set1_epi32(r0 - e[0]), steps);
        const __m256i rk = _mm256_or_si256(_mm256_slli_epi32(_mm256_mullo_epi32(dr, dr), 8), _mm256_set1_epi32(idx));
        uint32_t gk[8], bk[8];
        for (int i = 0; i < 8; ++i) {
            const int dg = g0 + i - e[1], db = b0 + i - e[2];
            gk[i] = (uint32_t)(dg * dg) << 8;
            bk[i] = (uint32_t)(db * db) << 8;
        }
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const __m256i rb = _mm256_add_epi32(rk, _mm256_set1_epi32((int)bk[k]));
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                __m256i &v = best[8 * k + j];
                v = _mm256_min_epu32(v, _mm256_add_epi32(rb, _mm256_set1_epi32((int)gk[j])));
            }
        }
    }
    // Four vectors of keys to 32 index bytes: the packs interleave them by
    // 128-bit lanes, the permutation puts the four-byte groups back in order.
    const __m256i low = _mm256_set1_epi32(0xff), order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int v = 0; v < 64; v += 4) {
        const __m256i ab = _mm256_packus_epi32(_mm256_and_si256(best[v], low), _mm256_and_si256(best[v + 1], low));
        const __m256i cd =
            _mm256_packus_epi32(_mm256_and_si256(best[v + 2], low), _mm256_and_si256(best[v + 3], low));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8 * v), bytes);
    }
}

#endif

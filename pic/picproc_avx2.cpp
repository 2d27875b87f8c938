// The AVX2 kernels of the layout conversions and remapping (picproc.cpp),
// which takes them only while pic_use_avx2() holds; the portable loops there
// give the same bytes.
#include "picproc.h"
#include "picsimd.h"

#if PIC_HAVE_X86

// Byte columns of one row of 8 interleaved planes (plane p at src + p *
// plane_row) as 8 chunky pixels each, into row, 16 columns at a time: three rounds of interleaving gather each
// column's 8 plane bytes into one 64-bit lane (byte p from plane p, as the
// portable loop builds it), the lanes are transposed as 8 x 8 bit matrices
// four at a time, and each lane's bytes are reversed. Returns the first
// column left to do.
__attribute__((target("avx2"))) size_t pic_planes_columns_avx2(const uint8_t *src, size_t plane_row, uint8_t *row)
{
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                             2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    size_t c = 0;
    for (; c + 16 <= plane_row; c += 16) {
        __m128i p[8];
        for (int k = 0; k < 8; ++k)
            p[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k * plane_row + c));
        __m128i a[8], b[8], q[8];
        for (int k = 0; k < 4; ++k) { // planes 2k, 2k + 1: columns 0-7, 8-15
            a[2 * k] = _mm_unpacklo_epi8(p[2 * k], p[2 * k + 1]);
            a[2 * k + 1] = _mm_unpackhi_epi8(p[2 * k], p[2 * k + 1]);
        }
        for (int k = 0; k < 2; ++k) // planes 4k .. 4k + 3: columns 0-3, 4-7, 8-11, 12-15
            for (int h = 0; h < 2; ++h) {
                b[4 * k + 2 * h] = _mm_unpacklo_epi16(a[4 * k + h], a[4 * k + 2 + h]);
                b[4 * k + 2 * h + 1] = _mm_unpackhi_epi16(a[4 * k + h], a[4 * k + 2 + h]);
            }
        for (int k = 0; k < 4; ++k) { // all planes: columns 4k, 4k + 1 and 4k + 2, 4k + 3
            q[2 * k] = _mm_unpacklo_epi32(b[k], b[4 + k]);
            q[2 * k + 1] = _mm_unpackhi_epi32(b[k], b[4 + k]);
        }
        for (int k = 0; k < 4; ++k) {
            __m256i x = _mm256_setr_m128i(q[2 * k], q[2 * k + 1]);
            __m256i t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)),
                                         _mm256_set1_epi64x(0x00AA00AA00AA00AALL));
            x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
            t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)),
                                 _mm256_set1_epi64x(0x0000CCCC0000CCCCLL));
            x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
            t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)),
                                 _mm256_set1_epi64x(0x00000000F0F0F0F0LL));
            x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(row + 8 * (c + 4 * k)), _mm256_shuffle_epi8(x, reverse));
        }
    }
    return c;
}

// Every byte through a 256-entry table, in place, 32 bytes at a time, by shuffles that look up 16 entries each by
// the low nibble, the two halves of the table apart. In a half, with v its
// byte (0 to 127) and x = v - 16 h for steps h = 0 to 7, a shuffle yields 0
// where x is negative, so byte v takes part in the steps up to its own row
// v >> 4; step h's table being row h XOR row h - 1, what they give XORs to
// row v >> 4. The top bit of each byte then picks the half. Returns how many
// bytes it did (a multiple of 32); the rest are the portable loop's.
__attribute__((target("avx2"))) uint64_t pic_lookup_avx2(uint8_t *px, uint64_t n, const uint8_t *table)
{
    __m256i step[16];
    for (int h = 0; h < 16; ++h) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 16 * h));
        if (h % 8 != 0)
            d = _mm_xor_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 16 * (h - 1))));
        step[h] = _mm256_broadcastsi128_si256(d);
    }
    const __m256i sixteen = _mm256_set1_epi8(16), top = _mm256_set1_epi8(-128);
    uint64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(px + i));
        __m256i x = v, y = _mm256_xor_si256(v, top), low = _mm256_setzero_si256(), high = low;
#pragma GCC unroll 8
        for (int h = 0; h < 8; ++h) {
            low = _mm256_xor_si256(low, _mm256_shuffle_epi8(step[h], x));
            high = _mm256_xor_si256(high, _mm256_shuffle_epi8(step[8 + h], y));
            x = _mm256_sub_epi8(x, sixteen);
            y = _mm256_sub_epi8(y, sixteen);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(px + i), _mm256_blendv_epi8(low, high, v));
    }
    return i;
}

#endif

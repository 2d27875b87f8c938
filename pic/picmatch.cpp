// Batch nearest-colour search, exact: for every query it returns the index
// that pic_find_closest_color returns (smallest squared distance, lowest index
// on ties).
//
// Both paths rank entries by one key, distance << 8 | index: the smallest key
// is the smallest distance and, among equals, the lowest index. Distances are
// below 2^18, so keys fit 32 bits and one unsigned minimum does the work.
#include "pic.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PIC_HAVE_X86 1
#else
#define PIC_HAVE_X86 0
#endif

namespace {

void match_portable(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                    uint8_t *out)
{
    int32_t pr[256], pg[256], pb[256];
    for (int i = 0; i < count; ++i) {
        pr[i] = palette[i][0];
        pg[i] = palette[i][1];
        pb[i] = palette[i][2];
    }
    for (int q = 0; q < n; ++q) {
        const int32_t r = queries[q][0], g = queries[q][1], b = queries[q][2];
        uint32_t best = UINT32_MAX;
        for (int i = 0; i < count; ++i) {
            const int32_t dr = pr[i] - r, dg = pg[i] - g, db = pb[i] - b;
            const uint32_t key = (uint32_t)(dr * dr + dg * dg + db * db) << 8 | (uint32_t)i;
            best = key < best ? key : best;
        }
        out[q] = (uint8_t)(best & 0xff);
    }
}

#if PIC_HAVE_X86

// Entries are held eight to a vector as 16-bit pairs, so that one
// multiply-add gives dr^2 + dg^2 and a second db^2 (padded with 0). Unused
// lanes get a colour far outside 0..255, which never wins.
struct avx2_palette {
    alignas(32) int16_t rg[32][16];
    alignas(32) int16_t b0[32][16];
    alignas(32) uint32_t index[32][8];
    int blocks;
};

__attribute__((target("avx2"))) inline uint32_t hmin_epu32(__m256i v)
{
    __m128i m = _mm_min_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return (uint32_t)_mm_cvtsi128_si32(m);
}

__attribute__((target("avx2"))) void match_avx2(const pic_rgb_t *queries, int n,
                                                const pic_rgb_t *palette, int count,
                                                uint8_t *out)
{
    avx2_palette p;
    p.blocks = (count + 7) / 8;
    for (int i = 0; i < p.blocks * 8; ++i) {
        const bool real = i < count;
        p.rg[i / 8][2 * (i % 8)] = real ? palette[i][0] : 1000;
        p.rg[i / 8][2 * (i % 8) + 1] = real ? palette[i][1] : 1000;
        p.b0[i / 8][2 * (i % 8)] = real ? palette[i][2] : 1000;
        p.b0[i / 8][2 * (i % 8) + 1] = 0;
        p.index[i / 8][i % 8] = (uint32_t)i;
    }

    int q = 0;
    // Four queries share each load of the palette.
    for (; q + 4 <= n; q += 4) {
        __m256i qrg[4], qb[4], best[4];
        for (int k = 0; k < 4; ++k) {
            qrg[k] = _mm256_set1_epi32((int)(queries[q + k][0] | (uint32_t)queries[q + k][1] << 16));
            qb[k] = _mm256_set1_epi32((int)queries[q + k][2]);
            best[k] = _mm256_set1_epi32(-1);
        }
        for (int blk = 0; blk < p.blocks; ++blk) {
            const __m256i erg = _mm256_load_si256(reinterpret_cast<const __m256i *>(p.rg[blk]));
            const __m256i eb = _mm256_load_si256(reinterpret_cast<const __m256i *>(p.b0[blk]));
            const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i *>(p.index[blk]));
            for (int k = 0; k < 4; ++k) {
                const __m256i drg = _mm256_sub_epi16(erg, qrg[k]);
                const __m256i db = _mm256_sub_epi16(eb, qb[k]);
                const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
                best[k] = _mm256_min_epu32(best[k], _mm256_or_si256(_mm256_slli_epi32(d, 8), idx));
            }
        }
        for (int k = 0; k < 4; ++k)
            out[q + k] = (uint8_t)(hmin_epu32(best[k]) & 0xff);
    }
    for (; q < n; ++q) {
        const __m256i qrg = _mm256_set1_epi32((int)(queries[q][0] | (uint32_t)queries[q][1] << 16));
        const __m256i qb = _mm256_set1_epi32((int)queries[q][2]);
        __m256i best = _mm256_set1_epi32(-1);
        for (int blk = 0; blk < p.blocks; ++blk) {
            const __m256i erg = _mm256_load_si256(reinterpret_cast<const __m256i *>(p.rg[blk]));
            const __m256i eb = _mm256_load_si256(reinterpret_cast<const __m256i *>(p.b0[blk]));
            const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i *>(p.index[blk]));
            const __m256i drg = _mm256_sub_epi16(erg, qrg);
            const __m256i db = _mm256_sub_epi16(eb, qb);
            const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
            best = _mm256_min_epu32(best, _mm256_or_si256(_mm256_slli_epi32(d, 8), idx));
        }
        out[q] = (uint8_t)(hmin_epu32(best) & 0xff);
    }
}

bool cpu_has_avx2()
{
    return __builtin_cpu_supports("avx2");
}

#else

void match_avx2(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count, uint8_t *out)
{
    match_portable(queries, n, palette, count, out);
}

bool cpu_has_avx2() { return false; }

#endif

int g_match = PIC_MATCH_AUTO;

int resolve(int which)
{
    if (which == PIC_MATCH_PORTABLE)
        return PIC_MATCH_PORTABLE;
    return cpu_has_avx2() ? PIC_MATCH_AVX2 : PIC_MATCH_PORTABLE;
}

} // namespace

int pic_match_select(int which)
{
    g_match = resolve(which);
    return g_match;
}

void pic_find_closest_colors(const pic_rgb_t *queries, int n, const pic_rgb_t *palette,
                             int count, uint8_t *out)
{
    if (n <= 0)
        return;
    if (count <= 0 || count > 256) {
        // Outside the batch range: fall back to the single search, which
        // handles any count.
        for (int q = 0; q < n; ++q)
            out[q] = (uint8_t)pic_find_closest_color(queries[q][0], queries[q][1], queries[q][2],
                                                     palette, count);
        return;
    }
    if (g_match == PIC_MATCH_AUTO)
        g_match = resolve(PIC_MATCH_AUTO);
    if (g_match == PIC_MATCH_AVX2)
        match_avx2(queries, n, palette, count, out);
    else
        match_portable(queries, n, palette, count, out);
}

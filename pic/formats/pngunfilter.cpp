// PNG row unfiltering: each row's filter (0 none, 1 sub, 2 up, 3 average,
// 4 Paeth) undone in place against the row above, already unfiltered.
//
// Every filter predicts a byte from the byte bpp places to the left (a), the
// one above (b) and the one above and to the left (c), and the row stores
// the byte minus its prediction modulo 256. Sub, average and Paeth run from
// left to right, each pixel needing the one before it, so the x86 path
// works a pixel at a time in 16-bit lanes (up to 8 bytes, the widest pixel);
// up has no such chain and runs 16 bytes at a time. Pixels of 1 and 2 bytes,
// and machines without SSE2, take the portable loops, which give the same
// bytes.
#include "formats/pngdirect.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline uint8_t paeth(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return (uint8_t)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

void unfilter_portable(int filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp)
{
    switch (filter) {
    case 1:
        for (size_t i = bpp; i < n; ++i)
            row[i] = (uint8_t)(row[i] + row[i - bpp]);
        break;
    case 2:
        for (size_t i = 0; i < n; ++i)
            row[i] = (uint8_t)(row[i] + prev[i]);
        break;
    case 3:
        for (size_t i = 0; i < bpp && i < n; ++i)
            row[i] = (uint8_t)(row[i] + (prev[i] >> 1));
        for (size_t i = bpp; i < n; ++i)
            row[i] = (uint8_t)(row[i] + ((row[i - bpp] + prev[i]) >> 1));
        break;
    case 4:
        for (size_t i = 0; i < bpp && i < n; ++i)
            row[i] = (uint8_t)(row[i] + prev[i]);
        for (size_t i = bpp; i < n; ++i)
            row[i] = (uint8_t)(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
        break;
    default:
        break;
    }
}

#if defined(__SSE2__)

// One pixel of bpp bytes (3 to 8) into the low 16-bit lanes, and back. A
// load takes 4 or 8 bytes, up to 2 past the pixel (the rows' block has that
// slack); the lanes beyond the pixel are never stored.
template <size_t bpp> inline __m128i load_px(const uint8_t *p)
{
    __m128i v;
    if constexpr (bpp <= 4) {
        uint32_t u;
        std::memcpy(&u, p, 4);
        v = _mm_cvtsi32_si128((int)u);
    } else {
        uint64_t u;
        std::memcpy(&u, p, 8);
        v = _mm_cvtsi64_si128((long long)u);
    }
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}
template <size_t bpp> inline void store_px(uint8_t *p, __m128i x)
{
    const __m128i b = _mm_packus_epi16(_mm_and_si128(x, _mm_set1_epi16(0xff)), _mm_setzero_si128());
    if constexpr (bpp == 8) {
        const uint64_t u = (uint64_t)_mm_cvtsi128_si64(b);
        std::memcpy(p, &u, 8);
    } else {
        const uint32_t u = (uint32_t)_mm_cvtsi128_si32(b);
        if constexpr (bpp == 4) {
            std::memcpy(p, &u, 4);
        } else if constexpr (bpp == 3) {
            const uint16_t lo = (uint16_t)u;
            std::memcpy(p, &lo, 2);
            p[2] = (uint8_t)(u >> 16);
        } else {
            static_assert(bpp == 6);
            std::memcpy(p, &u, 4);
            const uint16_t hi = (uint16_t)_mm_extract_epi16(b, 2);
            std::memcpy(p + 4, &hi, 2);
        }
    }
}
inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

template <size_t bpp> void unfilter_sse2(int filter, uint8_t *row, const uint8_t *prev, size_t n)
{
    const size_t pixels = n / bpp; // n is a whole number of pixels here
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    switch (filter) {
    case 1:
        for (size_t i = 0; i < pixels; ++i) {
            a = _mm_add_epi16(load_px<bpp>(row + i * bpp), a);
            store_px<bpp>(row + i * bpp, a);
        }
        break;
    case 3:
        for (size_t i = 0; i < pixels; ++i) {
            const __m128i b = load_px<bpp>(prev + i * bpp);
            a = _mm_add_epi16(load_px<bpp>(row + i * bpp), _mm_srli_epi16(_mm_add_epi16(a, b), 1));
            a = _mm_and_si128(a, _mm_set1_epi16(0xff));
            store_px<bpp>(row + i * bpp, a);
        }
        break;
    case 4:
        for (size_t i = 0; i < pixels; ++i) {
            const __m128i b = load_px<bpp>(prev + i * bpp);
            const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
            const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
            // b where pb <= pc, else c; then a where pa <= both.
            const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
            const __m128i bc_pick = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
            const __m128i not_a = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
            const __m128i pred = _mm_or_si128(_mm_and_si128(not_a, bc_pick), _mm_andnot_si128(not_a, a));
            a = _mm_and_si128(_mm_add_epi16(load_px<bpp>(row + i * bpp), pred), _mm_set1_epi16(0xff));
            store_px<bpp>(row + i * bpp, a);
            c = b;
        }
        break;
    default:
        break;
    }
}

void unfilter_up_sse2(uint8_t *row, const uint8_t *prev, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + i), _mm_add_epi8(r, p));
    }
    for (; i < n; ++i)
        row[i] = (uint8_t)(row[i] + prev[i]);
}

#endif

} // namespace

bool pic_png_unfilter_row(int filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp)
{
    if (filter < 0 || filter > 4)
        return false;
#if defined(__SSE2__)
    if (filter == 2) {
        unfilter_up_sse2(row, prev, n);
        return true;
    }
    if (filter != 0 && n % bpp == 0)
        switch (bpp) {
        case 3:
            unfilter_sse2<3>(filter, row, prev, n);
            return true;
        case 4:
            unfilter_sse2<4>(filter, row, prev, n);
            return true;
        case 6:
            unfilter_sse2<6>(filter, row, prev, n);
            return true;
        case 8:
            unfilter_sse2<8>(filter, row, prev, n);
            return true;
        default:
            break;
        }
#endif
    unfilter_portable(filter, row, prev, n, bpp);
    return true;
}

void pic_png_unfilter_row_portable(int filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp)
{
    unfilter_portable(filter, row, prev, n, bpp);
}

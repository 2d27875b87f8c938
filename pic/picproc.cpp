// Pixel layout conversions and palette remapping. The nearest-colour search
// that remapping uses lives in picmatch.cpp.
#include "pic.h"
#include "picreason.h"
#include "picrecord.h"
#include "colour/picrgbtable.h"
#include "colour/picmatch.h"
#include "picproc.h"
#include "picsimd.h"
#include "picstream.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>


namespace {

// Pixel count of a picture whose fields a caller may have set by hand; 0 when
// the size is not positive.
uint64_t pixel_count(const PICTURE *pic)
{
    if (pic->Width <= 0 || pic->Height <= 0)
        return 0;
    return (uint64_t)pic->Width * (uint64_t)pic->Height;
}

// Transpose an 8 x 8 bit matrix held one row per byte: bit 8r + c moves to
// bit 8c + r.
inline uint64_t transpose8x8(uint64_t x)
{
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// True when every pixel value has an entry in the picture's own palette,
// that is when the largest one is below the entry count. Taken 64 pixels at a
// time in a loop of fixed length, which vectorizes.
bool pixels_in_palette(const PICTURE *pic, uint64_t n)
{
    const int32_t entries = pic->PaletteEntries;
    if (entries >= 256 || n == 0)
        return true;
    const uint8_t *px = pic->Bitmap;
    uint8_t largest = 0;
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint8_t top = 0;
        for (int j = 0; j < 64; ++j)
            top = std::max(top, px[i + j]);
        largest = std::max(largest, top);
    }
    for (; i < n; ++i)
        largest = std::max(largest, px[i]);
    return (int32_t)largest < entries;
}

// Layout names for reasons, with their articles.
const char *layout_name(int type)
{
    switch (type) {
    case PICT_8BIT_CHUNKY: return "an 8-bit chunky";
    case PICT_8BIT_CHUNKY_X: return "a four-plane chunky";
    case PICT_PLANAR_INTERLEAVED: return "an interleaved planar";
    case PICT_24BIT: return "a 24-bit";
    case PICT_8BIT_RLE: return "an 8-bit RLE";
    default: return "an unknown";
    }
}

// Record why an 8-bit picture's pixels cannot be looked up in its palette.
bool palette_lacks(const PICTURE *pic, uint64_t n)
{
    if (!pic->Palette)
        return pic_fail(PIC_ERR_PALETTE, "no colour map");
    uint8_t largest = 0;
    for (uint64_t i = 0; i < n; ++i)
        largest = std::max(largest, pic->Bitmap[i]);
    return pic_fail(PIC_ERR_PALETTE, "pixel value %d has no entry in a colour map of %d", largest,
                    (int)pic->PaletteEntries);
}

// A picture whose sizes a caller set to nothing.
bool no_pixels(const PICTURE *pic)
{
    return pic_fail(PIC_ERR_LAYOUT, "a picture of %dx%d pixels", pic->Width, pic->Height);
}

// Byte columns first .. plane_row - 1 of one row of 8 interleaved planes
// (plane p at src + p * plane_row) as 8 chunky pixels each, into row.
void columns_portable(const uint8_t *src, size_t plane_row, size_t first, uint8_t *row)
{
    for (size_t c = first; c < plane_row; ++c) {
        uint64_t m = 0;
        for (int p = 0; p < 8; ++p)
            m |= (uint64_t)src[p * plane_row + c] << (8 * p);
        // After the transpose byte j holds the pixel whose mask is 1 << j,
        // that is pixel 7 - j; plane p became bit p of each byte. Leftmost
        // pixel first is the big-endian order of m.
        m = transpose8x8(m);
        if constexpr (std::endian::native == std::endian::little)
            m = __builtin_bswap64(m);
        std::memcpy(row + 8 * c, &m, 8);
    }
}


// Every byte through a 256-entry table, in place.
void lookup_portable(uint8_t *px, uint64_t n, const uint8_t *table)
{
    for (uint64_t i = 0; i < n; ++i)
        px[i] = table[px[i]];
}


} // namespace

namespace {

// Every byte through a 256-entry table, in place, on the path in use.
void lookup(uint8_t *px, uint64_t n, const uint8_t *table)
{
    uint64_t done = 0;
#if PIC_HAVE_X86
    if (pic_use_avx2())
        done = pic_lookup_avx2(px, n, table);
#endif
    lookup_portable(px + done, n - done, table);
}

} // namespace

int pic_iplanar2chunky(PICTURE *pic)
{
    pic_reason_clear();
    if (pic->Type == PICT_8BIT_CHUNKY)
        return 0;
    if (pic->Type == PICT_24BIT)
        return pic_fail(PIC_ERR_TRUE_COLOUR, "a true-colour picture does not convert to 8-bit pixels"), 1;
    if (pic->Type != PICT_PLANAR_INTERLEAVED)
        return pic_fail(PIC_ERR_LAYOUT, "%s picture does not convert to 8-bit chunky", layout_name(pic->Type)), 1;
    if (pic->Depth != 8)
        return pic_fail(PIC_ERR_UNSUPPORTED, "ILBM with %d planes; 8 are needed", pic->Depth), 1;
    if (pixel_count(pic) == 0)
        return no_pixels(pic), 1;
    const size_t width = (size_t)pic->Width;
    const size_t plane_row = ((width + 15) >> 4) * 2;
    const size_t stride = 8 * plane_row;
    // Whole byte columns decode to 8 pixels each, so the buffer holds the
    // padded row; only Width pixels are kept.
    uint8_t *row = static_cast<uint8_t *>(std::malloc(plane_row * 8));
    if (!row)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), 1;
#if PIC_HAVE_X86
    const bool avx2 = pic_use_avx2();
#endif
    for (size_t y = 0; y < (size_t)pic->Height; ++y) {
        const uint8_t *src = pic->Bitmap + y * stride;
        size_t c = 0;
#if PIC_HAVE_X86
        if (avx2)
            c = pic_planes_columns_avx2(src, plane_row, row);
#endif
        columns_portable(src, plane_row, c, row);
        // Chunky row y ends at or before planar row y's end: nothing unread
        // is overwritten.
        std::memmove(pic->Bitmap + y * width, row, width);
    }
    std::free(row);
    pic->Type = PICT_8BIT_CHUNKY;
    return 0;
}

void pic_chunky_row_to_planes(const uint8_t *pixels, int width, uint8_t *planes)
{
    if (width <= 0)
        return;
    const size_t plane_row = (((size_t)width + 15) >> 4) * 2;
    for (size_t c = 0; c < plane_row; ++c) {
        // The reader's steps backwards: pixels to the big-endian order of m,
        // then the transpose (its own inverse) leaves plane p in byte p.
        uint64_t m = 0;
        const size_t x = 8 * c, left = x < (size_t)width ? (size_t)width - x : 0;
        if (left >= 8) {
            std::memcpy(&m, pixels + x, 8);
        } else if (left > 0) {
            uint8_t tail[8] = {};
            std::memcpy(tail, pixels + x, left);
            std::memcpy(&m, tail, 8);
        }
        if constexpr (std::endian::native == std::endian::little)
            m = __builtin_bswap64(m);
        m = transpose8x8(m);
        for (int p = 0; p < 8; ++p)
            planes[p * plane_row + c] = (uint8_t)(m >> (8 * p));
    }
}

int pic_chunky2xchunky(PICTURE *pic)
{
    pic_reason_clear();
    if (pic->Type == PICT_8BIT_CHUNKY_X)
        return 0;
    if (pic->Type != PICT_8BIT_CHUNKY)
        return pic_fail(PIC_ERR_LAYOUT, "%s picture does not convert to four-plane chunky",
                        layout_name(pic->Type)), 1;
    if (pic->Width % 4 != 0)
        return pic_fail(PIC_ERR_LAYOUT, "a width of %d, not a multiple of 4, has no four-plane layout", pic->Width), 1;
    const uint64_t n = pixel_count(pic);
    if (n == 0)
        return no_pixels(pic), 1;
    uint8_t *copy = static_cast<uint8_t *>(std::malloc((size_t)n));
    if (!copy)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), 1;
    std::memcpy(copy, pic->Bitmap, (size_t)n);
    uint8_t *out = pic->Bitmap;
    const size_t quarter = (size_t)n / 4;
    for (size_t p = 0; p < 4; ++p)
        for (size_t k = 0; k < quarter; ++k)
            *out++ = copy[p + 4 * k];
    std::free(copy);
    pic->Type = PICT_8BIT_CHUNKY_X;
    return 0;
}

int pic_is_indexed(const PICTURE *pic)
{
    return pic->Type == PICT_8BIT_CHUNKY && pic->Palette && pic->PaletteEntries > 0 &&
           pixels_in_palette(pic, pixel_count(pic));
}

int pic_chunky224b(PICTURE *pic)
{
    pic_reason_clear();
    if (pic->Type == PICT_24BIT)
        return 0;
    const uint64_t n = pixel_count(pic);
    if (pic->Type != PICT_8BIT_CHUNKY)
        return pic_fail(PIC_ERR_LAYOUT, "%s picture does not convert to 24-bit", layout_name(pic->Type)), -1;
    if (n == 0)
        return no_pixels(pic), -1;
    if (n > SIZE_MAX / 3)
        return pic_fail(PIC_ERR_TOO_LARGE, "too many pixels for 24-bit"), -1;
    if (!pic->Palette || !pixels_in_palette(pic, n))
        return palette_lacks(pic, n), -1;
    // Each entry as four bytes, a spare one first, for one 4-byte store.
    uint8_t lut[256][4] = {};
    for (int v = 0; v < std::min<int32_t>(pic->PaletteEntries, 256); ++v)
        std::memcpy(&lut[v][1], pic->Palette[v], 3);
    // Widen in place: a failed realloc leaves the picture as it was, and a
    // large block grows without copying. Going backwards, pixel i is read
    // before anything is written at or below 3 * i; its store at 3 * i - 1
    // only touches the last byte of pixel i - 1, not yet written.
    uint8_t *rgb = static_cast<uint8_t *>(std::realloc(pic->Bitmap, (size_t)(3 * n)));
    if (!rgb)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    for (uint64_t i = n; i-- > 1;)
        std::memcpy(rgb + 3 * i - 1, lut[rgb[i]], 4);
    const uint8_t first = rgb[0];
    std::memcpy(rgb, &lut[first][1], 3);
    std::free(pic->Palette);
    pic->Palette = nullptr;
    pic->PaletteEntries = 0;
    pic->Bitmap = rgb;
    pic->Type = PICT_24BIT;
    pic->Depth = 24;
    return 0;
}

void pic_lookup_bytes(uint8_t *px, uint64_t n, const uint8_t *table)
{
    lookup(px, n, table);
}

int pic_remap(PICTURE *pic, const pic_rgb_t *palette)
{
    pic_reason_clear();
    if (pic->Type != PICT_8BIT_CHUNKY && pic->Type != PICT_8BIT_CHUNKY_X)
        return pic_fail(PIC_ERR_LAYOUT, "%s picture; remapping takes 8-bit ones", layout_name(pic->Type)), -1;
    const uint64_t n = pixel_count(pic);
    if (!pic->Palette || !pixels_in_palette(pic, n))
        return palette_lacks(pic, n), -1;
    const int entries = pic->PaletteEntries < 256 ? pic->PaletteEntries : 256;
    uint8_t table[256] = {};
    if (entries > 0)
        pic_closest_colors(pic->Palette, entries, palette, 256, table);
    // A picture drawn in the target palette itself mostly maps to itself:
    // then there is nothing to rewrite (every pixel is below `entries`).
    bool identity = true;
    for (int v = 0; v < entries; ++v)
        identity &= table[v] == v;
    if (identity)
        return 0;
    lookup(pic->Bitmap, n, table);
    return 0;
}

int pic_remap_to_table(PICTURE *pic, pic_rgb_table *table, const pic_rgb_t *palette, int count)
{
    const uint64_t n = pixel_count(pic);
    if (n == 0)
        return no_pixels(pic), -1;
    if (n > INT32_MAX)
        return pic_fail(PIC_ERR_TOO_LARGE, "too many pixels to remap"), -1;
    pic_rgb_t *copy = static_cast<pic_rgb_t *>(std::malloc(3 * (size_t)count));
    if (!copy)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    // The nearest entries of the colours at `queries`; without a table
    // (no room for one), each colour a query of the batch matcher.
    auto find = [&](const uint8_t *queries, size_t k, uint8_t *out) {
        if (table)
            pic_rgb_table_find(table, queries, k, out);
        else
            pic_closest_colors(reinterpret_cast<const pic_rgb_t *>(queries), (int)k, palette, count, out);
    };
    uint8_t *index = pic->Bitmap;
    if (pic_is_indexed(pic)) {
        // 8-bit pixels by their entries' colours.
        uint8_t to[256];
        find(pic->Palette[0], (size_t)std::min(pic->PaletteEntries, 256), to);
        lookup(pic->Bitmap, n, to);
    } else {
        index = pic_chunky224b(pic) == 0 ? static_cast<uint8_t *>(pic_alloc_large((size_t)n)) : nullptr;
        if (!index) {
            std::free(copy);
            if (pic_last_error() == PIC_ERR_NONE)
                pic_fail(PIC_ERR_MEMORY, "out of memory");
            return -1;
        }
        find(pic->Bitmap, (size_t)n, index);
    }
    std::memcpy(copy, palette, 3 * (size_t)count);
    pic_take_indices(pic, index, copy, count);
    return 0;
}

int pic_remap_24bit(PICTURE *pic, const pic_rgb_t *palette)
{
    pic_reason_clear();
    if (pic->Type != PICT_24BIT)
        return pic_fail(PIC_ERR_LAYOUT, "%s picture; this remapping takes 24-bit ones", layout_name(pic->Type)), -1;
    // A table for this call (remapping many pictures to one palette is a
    // map's work: pic_map_new, pic_map_picture).
    pic_rgb_table_ptr table(pic_rgb_table_new(palette, 256));
    if (!table)
        pic_reason_clear(); // the batch matcher serves instead
    return pic_remap_to_table(pic, table.get(), palette, 256);
}

// What the tests and the fuzz targets know of a loaded record: the bytes its
// bitmap holds by its layout, and whether two records are the same picture.
// Header-only, so that the fuzz targets need nothing but the library.
#pragma once

#include <cstddef>
#include <cstring>

#include "pic/pic.h"

// Bytes of the bitmap a record claims.
inline size_t bitmap_bytes(const PICTURE *pic)
{
    const size_t pixels = (size_t)pic->Width * pic->Height;
    const size_t plane_row = (((size_t)pic->Width + 15) >> 4) * 2;
    return pic->Type == PICT_24BIT               ? 3 * pixels
           : pic->Type == PICT_PLANAR_INTERLEAVED ? (size_t)pic->Height * pic->Depth * plane_row
                                                  : pixels;
}

// Both null, or records with the same fields, pixels and palette.
inline bool same_record(const PICTURE *a, const PICTURE *b)
{
    if (!a || !b)
        return a == b;
    if (a->Type != b->Type || a->Width != b->Width || a->Height != b->Height || a->Depth != b->Depth ||
        a->Colors != b->Colors || a->PaletteEntries != b->PaletteEntries ||
        a->TranslucentPixels != b->TranslucentPixels || !a->Palette != !b->Palette)
        return false;
    if (std::memcmp(a->Bitmap, b->Bitmap, bitmap_bytes(a)) != 0)
        return false;
    return !a->Palette || std::memcmp(a->Palette, b->Palette, 3 * (size_t)a->PaletteEntries) == 0;
}

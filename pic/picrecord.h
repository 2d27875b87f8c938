// The hand-off of decoded pixels and colours to the record (picrecord.cpp),
// with the rule for Colors. Private to the library.
#pragma once

#include <cstdint>

#include "pic.h"

// Pixels and colours a reader or a conversion decoded, for pic_take.
struct pic_decoded {
    int8_t type;                  // a PictureType
    int8_t depth;
    int width, height;
    uint8_t *bitmap;              // the record takes it
    pic_rgb_t *palette = nullptr; // the record takes it; or null
    int32_t entries = 0;          // whole entries in palette
    int16_t colors = 0;           // Colors without a palette: the count of
                                  // values a pixel may take, 0 for true colour
    int32_t translucent = 0;
    uint8_t *alpha = nullptr;     // the record takes it (PIC_KEEP_ALPHA); or null
};
// Fill the record from what was decoded, freeing the blocks it held before.
// With a palette, Colors is its entry count, at most 32767. PIC_NO_PALETTE in
// flags drops the palette: Colors is then d.colors, as without one. Only with
// PIC_KEEP_ALPHA is Alpha set: to d.alpha when some pixel is translucent,
// else null; without it d.alpha is freed and the record's Alpha left alone.
void pic_take(PICTURE *pic, const pic_decoded &d, int flags);
// The same for a remap or a dithering: the record, of the same size, becomes
// chunky `indices` into `palette` of `count` entries (both taken), its
// TranslucentPixels and Alpha as they were.
void pic_take_indices(PICTURE *pic, uint8_t *indices, pic_rgb_t *palette, int count);
// Colors for a palette of `entries` entries: the count, at most 32767.
int16_t pic_palette_colors(int32_t entries);

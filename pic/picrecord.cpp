// The hand-off from a reader or a conversion to the record: one place that
// fills a record from decoded pixels and colours, and that owns the rule for
// Colors.
#include "pic.h"
#include "picrecord.h"

#include <algorithm>
#include <cstdlib>

int16_t pic_palette_colors(int32_t entries)
{
    return (int16_t)std::clamp<int32_t>(entries, 0, 32767);
}

void pic_take(PICTURE *pic, const pic_decoded &d, int flags)
{
    pic_rgb_t *palette = d.palette;
    if (flags & PIC_NO_PALETTE) {
        std::free(palette);
        palette = nullptr;
    }
    // Alpha is touched only when asked for: a caller that knows nothing of
    // it may hand in a record whose Alpha was never set.
    if (flags & PIC_KEEP_ALPHA) {
        uint8_t *alpha = d.translucent > 0 ? d.alpha : nullptr;
        if (alpha != d.alpha)
            std::free(d.alpha);
        if (pic->Alpha != alpha)
            std::free(pic->Alpha);
        pic->Alpha = alpha;
    } else {
        std::free(d.alpha);
    }
    if (pic->Bitmap != d.bitmap)
        std::free(pic->Bitmap);
    if (pic->Palette != palette)
        std::free(pic->Palette);
    pic->Bitmap = d.bitmap;
    pic->Palette = palette;
    pic->PaletteEntries = palette ? d.entries : 0;
    pic->Type = d.type;
    pic->Depth = d.depth;
    pic->Width = (int16_t)d.width;
    pic->Height = (int16_t)d.height;
    pic->Colors = palette ? pic_palette_colors(d.entries) : d.colors;
    pic->TranslucentPixels = d.translucent;
}

void pic_take_indices(PICTURE *pic, uint8_t *indices, pic_rgb_t *palette, int count)
{
    pic_decoded d{PICT_8BIT_CHUNKY, 8, pic->Width, pic->Height, indices};
    d.palette = palette;
    d.entries = count;
    d.translucent = pic->TranslucentPixels;
    pic_take(pic, d, 0);
}

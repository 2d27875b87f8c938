// Fuzz target: the loading front end on any bytes, for every requested layout
// and both flag values, then every conversion and the remap on what loads.
//
// Input: byte 0 picks the layout (0 to 5, 5 being out of range), byte 1 bit 0
// the flags; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pic/pic.h"

// Where the byte sum goes: a volatile store the compiler must keep, so the
// loop that reads every byte the record claims is never optimized away.
static volatile unsigned g_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int type = data[0] % 6;
    const int flags = data[1] & 1;
    std::FILE *f = fmemopen(const_cast<uint8_t *>(data + 2), size - 2, "rb");
    if (!f)
        return 0;
    PICTURE *pic = pic_read(f, type, flags);
    std::fclose(f);
    if (!pic)
        return 0;

    // Touch every byte the record claims, so a wrong size shows at once.
    unsigned sum = 0;
    const size_t pixels = (size_t)pic->Width * pic->Height;
    const size_t plane_row = (((size_t)pic->Width + 15) >> 4) * 2;
    const size_t bytes = pic->Type == PICT_24BIT               ? 3 * pixels
                         : pic->Type == PICT_PLANAR_INTERLEAVED ? (size_t)pic->Height * pic->Depth * plane_row
                                                                : pixels;
    for (size_t i = 0; i < bytes; ++i)
        sum += pic->Bitmap[i];
    for (int32_t i = 0; i < pic->PaletteEntries; ++i)
        sum += pic->Palette[i][0] + pic->Palette[i][2];

    static pic_rgb_t target[256];
    for (int i = 0; i < 256; ++i)
        target[i][0] = target[i][1] = target[i][2] = (uint8_t)(i * 37);
    pic_remap(pic, target);
    pic_convert(pic, PICT_8BIT_CHUNKY_X);
    pic_remap(pic, target);
    pic_convert(pic, PICT_24BIT);
    pic_free(pic);
    g_sink = sum;
    return 0;
}

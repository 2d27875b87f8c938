// What the readers of BMP, PCX, GIF and JPEG share: turning rows over, the
// hand-off of a decoded picture to the record, and their size bound.
#include "picforeign.h"
#include "pic_private.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Swaps rows in place from both ends inward, so no second bitmap is needed: of 5 rows, 0 trades
// with 4 and 1 with 3, while row 2 stays.
void pic_flip_rows(uint8_t *bitmap, size_t row, size_t rows)
{
    // With no rows, rows - 1 wraps to the largest size_t; the test of rows keeps the loop from
    // running then.
    for (size_t top = 0, bottom = rows - 1; rows && top < bottom; ++top, --bottom)
        std::swap_ranges(bitmap + top * row, bitmap + (top + 1) * row, bitmap + bottom * row);
}

// Takes over both blocks: their data pointers are nulled so that their owners do not free what the
// picture now holds.
void pic_give_picture(PICTURE *pic, pic_bytes &bitmap, pic_bytes &palette, int entries, int width, int height,
                      int32_t translucent, int flags)
{
    // Palette data alone decides the layout, so it is tested before the pointer is cleared. Under
    // PIC_NO_PALETTE the picture is still 8-bit chunky and Colors still counts the entries, but
    // PaletteEntries is 0.
    const bool chunky = palette.data != nullptr;
    std::free(pic->Bitmap);
    std::free(pic->Palette);
    pic->Bitmap = bitmap.data;
    bitmap.data = nullptr;
    pic->Palette = nullptr;
    pic->PaletteEntries = 0;
    if (chunky && !(flags & PIC_NO_PALETTE)) {
        pic->Palette = reinterpret_cast<pic_rgb_t *>(palette.data);
        pic->PaletteEntries = entries;
    } else {
        // Either an unwanted palette or null, which free ignores.
        std::free(palette.data);
    }
    palette.data = nullptr;
    pic->Type = chunky ? PICT_8BIT_CHUNKY : PICT_24BIT;
    pic->Depth = (int8_t)(chunky ? 8 : 24);
    pic->Width = (int16_t)width;
    pic->Height = (int16_t)height;
    // Clamped to fit the 16-bit field.
    pic->Colors = (int16_t)(chunky ? std::min(entries, 32767) : 0);
    pic->TranslucentPixels = translucent;
}

bool pic_foreign_size_ok(const char *format, uint64_t n, size_t file, int width, int height)
{
    // A file of 100 bytes may claim up to 51,200 + 1,048,576 = 1,099,776; the constant term lets
    // tiny files through.
    if (n <= 512 * (uint64_t)file + ((uint64_t)1 << 20))
        return true;
    return pic_fail(PIC_ERR_TOO_LARGE, "%s of %dx%d pixels in a file of %zu bytes", format, width, height, file);
}

const pic_foreign_reader *pic_foreign_reader_for(const uint8_t *data, size_t size)
{
    // Static, so the returned pointer stays valid after the call.
    static const pic_foreign_reader bmp{"BMP", pic_bmp_read_memory}, pcx{"PCX", pic_pcx_read_memory},
        gif{"GIF", pic_gif_read_memory}, jpeg{"JPEG", pic_jpeg_read_memory};
    // "BM" cannot start a TGA (its second byte would be the colour-map type).
    if (size >= 2 && data[0] == 'B' && data[1] == 'M')
        return &bmp;
    if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
        return &gif;
    if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return &jpeg;
    if (pic_pcx_signature(data, size))
        return &pcx;
    return nullptr;
}

// What the readers of BMP, PCX, GIF and JPEG share: turning rows over, the
// hand-off of a decoded picture to the record, and their size bound.
#include "formats/extra.h"
#include "picreason.h"
#include "picrecord.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Helpers a reader calls around its decoding: the size bound before it allocates, the in-place
// flip for rows stored bottom first, and last the hand-off, which leaves the caller's block
// pointers null. They keep no state between calls.
void pic_flip_rows(uint8_t *bitmap, size_t row, size_t rows)
{
    // With no rows, rows - 1 wraps, so the test of rows stops the loop. Of 5 rows, 0 and 4 then 1
    // and 3 swap; row 2 stays.
    for (size_t top = 0, bottom = rows - 1; rows && top < bottom; ++top, --bottom)
        std::swap_ranges(bitmap + top * row, bitmap + (top + 1) * row, bitmap + bottom * row);
}

void pic_give_picture(PICTURE *pic, pic_bytes &bitmap, pic_bytes &palette, int entries, int width, int height,
                      int32_t translucent, int flags, pic_bytes *alpha)
{
    const bool chunky = palette.data != nullptr;
    pic_decoded d{chunky ? (int8_t)PICT_8BIT_CHUNKY : (int8_t)PICT_24BIT, (int8_t)(chunky ? 8 : 24), width, height,
                  bitmap.data};
    d.palette = reinterpret_cast<pic_rgb_t *>(palette.data);
    d.entries = chunky ? entries : 0;
    d.colors = (int16_t)(chunky ? pic_palette_colors(entries) : 0);
    d.translucent = translucent;
    // d already holds these pointers; clearing them leaves the blocks one owner.
    bitmap.data = nullptr;
    palette.data = nullptr;
    d.alpha = alpha ? alpha->data : nullptr;
    if (alpha)
        alpha->data = nullptr;
    pic_take(pic, d, flags);
}

bool pic_foreign_size_ok(const char *format, uint64_t n, size_t file, int width, int height)
{
    // Widened before multiplying, so a 32-bit size_t cannot wrap. A 100-byte file may claim 51200
    // + 1048576 = 1099776 bytes.
    if (n <= 512 * (uint64_t)file + ((uint64_t)1 << 20))
        return true;
    return pic_fail(PIC_ERR_TOO_LARGE, "%s of %dx%d pixels in a file of %zu bytes", format, width, height, file);
}

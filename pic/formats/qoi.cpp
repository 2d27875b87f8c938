// QOI, for pic_read_any, through the reference decoder (libqoi's header).
//
// A 14-byte header, "qoif", width and height (32 bits each, big-endian),
// channels (3 or 4) and colour space, then the pixels' codes and an 8-byte
// end mark.
//
// What the record gets: PICT_24BIT; a picture of 4 channels counts its
// translucent pixels, and with PIC_KEEP_ALPHA its alpha becomes Alpha.
//
// Bounds: at most 32767 pixels a side; the bitmap, at most 512 times the
// file plus 1 MiB (a code gives at most 62 pixels), fails before the decoder
// allocates it. Codes missing at the end repeat the last pixel, as the
// reference decoder reads them.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "picstream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <string.h>

// The decoder under names of the library's own, so that a program with
// its own copy links with the library; the encoder and file calls are left out.
#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#define qoi_encode pic_qoi_encode_unused
#define qoi_decode pic_qoi_decode
#include <qoi.h>
#undef qoi_encode
#undef qoi_decode

namespace {

constexpr size_t kHeader = 14;

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

bool parse(const uint8_t *data, size_t size, uint32_t *w, uint32_t *h)
{
    if (size < kHeader + 8)
        return pic_fail(PIC_ERR_TRUNCATED, "QOI data ends inside its header");
    *w = be32(data + 4);
    *h = be32(data + 8);
    if (*w < 1 || *h < 1)
        return pic_fail(PIC_ERR_CORRUPT, "QOI of %ux%u pixels", *w, *h);
    if (*w > 32767 || *h > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "QOI of %ux%u pixels; at most 32767 a side are read", *w, *h);
    if (data[12] != 3 && data[12] != 4)
        return pic_fail(PIC_ERR_CORRUPT, "QOI of %d channels; 3 or 4 are read", data[12]);
    if (data[13] > 1)
        return pic_fail(PIC_ERR_CORRUPT, "QOI of colour space %d; 0 or 1 are read", data[13]);
    if (size > INT_MAX)
        return pic_fail(PIC_ERR_TOO_LARGE, "QOI file of %zu bytes", size);
    return pic_foreign_size_ok("QOI", (uint64_t)*w * *h * 4, size, (int)*w, (int)*h);
}

} // namespace

int pic_qoi_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    uint32_t w = 0, h = 0;
    if (!parse(data, size, &w, &h))
        return -1;
    const bool four = data[12] == 4;
    qoi_desc desc;
    uint8_t *rgba = static_cast<uint8_t *>(pic_qoi_decode(data, (int)size, &desc, 4));
    if (!rgba)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    const size_t n = (size_t)w * h;
    pic_bytes bitmap, palette, alpha;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(3 * n));
    if (four)
        alpha.data = static_cast<uint8_t *>(std::malloc(n));
    if (!bitmap.data || (four && !alpha.data)) {
        std::free(rgba);
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    }
    int32_t translucent = 0;
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(bitmap.data + 3 * i, rgba + 4 * i, 3);
        if (four) {
            alpha.data[i] = rgba[4 * i + 3];
            translucent += rgba[4 * i + 3] != 255;
        }
    }
    std::free(rgba);
    pic_give_picture(pic, bitmap, palette, 0, (int)w, (int)h, translucent, flags, four ? &alpha : nullptr);
    return 0;
}

bool pic_qoi_signature(const uint8_t *b, size_t n) { return n >= 4 && std::memcmp(b, "qoif", 4) == 0; }

int pic_qoi_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    if (size < kHeader || !pic_qoi_signature(data, size))
        return -1;
    const uint32_t w = be32(data + 4), h = be32(data + 8);
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX)
        return -1;
    *width = (int32_t)w;
    *height = (int32_t)h;
    return 0;
}

// WebP, for pic_read_any, through libwebp: the still picture, lossy or
// lossless, with or without alpha. An animation is refused (its first
// frame needs the demuxer, which is not read here).
//
// What the record gets: PICT_24BIT; a picture with alpha counts its
// translucent pixels, and with PIC_KEEP_ALPHA they become Alpha.
//
// Bounds: WebP holds at most 16383 pixels a side; the bitmap, at most 512
// times the file plus 1 MiB, fails before it is allocated. A build without
// libwebp (PIC_HAVE_WEBP unset) recognises the format and says so.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "picstream.h"

#include <cstdlib>
#include <cstring>

#ifdef PIC_HAVE_WEBP
#include <webp/decode.h>
#endif

bool pic_webp_signature(const uint8_t *b, size_t n)
{
    return n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

#ifdef PIC_HAVE_WEBP

int pic_webp_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    int w = 0, h = 0;
    if (!WebPGetInfo(data, size, &w, &h))
        return -1;
    *width = w;
    *height = h;
    return 0;
}

int pic_webp_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    WebPBitstreamFeatures f;
    const VP8StatusCode status = WebPGetFeatures(data, size, &f);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        return pic_fail(PIC_ERR_TRUNCATED, "WebP data ends inside its header"), -1;
    if (status != VP8_STATUS_OK)
        return pic_fail(PIC_ERR_CORRUPT, "damaged WebP header (libwebp's status %d)", (int)status), -1;
    if (f.has_animation)
        return pic_fail(PIC_ERR_UNSUPPORTED, "animated WebP; still pictures are read"), -1;
    const int w = f.width, h = f.height;
    if (w < 1 || h < 1 || w > 32767 || h > 32767)
        return pic_fail(PIC_ERR_CORRUPT, "WebP of %dx%d pixels", w, h), -1;
    const size_t n = (size_t)w * h;
    // libwebp's own block for a lossless picture is a few rows larger.
    if (!pic_foreign_size_ok("WebP", (uint64_t)n * 5, size, w, h))
        return -1;
    uint8_t *rgba = static_cast<uint8_t *>(pic_alloc_large(4 * n));
    if (!rgba)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    if (!WebPDecodeRGBAInto(data, size, rgba, 4 * n, 4 * w)) {
        std::free(rgba);
        return pic_fail(PIC_ERR_CORRUPT, "damaged or cut WebP data"), -1;
    }
    pic_bytes bitmap, palette, alpha;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(3 * n));
    if (f.has_alpha)
        alpha.data = static_cast<uint8_t *>(std::malloc(n));
    if (!bitmap.data || (f.has_alpha && !alpha.data)) {
        std::free(rgba);
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    }
    int32_t translucent = 0;
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(bitmap.data + 3 * i, rgba + 4 * i, 3);
        if (f.has_alpha) {
            alpha.data[i] = rgba[4 * i + 3];
            translucent += rgba[4 * i + 3] != 255;
        }
    }
    std::free(rgba);
    pic_give_picture(pic, bitmap, palette, 0, w, h, translucent, flags, f.has_alpha ? &alpha : nullptr);
    return 0;
}

#else

int pic_webp_size_memory(const uint8_t *, size_t, int32_t *, int32_t *)
{
    return -1;
}

int pic_webp_read_memory(PICTURE *, const uint8_t *, size_t, int)
{
    return pic_fail(PIC_ERR_UNSUPPORTED, "WebP: not built into this program (it was built without libwebp)"), -1;
}

#endif

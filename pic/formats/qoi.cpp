// QOI, for pic_read_any and the band reader.
//
// A 14-byte header, "qoif", width and height (32 bits each, big-endian),
// channels (3 or 4) and colour space, then the pixels' codes and an 8-byte
// end mark.
//
// What the record gets: PICT_24BIT; a picture of 4 channels counts its
// translucent pixels, and with PIC_KEEP_ALPHA its alpha becomes Alpha.
//
// Bounds: at most 32767 pixels a side; the bitmap, at most 512 times the
// file plus 1 MiB (a code gives at most 62 pixels), fails before it is
// allocated. The codes are read as the reference decoder reads them: none
// in the last 8 bytes of the file, and pixels past the last code repeat the
// last pixel. The codes come top row first, so the band reader takes the
// rows as they are read (qoi_rows), on the same decoder.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "formats/rowsource.h"
#include "picstream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

namespace {

constexpr size_t kHeader = 14;
// The end mark, where no code is read; a code is at most 5 bytes, so one
// is read while more than this many bytes are left.
constexpr size_t kEnd = 8;

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The header's checks, on the first kHeader bytes of a file of `size` bytes.
bool parse(const uint8_t *data, size_t size, uint32_t *w, uint32_t *h)
{
    if (size < kHeader + kEnd)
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

// The decoder's state between pixels.
struct qoi_decoder {
    uint8_t index[64][4] = {};
    uint8_t px[4] = {0, 0, 0, 255};
    uint32_t run = 0;

    // Up to n pixels from the codes at p (avail bytes in view; `last`: the
    // file ends there), their colours into rgb and, when alpha is not null,
    // their opacities. Stops early only where fewer than kEnd + 1 bytes are
    // in view before the file's end: *done pixels made, the bytes used
    // returned.
    size_t decode(const uint8_t *p, size_t avail, bool last, size_t n, uint8_t *rgb, uint8_t *alpha, size_t *done)
    {
        size_t at = 0, i = 0;
        for (; i < n; ++i) {
            if (run > 0) {
                --run;
            } else if (avail - at > kEnd) {
                const uint8_t b1 = p[at++];
                if (b1 == 0xfe) {
                    std::memcpy(px, p + at, 3);
                    at += 3;
                } else if (b1 == 0xff) {
                    std::memcpy(px, p + at, 4);
                    at += 4;
                } else if ((b1 & 0xc0) == 0x00) {
                    std::memcpy(px, index[b1], 4);
                } else if ((b1 & 0xc0) == 0x40) {
                    px[0] = (uint8_t)(px[0] + ((b1 >> 4) & 3) - 2);
                    px[1] = (uint8_t)(px[1] + ((b1 >> 2) & 3) - 2);
                    px[2] = (uint8_t)(px[2] + (b1 & 3) - 2);
                } else if ((b1 & 0xc0) == 0x80) {
                    const uint8_t b2 = p[at++];
                    const int vg = (b1 & 0x3f) - 32;
                    px[0] = (uint8_t)(px[0] + vg - 8 + ((b2 >> 4) & 0x0f));
                    px[1] = (uint8_t)(px[1] + vg);
                    px[2] = (uint8_t)(px[2] + vg - 8 + (b2 & 0x0f));
                } else {
                    run = b1 & 0x3f;
                }
                std::memcpy(index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64], px, 4);
            } else if (!last) {
                break; // more bytes are needed to tell
            }
            std::memcpy(rgb + 3 * i, px, 3);
            if (alpha)
                alpha[i] = px[3];
        }
        *done = i;
        return at;
    }
};

} // namespace

int pic_qoi_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    uint32_t w = 0, h = 0;
    if (!parse(data, size, &w, &h))
        return -1;
    const bool four = data[12] == 4;
    const size_t n = (size_t)w * h;
    pic_bytes bitmap, palette, alpha;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(3 * n));
    if (four)
        alpha.data = static_cast<uint8_t *>(std::malloc(n));
    if (!bitmap.data || (four && !alpha.data))
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    qoi_decoder d;
    size_t done = 0;
    d.decode(data + kHeader, size - kHeader, true, n, bitmap.data, alpha.data, &done);
    int32_t translucent = 0;
    if (four)
        for (size_t i = 0; i < n; ++i)
            translucent += alpha.data[i] != 255;
    pic_give_picture(pic, bitmap, palette, 0, (int)w, (int)h, translucent, flags, four ? &alpha : nullptr);
    return 0;
}

namespace {

// A QOI's rows as they are read.
struct qoi_rows final : pic_row_source {
    pic_row_input &in;
    qoi_decoder d;
    qoi_rows(pic_row_input &input, uint32_t w, uint32_t h, bool four) : in(input)
    {
        width = (int)w;
        height = (int)h;
        alpha = four;
    }
    bool next(int count, uint8_t *rgb, uint8_t *a) override
    {
        const size_t n = (size_t)count * width;
        for (size_t made = 0; made < n;) {
            if (!in.want(kEnd + 5))
                return false;
            size_t done = 0;
            in.take(d.decode(in.data(), in.size(), in.ended(), n - made, rgb + 3 * made, a ? a + made : nullptr,
                             &done));
            made += done;
        }
        return true;
    }
};

} // namespace

int pic_qoi_rows_open(pic_row_input &in, std::unique_ptr<pic_row_source> &out)
{
    // The bounds are the file's size's: where it is not known, as much of
    // the file is read as they ask for (the pixels' bytes over 512, less
    // 1 MiB), or to its end.
    uint64_t file = (uint64_t)in.total();
    if (in.total() < 0) {
        const uint64_t pixels = in.size() >= kHeader ? (uint64_t)be32(in.data() + 4) * be32(in.data() + 8) : 0;
        const uint64_t need = pixels * 4 > ((uint64_t)1 << 20) ? (pixels * 4 - ((uint64_t)1 << 20) + 511) / 512 : 0;
        if (pixels <= (uint64_t)32767 * 32767 && !in.want((size_t)(kHeader + kEnd + need)))
            return PIC_ROWS_FAILED;
        file = in.ended() ? in.size() : std::max<uint64_t>(in.size(), kHeader + kEnd);
    }
    uint32_t w = 0, h = 0;
    if (!parse(in.data(), (size_t)file, &w, &h))
        return PIC_ROWS_FAILED;
    const bool four = in.data()[12] == 4;
    in.take(kHeader);
    out = std::make_unique<qoi_rows>(in, w, h, four);
    return PIC_ROWS_OPEN;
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

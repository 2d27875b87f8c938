// PCX, for pic_read_any.
//
// Header, 128 bytes, numbers little-endian: 0 the maker byte 0x0a, 1 the
// version (0, 2, 3, 4 or 5), 2 the encoding (1 run-length, 0 none), 3 bits a
// pixel in each plane, 4-11 xmin, ymin, xmax, ymax (u16 each: the picture is
// xmax - xmin + 1 by ymax - ymin + 1), 12-15 resolution, 16-63 a 16-entry
// colour map (red, green, blue), 65 the planes, 66-67 bytes a row of each
// plane (the padding after the pixels ignored), the rest unused.
// Then, for each row, each plane's bytes in turn. Run-length coding: a byte
// of 0xc0 and more repeats the next byte (b & 0x3f) times, any other byte
// is itself; runs may pass from one plane or row into the next.
// Forms read:
//   1 bit, 1 plane        two colours: the header's first two entries, or
//                         black and white when those are equal (most files)
//   1 bit, 2 to 4 planes  plane p gives bit p of a 4 to 16-colour index
//   2, 4 bits, 1 plane    indices into the header's map
//   8 bits, 1 plane       indices into the 256-entry map after the pixels,
//                         0x0c and 768 bytes at the end of the file; without
//                         it, grey levels
//   8 bits, 3 planes      red, green, blue: true colour
//
// What the record gets: indices as PICT_8BIT_CHUNKY with their map, true
// colour as PICT_24BIT; TranslucentPixels 0.
//
// Bounds: rows are unpacked one at a time, so the only large block is the
// bitmap, at most 512 times the file plus 1 MiB (a 2-byte run gives 63
// bytes, 504 one-bit pixels), which fails before it is allocated. Data that
// ends before the last row fails.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "picstream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 128;

struct pcx_form {
    int width = 0, height = 0;
    int bits = 0, planes = 0;
    size_t row_bytes = 0; // a plane's row in the file
    bool rle = true;
    bool end_map = false; // 8-bit indices with the map at the end
};

bool parse(const uint8_t *d, size_t size, pcx_form &f)
{
    if (size < kHeaderSize)
        return pic_fail(PIC_ERR_TRUNCATED, "PCX data ends inside its 128-byte header");
    const int xmin = pic_le16(d + 4), ymin = pic_le16(d + 6), xmax = pic_le16(d + 8), ymax = pic_le16(d + 10);
    if (xmax < xmin || ymax < ymin)
        return pic_fail(PIC_ERR_CORRUPT, "PCX whose corners are %d,%d and %d,%d", xmin, ymin, xmax, ymax);
    f.width = xmax - xmin + 1;
    f.height = ymax - ymin + 1;
    if (f.width > 32767 || f.height > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "PCX of %dx%d pixels; at most 32767 a side are read", f.width, f.height);
    f.bits = d[3];
    f.planes = d[65];
    f.rle = d[2] == 1;
    f.row_bytes = pic_le16(d + 66);
    const bool indexed = (f.bits == 1 && f.planes >= 1 && f.planes <= 4) ||
                         ((f.bits == 2 || f.bits == 4 || f.bits == 8) && f.planes == 1);
    if (!indexed && !(f.bits == 8 && f.planes == 3))
        return pic_fail(PIC_ERR_UNSUPPORTED,
                        "PCX of %d planes of %d bits; 1 to 4 planes of 1 bit, 1 of 2, 4 or 8, and 3 of 8 are read",
                        f.planes, f.bits);
    if (f.row_bytes < ((size_t)f.width * f.bits + 7) / 8)
        return pic_fail(PIC_ERR_CORRUPT, "PCX rows of %zu bytes a plane for %d pixels of %d bits", f.row_bytes,
                        f.width, f.bits);
    f.end_map = f.bits == 8 && f.planes == 1 && size >= kHeaderSize + 769 && d[size - 769] == 0x0c;
    const uint64_t out = (uint64_t)f.width * f.height * (indexed ? 1 : 3);
    return pic_foreign_size_ok("PCX", out, size, f.width, f.height);
}

// The file's bytes in order, unpacked.
struct unpacker {
    const uint8_t *p, *end;
    bool rle;
    unsigned run = 0;
    uint8_t value = 0;

    // The next n bytes into out; false when the data ends first.
    bool take(uint8_t *out, size_t n)
    {
        if (!rle) {
            if ((size_t)(end - p) < n)
                return false;
            std::memcpy(out, p, n);
            p += n;
            return true;
        }
        while (n > 0) {
            if (run == 0) {
                if (p == end)
                    return false;
                const uint8_t b = *p++;
                if (b >= 0xc0) {
                    if (p == end)
                        return false;
                    run = b & 0x3f;
                    value = *p++;
                    continue;
                }
                *out++ = b;
                --n;
                continue;
            }
            const size_t k = run < n ? run : n;
            std::memset(out, value, k);
            out += k, n -= k, run -= (unsigned)k;
        }
        return true;
    }
};

} // namespace

int pic_pcx_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    pcx_form f;
    if (!parse(data, size, f))
        return -1;
    const bool true_colour = f.planes == 3 && f.bits == 8;
    const size_t w = (size_t)f.width, out_row = w * (true_colour ? 3 : 1);
    pic_bytes bitmap;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(out_row * f.height));
    if (!bitmap.data)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    std::vector<uint8_t> line;
    try {
        line.resize(f.row_bytes * f.planes);
    } catch (...) {
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    }
    unpacker in{data + kHeaderSize, data + size - (f.end_map ? 769 : 0), f.rle};
    for (size_t y = 0; y < (size_t)f.height; ++y) {
        if (!in.take(line.data(), line.size()))
            return pic_fail(PIC_ERR_TRUNCATED, "PCX data ends before its last row"), -1;
        uint8_t *o = bitmap.data + y * out_row;
        const uint8_t *l = line.data();
        if (true_colour) {
            for (size_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    o[3 * x + c] = l[c * f.row_bytes + x];
        } else if (f.bits == 1) {
            for (size_t x = 0; x < w; ++x) {
                unsigned v = 0;
                for (int pl = 0; pl < f.planes; ++pl)
                    v |= (unsigned)(l[pl * f.row_bytes + x / 8] >> (7 - x % 8) & 1) << pl;
                o[x] = (uint8_t)v;
            }
        } else {
            const int per = 8 / f.bits, mask = (1 << f.bits) - 1;
            for (size_t x = 0; x < w; ++x)
                o[x] = (uint8_t)(l[x / per] >> (8 - f.bits * (int)(x % per + 1)) & mask);
        }
    }

    pic_bytes palette;
    int entries = 0;
    if (!true_colour) {
        entries = f.bits == 1 ? 1 << f.planes : 1 << f.bits;
        palette.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)entries));
        if (!palette.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
        if (f.bits == 8) {
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < 3; ++c)
                    palette.data[3 * i + c] = f.end_map ? data[size - 768 + 3 * i + c] : (uint8_t)i;
        } else if (entries == 2 && std::memcmp(data + 16, data + 19, 3) == 0) {
            static const uint8_t black_white[6] = {0, 0, 0, 255, 255, 255};
            std::memcpy(palette.data, black_white, 6);
        } else {
            std::memcpy(palette.data, data + 16, 3 * (size_t)entries);
        }
    }
    pic_give_picture(pic, bitmap, palette, entries, f.width, f.height, 0, flags);
    return 0;
}

// The first bytes of a PCX header: the maker byte, a known version and
// encoding, bits of 1, 2, 4 or 8, and 1 to 4 planes. A header cut short is
// known by the bytes it has (at least these four), so that its reader says
// where it ends.
bool pic_pcx_signature(const uint8_t *b, size_t n)
{
    return n >= 4 && b[0] == 0x0a && (b[1] == 0 || (b[1] >= 2 && b[1] <= 5)) && b[2] <= 1 &&
           (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8) && (n <= 65 || (b[65] >= 1 && b[65] <= 4));
}

int pic_pcx_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    if (size < kHeaderSize)
        return -1;
    const int32_t w = (int32_t)pic_le16(data + 8) - pic_le16(data + 4) + 1;
    const int32_t h = (int32_t)pic_le16(data + 10) - pic_le16(data + 6) + 1;
    if (w <= 0 || h <= 0)
        return -1;
    *width = w;
    *height = h;
    return 0;
}

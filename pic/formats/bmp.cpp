// BMP, the device-independent bitmap file, for pic_read_any.
//
// File header, 14 bytes, numbers little-endian: "BM", the file's size (not
// trusted), 4 reserved bytes, the offset of the pixels (u32). Then the info
// header, its size first (u32):
//   12         width, height (u16 each), planes, bits a pixel (u16)
//   16 to 64   (OS/2 2) as 40 for the fields it holds
//   40         width, height (i32; a negative height: rows stored top
//              first), planes, bits (u16), compression (u32: 0 none, 1 RLE8,
//              2 RLE4, 3 bit fields, 6 bit fields with alpha), image size,
//              two resolutions, colours used (u32; 0: 2^bits), important
//   52, 56     40 and the red, green, blue (and alpha) masks
//   108, 124   56, a colour space, gamma, a profile: not used
// With a 40-byte header, bit fields' three masks (four for compression 6)
// follow it. Then the colour table for 1, 2, 4 and 8 bits: entries blue,
// green, red and a reserved byte (three bytes after a 12-byte header).
// Pixels at the offset, rows bottom first unless the height is negative,
// each row padded to 4 bytes: indices of 1, 2, 4 or 8 bits, the leftmost
// pixel in the high bits; 16 bits x RRRRR GGGGG BBBBB; 24 bits blue, green,
// red; 32 bits blue, green, red, unused; or, with bit fields, 16 or 32-bit
// values whose masks say where each channel lies.
// RLE8 and RLE4 (bottom first): pairs (n, c) give n pixels of index c (RLE4:
// the two indices of c's nibbles in turn); (0, 0) ends the row, (0, 1) the
// picture, (0, 2, dx, dy) moves dx right and dy rows on; (0, n >= 3) is n
// indices as they are (RLE4: n nibbles), padded to a 2-byte boundary.
//
// What the record gets: indices as PICT_8BIT_CHUNKY with the colour table
// as Palette, everything else PICT_24BIT. A channel of n bits widens to
// v * 255 / (2^n - 1), truncated. Pixels a run-length body leaves out are
// index 0 and runs past a row's end are cut there, as the common readers
// have them; an index past the table takes black (the table is lengthened
// to it), where those readers disagree (a grey level, entry 0, a failure).
// Alpha counts (TranslucentPixels, and Alpha with PIC_KEEP_ALPHA) only where
// a mask gives it.
//
// An uncompressed file stored top row first, of a known size, gives the
// band reader its rows as they are read (bmp_rows, on the same parsing and
// row decoding); every other is read whole.
//
// Bounds: an uncompressed body must hold every row; a run-length one may
// claim up to 512 pixels a byte of the file, plus 1 Mi (a 2-byte run gives
// 255), and a bitmap larger than that fails before it is allocated.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "formats/rowsource.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kFileHeader = 14;

struct bmp_form {
    int width = 0, height = 0;
    bool top_first = false;
    int bits = 0;
    uint32_t compression = 0;
    size_t table = 0;       // offset of the colour table
    int table_entries = 0;  // entries it holds
    int entry_bytes = 4;
    size_t pixels = 0;      // offset of the pixel data
    uint32_t mask[4] = {};  // red, green, blue, alpha (bit fields)
};

// Where a mask's channel lies: its lowest bit and its width.
struct channel {
    int shift = 0;
    int width = 0;
    uint64_t max = 0;
};

channel channel_of(uint32_t mask)
{
    channel c;
    if (mask == 0)
        return c;
    while (!(mask >> c.shift & 1))
        ++c.shift;
    uint32_t m = mask >> c.shift;
    while (m & 1)
        ++c.width, m >>= 1;
    c.max = ((uint64_t)1 << c.width) - 1;
    return c;
}

// A channel's value in 8 bits (the masks' holes ignored: only the lowest run
// of set bits is the channel).
uint8_t widen(uint32_t v, const channel &c)
{
    if (c.width == 0)
        return 0;
    const uint64_t x = (v >> c.shift) & c.max;
    return (uint8_t)(x * 255 / c.max);
}

bool parse(const uint8_t *d, size_t size, bmp_form &f)
{
    if (size < kFileHeader + 4)
        return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends inside its header");
    const uint32_t header = pic_le32(d + kFileHeader);
    if (header < 12 || header > 0x10000)
        return pic_fail(PIC_ERR_CORRUPT, "BMP info header of %u bytes", (unsigned)header);
    if (header > size - kFileHeader)
        return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends inside its header");
    const uint8_t *h = d + kFileHeader;
    int64_t width, height;
    if (header == 12) {
        width = pic_le16(h + 4);
        height = pic_le16(h + 6);
        f.bits = pic_le16(h + 10);
        f.entry_bytes = 3;
    } else {
        if (header < 16)
            return pic_fail(PIC_ERR_CORRUPT, "BMP info header of %u bytes", (unsigned)header);
        width = (int32_t)pic_le32(h + 4);
        height = (int32_t)pic_le32(h + 8);
        f.bits = pic_le16(h + 14);
        f.compression = header >= 20 ? pic_le32(h + 16) : 0;
    }
    f.top_first = height < 0;
    height = height < 0 ? -height : height;
    if (width <= 0 || height == 0)
        return pic_fail(PIC_ERR_CORRUPT, "BMP of %lldx%lld pixels", (long long)width, (long long)height);
    if (width > 32767 || height > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "BMP of %lldx%lld pixels; at most 32767 a side are read",
                        (long long)width, (long long)height);
    f.width = (int)width;
    f.height = (int)height;

    const uint32_t c = f.compression;
    const bool fields = c == 3 || c == 6;
    if (c == 4 || c == 5)
        return pic_fail(PIC_ERR_UNSUPPORTED, "BMP holding a %s picture", c == 4 ? "JPEG" : "PNG");
    if (c > 6)
        return pic_fail(PIC_ERR_UNSUPPORTED, "BMP of compression %u; 0, 1, 2, 3 and 6 are read", (unsigned)c);
    if ((c == 1 && f.bits != 8) || (c == 2 && f.bits != 4) || (fields && f.bits != 16 && f.bits != 32))
        return pic_fail(PIC_ERR_CORRUPT, "BMP of %d bits a pixel with compression %u", f.bits, (unsigned)c);
    if (f.bits != 1 && f.bits != 2 && f.bits != 4 && f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32)
        return pic_fail(PIC_ERR_UNSUPPORTED, "BMP of %d bits a pixel; 1, 2, 4, 8, 16, 24 and 32 are read", f.bits);

    size_t after = kFileHeader + header;
    if (fields) {
        const int masks = c == 6 ? 4 : 3;
        const uint8_t *m = h + 40;
        if (header < 40 + 4 * (uint32_t)masks) { // the masks follow the header
            if (size - after < 4 * (size_t)masks)
                return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends inside its bit masks");
            m = d + after;
            after += 4 * (size_t)masks;
        }
        for (int i = 0; i < masks; ++i)
            f.mask[i] = pic_le32(m + 4 * i);
        if (header >= 56)
            f.mask[3] = pic_le32(h + 52);
    } else if (f.bits == 16) {
        f.mask[0] = 0x7c00, f.mask[1] = 0x03e0, f.mask[2] = 0x001f;
    } else if (f.bits == 32) {
        f.mask[0] = 0xff0000, f.mask[1] = 0xff00, f.mask[2] = 0xff;
    }

    if (f.bits <= 8) {
        const uint32_t used = header >= 36 ? pic_le32(h + 32) : 0;
        const int most = 1 << f.bits;
        f.table = after;
        f.table_entries = used == 0 || used > (uint32_t)most ? most : (int)used;
        // A table that the pixels' offset cuts short holds what lies before it.
        const uint32_t off = pic_le32(d + 10);
        if (off > after && off < after + (size_t)f.table_entries * f.entry_bytes)
            f.table_entries = (int)((off - after) / f.entry_bytes);
        if ((size - after) / f.entry_bytes < (size_t)f.table_entries)
            return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends inside its colour table");
        after += (size_t)f.table_entries * f.entry_bytes;
    }
    const uint32_t off = pic_le32(d + 10);
    f.pixels = off >= kFileHeader + 12 ? off : after;
    if (f.pixels > size)
        return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends before its pixels");

    const uint64_t pixels = (uint64_t)f.width * f.height;
    const uint64_t out = pixels * (f.bits <= 8 ? 1 : 3);
    if (c == 1 || c == 2) {
        if (!pic_foreign_size_ok("run-length coded BMP", out, size, f.width, f.height))
            return false;
    } else {
        const uint64_t stride = ((uint64_t)f.width * f.bits + 31) / 32 * 4;
        if (stride * f.height > size - f.pixels)
            return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends before its last row");
    }
    return true;
}

// Run-length coded indices, in the file's row order, into rows of f.width
// bytes (cleared beforehand).
bool decode_rle(const uint8_t *p, const uint8_t *end, const bmp_form &f, uint8_t *out)
{
    const bool four = f.compression == 2;
    const size_t w = (size_t)f.width;
    size_t x = 0, y = 0;
    const size_t rows = (size_t)f.height;
    auto put = [&](uint8_t v) {
        if (x < w)
            out[y * w + x] = v;
        ++x;
    };
    while (y < rows) {
        if (end - p < 2)
            return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends before its end-of-picture mark");
        const unsigned n = p[0], v = p[1];
        p += 2;
        if (n > 0) {
            for (unsigned i = 0; i < n && x < w; ++i)
                put(four ? (uint8_t)(i & 1 ? v & 15 : v >> 4) : (uint8_t)v);
        } else if (v == 0) {
            x = 0, ++y;
        } else if (v == 1) {
            return true;
        } else if (v == 2) {
            if (end - p < 2)
                return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends inside a move");
            x += p[0];
            y += p[1];
            p += 2;
        } else {
            const size_t bytes = four ? (v + 1) / 2 : v;
            const size_t padded = bytes + (bytes & 1);
            if ((size_t)(end - p) < bytes)
                return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends inside a run of %u pixels", v);
            for (unsigned i = 0; i < v && x < w; ++i)
                put(four ? (uint8_t)(i & 1 ? p[i / 2] & 15 : p[i / 2] >> 4) : p[i]);
            p += std::min(padded, (size_t)(end - p));
        }
    }
    return true; // a picture whose rows ran out without the mark
}

// A row's bytes in the file, padding included.
size_t stride_of(const bmp_form &f) { return ((size_t)f.width * (size_t)f.bits + 31) / 32 * 4; }

// `rows` uncompressed rows in the file's order into the bitmap's rows (and
// opacities, where a mask gives them).
void decode_raw(const uint8_t *p, const bmp_form &f, size_t rows, uint8_t *out, uint8_t *alpha, int32_t &translucent)
{
    const size_t w = (size_t)f.width;
    const size_t stride = stride_of(f);
    const channel r = channel_of(f.mask[0]), g = channel_of(f.mask[1]), b = channel_of(f.mask[2]),
                  a = channel_of(f.mask[3]);
    for (size_t y = 0; y < rows; ++y, p += stride) {
        uint8_t *o = out + y * w * (f.bits <= 8 ? 1 : 3);
        if (f.bits <= 8) {
            const int per = 8 / f.bits, mask = (1 << f.bits) - 1;
            for (size_t x = 0; x < w; ++x)
                o[x] = (uint8_t)(p[x / per] >> (8 - f.bits * (int)(x % per + 1)) & mask);
        } else if (f.bits == 24) {
            for (size_t x = 0; x < w; ++x, o += 3)
                o[0] = p[3 * x + 2], o[1] = p[3 * x + 1], o[2] = p[3 * x];
        } else {
            for (size_t x = 0; x < w; ++x, o += 3) {
                const uint32_t v = f.bits == 16 ? pic_le16(p + 2 * x) : pic_le32(p + 4 * x);
                o[0] = widen(v, r), o[1] = widen(v, g), o[2] = widen(v, b);
                translucent += a.width && ((v >> a.shift) & a.max) != a.max;
                if (alpha)
                    alpha[y * w + x] = widen(v, a);
            }
        }
    }
}

} // namespace

int pic_bmp_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    bmp_form f;
    if (!parse(data, size, f))
        return -1;
    const bool indexed = f.bits <= 8;
    const size_t row = (size_t)f.width * (indexed ? 1 : 3);
    pic_bytes bitmap;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(row * f.height));
    if (!bitmap.data)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    int32_t translucent = 0;
    pic_bytes alpha;
    if (f.mask[3] && (flags & PIC_KEEP_ALPHA)) {
        alpha.data = static_cast<uint8_t *>(std::malloc((size_t)f.width * f.height));
        if (!alpha.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    }
    if (f.compression == 1 || f.compression == 2) {
        std::memset(bitmap.data, 0, row * f.height);
        if (!decode_rle(data + f.pixels, data + size, f, bitmap.data))
            return -1;
    } else {
        decode_raw(data + f.pixels, f, (size_t)f.height, bitmap.data, alpha.data, translucent);
    }
    if (!f.top_first) {
        pic_flip_rows(bitmap.data, row, (size_t)f.height);
        if (alpha.data)
            pic_flip_rows(alpha.data, (size_t)f.width, (size_t)f.height);
    }

    pic_bytes palette;
    int entries = 0;
    if (indexed) {
        const size_t n = (size_t)f.width * f.height;
        const int top = *std::max_element(bitmap.data, bitmap.data + n);
        entries = std::max(f.table_entries, top + 1);
        palette.data = static_cast<uint8_t *>(std::calloc((size_t)entries, 3));
        if (!palette.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
        for (int i = 0; i < f.table_entries; ++i) {
            const uint8_t *e = data + f.table + (size_t)i * f.entry_bytes;
            palette.data[3 * i] = e[2], palette.data[3 * i + 1] = e[1], palette.data[3 * i + 2] = e[0];
        }
    }
    pic_give_picture(pic, bitmap, palette, entries, f.width, f.height, translucent, flags, &alpha);
    return 0;
}

int pic_bmp_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    if (size < kFileHeader + 16)
        return -1;
    const uint8_t *h = data + kFileHeader;
    const uint32_t header = pic_le32(h);
    if (header == 12) {
        *width = pic_le16(h + 4);
        *height = pic_le16(h + 6);
        return 0;
    }
    if (header < 16)
        return -1;
    const int64_t w = (int32_t)pic_le32(h + 4), ht = (int32_t)pic_le32(h + 8);
    if (w <= 0)
        return -1;
    *width = (int32_t)w;
    *height = (int32_t)std::min<int64_t>(ht < 0 ? -ht : ht, INT32_MAX);
    return 0;
}

namespace {

// An uncompressed BMP stored top row first, its rows as they are read.
struct bmp_rows final : pic_row_source {
    pic_row_input &in;
    bmp_form f;
    uint8_t table[256][3] = {}; // the colour table, black past its entries
    std::vector<uint8_t> indices;
    bmp_rows(pic_row_input &input, const bmp_form &form) : in(input), f(form)
    {
        width = f.width;
        height = f.height;
        alpha = f.mask[3] != 0 && (f.bits == 16 || f.bits == 32);
    }
    bool next(int count, uint8_t *rgb, uint8_t *a) override
    {
        const size_t n = (size_t)count * f.width, bytes = stride_of(f) * count;
        if (!in.want(bytes))
            return false;
        if (in.size() < bytes) // the size was checked: the file changed since
            return pic_fail(PIC_ERR_TRUNCATED, "BMP data ends before its last row");
        int32_t translucent = 0;
        if (f.bits > 8) {
            decode_raw(in.data(), f, (size_t)count, rgb, a, translucent);
        } else {
            indices.resize(n);
            decode_raw(in.data(), f, (size_t)count, indices.data(), nullptr, translucent);
            for (size_t i = 0; i < n; ++i)
                std::memcpy(rgb + 3 * i, table[indices[i]], 3);
        }
        in.take(bytes);
        return true;
    }
};

} // namespace

int pic_bmp_rows_open(pic_row_input &in, std::unique_ptr<pic_row_source> &out)
{
    bmp_form f;
    if (in.total() < 0 || !parse(in.data(), (size_t)in.total(), f) || !f.top_first || f.compression == 1 ||
        f.compression == 2 || f.pixels > in.size()) {
        pic_reason_clear();
        return PIC_ROWS_WHOLE;
    }
    auto rows = std::make_unique<bmp_rows>(in, f);
    for (int i = 0; i < f.table_entries; ++i) {
        const uint8_t *e = in.data() + f.table + (size_t)i * f.entry_bytes;
        rows->table[i][0] = e[2], rows->table[i][1] = e[1], rows->table[i][2] = e[0];
    }
    in.take(f.pixels);
    out = std::move(rows);
    return PIC_ROWS_OPEN;
}

// TGA reader, by two rules: the strict one of pic_tga_read and pic_open
// (uncompressed 24-bit true colour, type code 2, and nothing else), and the
// lenient one of pic_open_any: colour-mapped (type 1), true colour (2) and
// grey (3), raw or run-length coded (9, 10, 11).
//
// Header, 18 bytes, 16-bit fields little-endian:
//   0 idsize  1 colmaptype  2 typecode  3-4 colmaporigin  5-6 colmaplength
//   7 colmapbits  8-9 xorigin  10-11 yorigin  12-13 width  14-15 height
//   16 bitsperpixel  17 descriptor: bits 0-3 the alpha bits a pixel holds,
//   bit 4 rows stored right to left, bit 5 rows stored top first, bits 6-7
//   row interleaving (obsolete; refused by the lenient rule)
// then idsize bytes of identification, then, when colmaptype is 1,
// colmaplength entries of colmapbits (15, 16, 24 or 32), then the pixels.
// The strict rule consults neither the colour map fields nor the origins:
// its pixels start right after the identification field.
// Pixel values: 15/16 bits  x RRRRR GGGGG BBBBB, little-endian, bit 15 the
// alpha bit; 24 bits  blue, green, red; 32 bits  blue, green, red, alpha;
// colour-mapped  an index of 8 or 16 bits, entry index - colmaporigin of the
// map; grey  8 bits, or 16: grey then alpha, or 1 (uncoded only): 8 pixels
// a byte, the leftmost in the top bit, each row starting on a byte.
// Run-length coding: packets of a header byte h and (h & 127) + 1 pixels,
// either one pixel value repeated (h & 128) or that many values as they are.
// Packets may cross rows; whatever follows the last pixel (the extension
// area, the footer) is ignored.
//
// What the record gets: 8-bit indices or grey as PICT_8BIT_CHUNKY with the
// map (or a 256-step grey ramp) as Palette; everything else as PICT_24BIT.
// Five-bit channels widen to v * 255 / 31, truncated (as the common readers
// widen them). Colours are kept as stored and TranslucentPixels counts the
// pixels whose alpha is not opaque, when the descriptor says pixels hold
// alpha bits; with PIC_KEEP_ALPHA their opacity goes to Alpha (32 bits: the
// fourth byte; 16 bits: 255, or 0 where bit 15 is clear; a colour-mapped
// pixel its entry's).
//
// Bounds: a run never passes the last pixel, and the picture is sized from
// what the file holds before it is allocated: a packet of at least two bytes
// gives at most 128 pixels, so the bitmap is at most 3 * 64 times the file.
//
// The lenient rule reads what the common readers read: a colour index
// outside the map is black (netpbm's choice; ImageMagick takes entry 0 and
// Pillow a grey level, so no colour is everyone's), the palette of 8-bit
// indices lengthened with black entries to hold it (one more, after the
// map's, for indices below its origin: a map of 256 entries leaves no room,
// and such a file fails); a last packet that runs past the last pixel gives
// the pixels that remain, the rest dropped; 1-bit grey gives two entries,
// black and white.
//
// A file stored top row first, of a known size, gives the band reader its
// rows as they are read (tga_rows, on the same header parsing and pixel
// decoding, a run-length packet going on from band to band); a file stored
// bottom first is read whole.
#include "pic.h"
#include "picreason.h"
#include "picrecord.h"
#include "formats/formats.h"
#include "formats/rowsource.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 18;
constexpr int kMaxDimension = 32767;

// A 5-bit channel in 8 bits.
uint8_t widen5(unsigned v) { return (uint8_t)(v * 255 / 31); }

// One colour of the map or of a true-colour pixel, as the record holds it.
struct colour {
    uint8_t rgb[3];
    bool translucent;
    uint8_t alpha; // 0 clear to 255 opaque
};

// The colour of a stored value of `bytes` bytes (2, 3 or 4); `alpha` tells
// whether its alpha bits count.
colour colour_of(const uint8_t *p, int bytes, bool alpha)
{
    if (bytes == 2) {
        const unsigned v = pic_le16(p);
        const bool clear = alpha && !(v & 0x8000);
        return {{widen5(v >> 10 & 31), widen5(v >> 5 & 31), widen5(v & 31)}, clear, (uint8_t)(clear ? 0 : 255)};
    }
    const uint8_t a = bytes == 4 && alpha ? p[3] : 255;
    return {{p[2], p[1], p[0]}, a != 255, a};
}

bool pixels_missing() { return pic_fail(PIC_ERR_TRUNCATED, "TGA data ends before its last pixel"); }

bool header_missing() { return pic_fail(PIC_ERR_TRUNCATED, "TGA data ends inside its 18-byte header"); }

// Image types 9 to 11: run-length encoded.
bool run_length(uint8_t typecode) { return typecode >= 9 && typecode <= 11; }

// The strict rule's own check: uncompressed true colour of 24 bits a pixel.
bool strict_kind(const uint8_t *d)
{
    const int type = d[2], bits = d[16];
    if (run_length((uint8_t)type))
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA with RLE compression");
    if (type == 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "colour-mapped TGA; true colour (image type 2) is read");
    if (type == 3)
        return pic_fail(PIC_ERR_UNSUPPORTED, "grey TGA; true colour (image type 2) is read");
    if (type != 2)
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA of image type %d; true colour (type 2) is read", type);
    if (bits != 24)
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA with %d bits per pixel; 24 are needed", bits);
    return true;
}

// The form the header asks for, checked.
struct tga_form {
    int width = 0, height = 0;
    int descriptor = 0;
    bool rle = false;
    bool mapped = false, grey = false;
    int pixel_bytes = 0;  // in the file
    int out_bytes = 0;    // in the bitmap: 1 (index or grey) or 3
    bool alpha = false;   // pixels or map entries hold alpha that counts
    bool one_bit = false; // grey of 1 bit a pixel, rows packed
    size_t data = 0;      // offset of the pixels
    // The colour map, when the pixels index one.
    size_t map = 0;       // offset of its first entry
    int map_length = 0, map_origin = 0, map_bytes = 0;
};

// The 18 header bytes at d, by either rule; the offsets follow from them.
bool parse_header(const uint8_t *d, bool strict, tga_form &f)
{
    if (strict && !strict_kind(d))
        return false;
    const int idsize = d[0], colmaptype = d[1], type = d[2];
    const int origin = pic_le16(d + 3), length = pic_le16(d + 5), mapbits = d[7];
    const int bits = d[16];
    f.descriptor = d[17];
    f.width = pic_le16(d + 12);
    f.height = pic_le16(d + 14);
    if (f.width == 0 || f.height == 0)
        return pic_fail(PIC_ERR_CORRUPT, "TGA of %dx%d pixels", f.width, f.height);
    if (f.width > kMaxDimension || f.height > kMaxDimension)
        return pic_fail(PIC_ERR_TOO_LARGE, "TGA of %dx%d pixels; at most 32767 a side are read", f.width, f.height);
    if (!strict && colmaptype > 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA of colour-map type %d; 0 and 1 are read", colmaptype);
    if (!strict && (f.descriptor & 0xc0))
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA with interleaved rows");
    f.rle = type >= 9;
    const int base = f.rle ? type - 8 : type;
    f.mapped = base == 1;
    f.grey = base == 3;
    f.alpha = (f.descriptor & 0x0f) != 0;
    if (f.mapped) {
        if (colmaptype != 1 || length == 0)
            return pic_fail(PIC_ERR_CORRUPT, "colour-mapped TGA without a colour map");
        if (bits != 8 && bits != 16)
            return pic_fail(PIC_ERR_UNSUPPORTED, "colour-mapped TGA of %d bits per pixel; 8 and 16 are read", bits);
        if (mapbits != 15 && mapbits != 16 && mapbits != 24 && mapbits != 32)
            return pic_fail(PIC_ERR_UNSUPPORTED, "TGA colour map of %d-bit entries; 15, 16, 24 and 32 are read",
                            mapbits);
        f.out_bytes = bits == 8 ? 1 : 3;
    } else if (base == 2) {
        if (bits != 15 && bits != 16 && bits != 24 && bits != 32)
            return pic_fail(PIC_ERR_UNSUPPORTED, "true-colour TGA of %d bits per pixel; 15, 16, 24 and 32 are read",
                            bits);
        f.out_bytes = 3;
    } else if (f.grey) {
        if (bits == 1 && f.rle)
            return pic_fail(PIC_ERR_UNSUPPORTED, "run-length coded grey TGA of 1 bit per pixel");
        if (bits != 1 && bits != 8 && bits != 16)
            return pic_fail(PIC_ERR_UNSUPPORTED, "grey TGA of %d bits per pixel; 1, 8 and 16 are read", bits);
        f.out_bytes = 1;
        f.one_bit = bits == 1;
    } else {
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA of image type %d; 1, 2, 3, 9, 10 and 11 are read", type);
    }
    f.pixel_bytes = (bits + 7) / 8;
    f.map_origin = origin;
    f.map_length = colmaptype && !strict ? length : 0;
    f.map_bytes = (mapbits + 7) / 8;
    f.map = kHeaderSize + (size_t)idsize;
    f.data = f.map + (size_t)f.map_length * f.map_bytes;
    return true;
}

// The header of a whole file of `size` bytes, and whether the file holds
// what it claims, before anything is allocated.
bool parse(const uint8_t *d, size_t size, bool strict, tga_form &f)
{
    if (size < kHeaderSize)
        return header_missing();
    if (!parse_header(d, strict, f))
        return false;
    if (f.data > size) {
        if (strict)
            return pixels_missing();
        return pic_fail(PIC_ERR_TRUNCATED, "TGA data ends inside its %s", f.map > size ? "identification field"
                                                                                       : "colour map");
    }
    const uint64_t pixels = (uint64_t)f.width * f.height;
    const uint64_t left = size - f.data;
    if (f.one_bit ? ((uint64_t)f.width + 7) / 8 * f.height > left
        : f.rle   ? pixels > 128 * (left / (1 + (uint64_t)f.pixel_bytes))
                  : pixels * f.pixel_bytes > left)
        return pixels_missing();
    return true;
}

// Turns stored pixel values into the bitmap's, counting translucent ones.
// An index outside the map is black and opaque: 8-bit ones keep their place
// past the map's entries (up to `top`), those below its origin take the
// entry after the map's (`below` says one did); false when there is no such
// entry. With `alpha`, each pixel's opacity goes to alpha[i], i its place in
// file order (the bitmap's out_bytes apart from `base`).
struct converter {
    const tga_form &f;
    colour *map = nullptr; // the map's colours, for 16-bit indices
    bool *map_translucent = nullptr;
    int32_t translucent = 0;
    uint8_t *alpha = nullptr;
    const uint8_t *base = nullptr;
    int top = -1;       // the highest 8-bit index past the map
    bool below = false; // an 8-bit index below the map's origin

    bool put(const uint8_t *p, uint8_t *out)
    {
        uint8_t a = 255;
        if (f.mapped) {
            const int index = (f.pixel_bytes == 1 ? p[0] : pic_le16(p)) - f.map_origin;
            if (index < 0 || index >= f.map_length) {
                if (f.out_bytes == 3) {
                    std::memset(out, 0, 3);
                } else if (index >= 0) {
                    out[0] = (uint8_t)index;
                    top = std::max(top, index);
                } else if (f.map_length < 256) {
                    out[0] = (uint8_t)f.map_length;
                    below = true;
                } else {
                    return pic_fail(PIC_ERR_CORRUPT, "TGA colour index %d below its map of %d entries from %d",
                                    index + f.map_origin, f.map_length, f.map_origin);
                }
            } else {
                translucent += map_translucent[index];
                a = map[index].alpha;
                if (f.out_bytes == 1)
                    out[0] = (uint8_t)index;
                else
                    std::memcpy(out, map[index].rgb, 3);
            }
        } else if (f.grey) {
            out[0] = p[0];
            if (f.pixel_bytes == 2 && f.alpha)
                a = p[1];
            translucent += a != 255;
        } else {
            const colour c = colour_of(p, f.pixel_bytes, f.alpha);
            std::memcpy(out, c.rgb, 3);
            translucent += c.translucent;
            a = c.alpha;
        }
        if (alpha)
            alpha[(size_t)(out - base) / (size_t)f.out_bytes] = a;
        return true;
    }
};

// Where a run-length coded packet stands when a call ends inside it: the
// pixels of it still to come, and for a repeat its stored value.
struct packet_state {
    size_t left = 0;
    bool repeat = false;
    uint8_t value[4] = {};
};

// The next packet's header (and a repeat's value) from p: the new p, or
// null when the data ends first.
const uint8_t *next_packet(const uint8_t *p, const uint8_t *end, int ps, packet_state &st)
{
    if (p == end)
        return pixels_missing(), nullptr;
    const unsigned h = *p++;
    st.left = (h & 127) + 1;
    st.repeat = (h & 128) != 0;
    if (st.repeat) {
        if (end - p < ps)
            return pixels_missing(), nullptr;
        std::memcpy(st.value, p, (size_t)ps);
        p += ps;
    }
    return p;
}

// True colour of PS (3 or 4) bytes a pixel, raw or run-length coded, n
// pixels in file order into `out` (their opacities from conv.alpha on):
// the converter's work for these, without its choices for every pixel (the
// common TGA files, decoded at memory's pace). The new p, or null.
template <int PS>
const uint8_t *decode_true_colour(const uint8_t *p, const uint8_t *end, const tga_form &f, converter &conv,
                                  uint8_t *out, size_t n, packet_state &st)
{
    const bool counts = PS == 4 && f.alpha;
    uint8_t *const alpha = conv.alpha;
    int32_t translucent = 0;
    // One pixel from s to o, the i-th; its opacity.
    const auto put = [&](const uint8_t *s, uint8_t *o, size_t i) {
        const uint8_t b = s[0], g = s[1], r = s[2];
        o[0] = r, o[1] = g, o[2] = b;
        const uint8_t a = counts ? s[3] : 255;
        translucent += a != 255;
        if (alpha)
            alpha[i] = a;
        return a;
    };
    if (!f.rle) {
        for (size_t i = 0; i < n; ++i, p += PS, out += 3)
            put(p, out, i);
        conv.translucent += translucent;
        return p;
    }
    for (size_t done = 0; done < n;) {
        if (st.left == 0 && !(p = next_packet(p, end, PS, st)))
            return nullptr;
        // A last packet longer than what remains gives what remains.
        const size_t count = std::min(st.left, n - done);
        if (st.repeat) {
            const uint8_t a = put(st.value, out, done);
            for (size_t k = 1; k < count; ++k)
                std::memcpy(out + 3 * k, out, 3);
            if (alpha)
                std::memset(alpha + done + 1, a, count - 1);
            translucent += (int32_t)(count - 1) * (a != 255);
        } else {
            if ((size_t)(end - p) / PS < count)
                return pixels_missing(), nullptr;
            for (size_t k = 0; k < count; ++k, p += PS)
                put(p, out + 3 * k, done + k);
        }
        st.left -= count;
        out += 3 * count;
        done += count;
    }
    conv.translucent += translucent;
    return p;
}

// n pixels in file order, raw or run-length coded, into `out` (conv's base;
// a run-length packet may go on from the call before, st): the new p, or
// null on failure.
const uint8_t *decode(const uint8_t *p, const uint8_t *end, const tga_form &f, converter &conv, uint8_t *out,
                      size_t n, packet_state &st)
{
    const int ps = f.pixel_bytes, ob = f.out_bytes;
    if (f.one_bit) { // each row's bits, to indices 0 and 1, opaque
        const size_t w = (size_t)f.width, stride = (w + 7) / 8;
        for (size_t y = 0; y < n / w; ++y, p += stride)
            for (size_t x = 0; x < w; ++x)
                *out++ = (uint8_t)(p[x / 8] >> (7 - x % 8) & 1);
        if (conv.alpha)
            std::memset(conv.alpha, 255, n);
        return p;
    }
    if (!f.rle && !f.mapped && !f.grey && ps == 3) { // the common case: blue, green, red to red, green, blue
        // In place too (p == out), as the strict stream reader decodes.
        for (size_t i = 0; i < n; ++i, p += 3, out += 3) {
            const uint8_t blue = p[0];
            out[0] = p[2];
            out[2] = blue;
            out[1] = p[1];
        }
        return p;
    }
    if (!f.mapped && !f.grey && ps == 3)
        return decode_true_colour<3>(p, end, f, conv, out, n, st);
    if (!f.mapped && !f.grey && ps == 4)
        return decode_true_colour<4>(p, end, f, conv, out, n, st);
    if (!f.rle) {
        for (size_t i = 0; i < n; ++i, p += ps, out += ob)
            if (!conv.put(p, out))
                return nullptr;
        return p;
    }
    for (size_t done = 0; done < n;) {
        if (st.left == 0 && !(p = next_packet(p, end, ps, st)))
            return nullptr;
        // A last packet longer than what remains gives what remains.
        const size_t count = std::min(st.left, n - done);
        if (st.repeat) {
            // The first copy is converted; the rest repeat it, and count as it does.
            const int32_t before = conv.translucent;
            if (!conv.put(st.value, out))
                return nullptr;
            for (size_t k = 1; k < count; ++k)
                std::memcpy(out + k * ob, out, (size_t)ob);
            if (conv.alpha) {
                uint8_t *a = conv.alpha + (size_t)(out - conv.base) / (size_t)ob;
                std::memset(a + 1, a[0], count - 1);
            }
            conv.translucent += (int32_t)(count - 1) * (conv.translucent - before);
        } else {
            if ((size_t)(end - p) / ps < count)
                return pixels_missing(), nullptr;
            for (size_t k = 0; k < count; ++k, p += ps)
                if (!conv.put(p, out + k * ob))
                    return nullptr;
        }
        st.left -= count;
        out += count * ob;
        done += count;
    }
    return p;
}

// Rows stored right to left turned round: `rows` rows of pixels of ob bytes.
void mirror(uint8_t *bitmap, const tga_form &f, size_t rows, size_t ob)
{
    const size_t row = (size_t)f.width * ob;
    for (uint8_t *r = bitmap; r < bitmap + row * rows; r += row)
        for (uint8_t *a = r, *b = r + row - ob; a < b; a += ob, b -= ob)
            std::swap_ranges(a, a + ob, b);
}

// Rows stored bottom first turned over, rows stored right to left mirrored,
// of pixels of ob bytes.
void orient(uint8_t *bitmap, const tga_form &f, size_t ob)
{
    const size_t row = (size_t)f.width * ob;
    if (!(f.descriptor & 0x20)) {
        // Rows swapped a piece at a time through a spare block: block
        // copies, not byte swaps.
        uint8_t spare[4096];
        for (size_t top = 0, bottom = (size_t)f.height - 1; top < bottom; ++top, --bottom) {
            uint8_t *a = bitmap + top * row, *b = bitmap + bottom * row;
            for (size_t at = 0; at < row; at += sizeof spare) {
                const size_t k = std::min(sizeof spare, row - at);
                std::memcpy(spare, a + at, k);
                std::memcpy(a + at, b + at, k);
                std::memcpy(b + at, spare, k);
            }
        }
    }
    if (f.descriptor & 0x10)
        mirror(bitmap, f, (size_t)f.height, ob);
}

// The decoded, oriented bitmap (the record takes it) with the palette of
// 8-bit pixels, to the record.
void hand_over(PICTURE *pic, const tga_form &f, uint8_t *bitmap, pic_rgb_t *palette, int entries, int32_t translucent,
               uint8_t *alpha, int flags)
{
    orient(bitmap, f, (size_t)f.out_bytes);
    if (alpha)
        orient(alpha, f, 1);
    const bool chunky = f.out_bytes == 1;
    pic_decoded d{chunky ? (int8_t)PICT_8BIT_CHUNKY : (int8_t)PICT_24BIT, (int8_t)(chunky ? 8 : 24), f.width,
                  f.height, bitmap};
    d.palette = palette;
    d.entries = palette ? entries : 0;
    d.colors = chunky ? 256 : 0;
    d.translucent = translucent;
    d.alpha = alpha;
    pic_take(pic, d, flags);
}

} // namespace

int pic_tga_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool strict)
{
    tga_form f;
    if (!parse(data, size, strict, f))
        return -1;
    // The map's colours, and a palette of them (or of greys) for 8-bit pixels.
    const int entries = f.mapped ? f.map_length : f.one_bit ? 2 : f.grey ? 256 : 0;
    pic_bytes map_block, flags_block;
    colour *map = nullptr;
    bool *map_translucent = nullptr;
    if (f.mapped) {
        map = static_cast<colour *>(std::malloc(sizeof(colour) * (size_t)entries));
        map_translucent = static_cast<bool *>(std::malloc((size_t)entries));
        map_block.data = reinterpret_cast<uint8_t *>(map);
        flags_block.data = reinterpret_cast<uint8_t *>(map_translucent);
        if (!map || !map_translucent)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
        for (int i = 0; i < entries; ++i) {
            map[i] = colour_of(data + f.map + (size_t)i * f.map_bytes, f.map_bytes, f.alpha);
            map_translucent[i] = map[i].translucent;
        }
    }
    pic_bytes palette_block;
    if (f.out_bytes == 1) {
        palette_block.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)entries));
        if (!palette_block.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
        for (int i = 0; i < entries; ++i)
            for (int c = 0; c < 3; ++c)
                palette_block.data[3 * i + c] = f.mapped ? map[i].rgb[c] : f.one_bit ? (uint8_t)(255 * i) : (uint8_t)i;
    }

    pic_bytes bitmap, alpha;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large((size_t)f.width * f.height * f.out_bytes));
    // The opacity, when asked for and the pixels or the map hold alpha.
    if ((flags & PIC_KEEP_ALPHA) && f.alpha)
        alpha.data = static_cast<uint8_t *>(std::malloc((size_t)f.width * f.height));
    converter conv{f, map, map_translucent, 0, alpha.data, bitmap.data};
    if (!bitmap.data || ((flags & PIC_KEEP_ALPHA) && f.alpha && !alpha.data))
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    packet_state st;
    if (!decode(data + f.data, data + size, f, conv, bitmap.data, (size_t)f.width * f.height, st))
        return -1;
    // Black entries for the indices outside the map.
    int held = entries;
    if (conv.top >= 0 || conv.below) {
        held = std::max(conv.top + 1, entries + conv.below);
        uint8_t *longer = static_cast<uint8_t *>(std::realloc(palette_block.data, 3 * (size_t)held));
        if (!longer)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
        palette_block.data = longer;
        std::memset(longer + 3 * (size_t)entries, 0, 3 * (size_t)(held - entries));
    }
    hand_over(pic, f, bitmap.data, reinterpret_cast<pic_rgb_t *>(palette_block.data), held, conv.translucent,
              alpha.data, flags);
    bitmap.data = nullptr;
    palette_block.data = nullptr;
    alpha.data = nullptr;
    return 0;
}

bool pic_tga_plausible(const uint8_t *b, size_t n)
{
    if (n < kHeaderSize || b[1] > 1)
        return false;
    const uint8_t type = b[2], bits = b[16];
    return (type == 1 || type == 2 || type == 3 || run_length(type)) &&
           (bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32 || (bits == 1 && (type & 7) == 3));
}

int pic_tga_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    // A header of a kind TGA defines, so that other data claims no size.
    if (!pic_tga_plausible(data, size))
        return -1;
    *width = pic_le16(data + 12);
    *height = pic_le16(data + 14);
    return 0;
}

int pic_tga_read_header(std::FILE *stream, tga_header *h)
{
    pic_reason_clear();
    uint8_t b[kHeaderSize];
    if (pic_fread(b, sizeof b, stream) != sizeof b)
        return header_missing(), -1;
    h->idsize = b[0];
    h->colmaptype = b[1];
    h->typecode = b[2];
    h->colmaporigin = pic_le16(b + 3);
    h->colmaplength = pic_le16(b + 5);
    h->colmapbits = b[7];
    h->xorigin = pic_le16(b + 8);
    h->yorigin = pic_le16(b + 10);
    h->width = pic_le16(b + 12);
    h->height = pic_le16(b + 14);
    h->bitsperpixel = b[16];
    h->descriptor = b[17];
    if (h->idsize != 0 && pic_fread(h->idfield, h->idsize, stream) != h->idsize) {
        // A short identification field is not a failure of the header: the
        // file then lacks its pixels, which the reader finds next.
    }
    return 0;
}

int pic_istga(std::FILE *)
{
    return 1;
}

int pic_tga_read(PICTURE *pic, std::FILE *stream)
{
    pic_reason_clear();
    uint8_t b[kHeaderSize];
    if (pic_fread(b, sizeof b, stream) != sizeof b)
        return header_missing(), -1;
    tga_form f;
    if (!parse_header(b, true, f))
        return -1;
    // The pixels are read before the bitmap exists, so a header that claims
    // more than the file holds fails as soon as the data runs out; they are
    // decoded in place.
    pic_bytes data;
    if (!pic_skip(stream, b[0]) || !pic_read_exact(stream, (uint64_t)f.width * 3 * f.height, data))
        return pixels_missing(), -1;
    converter conv{f};
    packet_state st;
    decode(data.data, data.data + data.size, f, conv, data.data, (size_t)f.width * f.height, st);
    hand_over(pic, f, data.data, nullptr, 0, 0, nullptr, 0);
    data.data = nullptr;
    return 0;
}

namespace {

// A TGA stored top row first, its rows as they are read.
struct tga_rows final : pic_row_source {
    pic_row_input &in;
    tga_form f;
    std::unique_ptr<colour[]> map;
    std::unique_ptr<bool[]> map_translucent;
    packet_state st;
    std::vector<uint8_t> pixels; // a band of one-byte pixels (indices or greys)
    uint64_t end;                // the file's end in the input
    tga_rows(pic_row_input &input, const tga_form &form, uint64_t total) : in(input), f(form), end(total)
    {
        width = f.width;
        height = f.height;
        // 24-bit colours are opaque whatever the descriptor says.
        alpha = f.alpha && !(f.pixel_bytes == 3 && !f.mapped && !f.grey);
    }
    bool next(int count, uint8_t *rgb, uint8_t *a) override
    {
        const size_t n = (size_t)count * f.width, ob = (size_t)f.out_bytes;
        // The most these pixels can take: a run-length coded pixel at most
        // its value and a packet's header.
        const uint64_t most = f.one_bit ? ((uint64_t)f.width + 7) / 8 * count
                              : f.rle   ? (uint64_t)n * (1 + f.pixel_bytes)
                                        : (uint64_t)n * f.pixel_bytes;
        if (!in.want((size_t)std::min(most, in.offset() < end ? end - in.offset() : 0)))
            return false;
        // Raw pixels are all there, as the size said (unless the file was
        // cut since).
        if (!f.rle && in.size() < most)
            return pixels_missing();
        if (ob == 1 && pixels.size() < n)
            pixels.resize(n);
        uint8_t *out = ob == 1 ? pixels.data() : rgb;
        converter conv{f, map.get(), map_translucent.get(), 0, a, out};
        const uint8_t *p = decode(in.data(), in.data() + in.size(), f, conv, out, n, st);
        if (!p)
            return false;
        in.take((size_t)(p - in.data()));
        if (f.descriptor & 0x10) {
            mirror(out, f, (size_t)count, ob);
            if (a)
                mirror(a, f, (size_t)count, 1);
        }
        if (ob == 1)
            // The palette the whole read gives: the map's colours, black past
            // them (and for the entry after them, of indices below the
            // map's origin); greys; 1-bit black and white.
            for (size_t i = 0; i < n; ++i) {
                const uint8_t v = pixels[i];
                if (f.mapped && v < f.map_length)
                    std::memcpy(rgb + 3 * i, map[v].rgb, 3);
                else
                    std::memset(rgb + 3 * i, f.mapped ? 0 : f.one_bit ? 255 * v : v, 3);
            }
        return true;
    }
};

} // namespace

int pic_tga_rows_open(pic_row_input &in, bool strict, std::unique_ptr<pic_row_source> &out)
{
    // Only a file of a known size, stored top row first: what else the
    // whole read takes (and every failure, with its reasons) is left to it.
    tga_form f;
    if (in.total() < 0 || !parse(in.data(), (size_t)in.total(), strict, f) || !(f.descriptor & 0x20) ||
        f.data > in.size()) {
        pic_reason_clear();
        return PIC_ROWS_WHOLE;
    }
    auto rows = std::make_unique<tga_rows>(in, f, (uint64_t)in.total());
    if (f.mapped) {
        rows->map.reset(new colour[(size_t)f.map_length]);
        rows->map_translucent.reset(new bool[(size_t)f.map_length]);
        for (int i = 0; i < f.map_length; ++i) {
            rows->map[i] = colour_of(in.data() + f.map + (size_t)i * f.map_bytes, f.map_bytes, f.alpha);
            rows->map_translucent[i] = rows->map[i].translucent;
        }
    }
    in.take(f.data);
    out = std::move(rows);
    return PIC_ROWS_OPEN;
}

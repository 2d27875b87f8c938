// PNG reader, through libspng.
//
// File: the 8-byte signature 89 50 4E 47 0D 0A 1A 0A, then chunks (IHDR,
// PLTE, IDAT ..., IEND), each a 32-bit length, a 4-byte type, the data and a
// CRC. A failed CRC in a critical chunk fails the file; ancillary chunks with
// bad CRCs are dropped. Gamma, colour profiles and the other ancillary chunks
// are ignored: colours are taken as stored. An ancillary chunk never refuses
// a picture: when libspng refuses a file, it is read again without them (a
// whole, well-placed tRNS kept), so a damaged, empty or oversized text or
// XMP chunk is skipped; critical chunks keep every check.
//
// What the record gets:
//   indexed, 1 to 8 bits  8-bit chunky; Palette from PLTE, PaletteEntries and
//                         Colors its entry count (pixels beyond it load, and
//                         the conversions and pic_remap then refuse them)
//   grey, 1 to 8 bits     8-bit chunky with a grey ramp of 2^depth entries,
//                         entry i = i * 255 / (2^depth - 1)
//   anything else         24-bit (grey and colour of 16 bits, with or
//                         without alpha, and 8-bit colour or grey with
//                         alpha): red, green, blue, each 16-bit sample's
//                         high byte
// Transparency (alpha, tRNS): colours are used as stored, TranslucentPixels
// counts the pixels that are not fully opaque, and with PIC_KEEP_ALPHA each
// pixel's opacity goes to Alpha (an alpha sample's high byte; tRNS: the
// entry's alpha, entries past its list opaque, or 0 for the grey or colour
// it names).
//
// Memory: deflate expands data at most 1032 times, so a file whose packed
// rows (filter bytes, samples at the file's depth, every interlace pass) pass
// 1032 times its size cannot hold its picture, and fails before anything is
// allocated for it. Otherwise the picture's own block is allowed (at most 8
// times the packed rows, for 1-bit pixels unpacked to bytes), and no other
// block (libspng's included) exceeds 1032 times the file plus one row.
#include "pic.h"
#include "picreason.h"
#include "picrecord.h"
#include "formats/formats.h"
#include "picstream.h"
#include "picthreads.h"
#include "formats/pngdirect.h"
#include "formats/pngstream.h"
#include "colour/picmap.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <cstring>

#include <spng.h>

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t kMaxDimension = 32767;

// The largest single block the current decode may allocate. libspng's
// allocation hooks take no context, so the bound is the thread's.
thread_local size_t t_block_cap;
// Set when the bound refused a block, so that the failure says why.
thread_local bool t_cap_hit;

bool within_cap(size_t n)
{
    t_cap_hit |= n > t_block_cap;
    return n <= t_block_cap;
}
void *capped_malloc(size_t n) { return within_cap(n) ? std::malloc(n) : nullptr; }
void *capped_realloc(void *p, size_t n) { return within_cap(n) ? std::realloc(p, n) : nullptr; }
void *capped_calloc(size_t count, size_t n)
{
    if (count != 0 && n > t_block_cap / count) {
        t_cap_hit = true;
        return nullptr;
    }
    return std::calloc(count, n);
}
void capped_free(void *p) { std::free(p); }

struct spng_closer {
    void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};

// Unpack rows of 1, 2 or 4-bit samples (each row starting on a byte) to one
// byte per pixel, in place from the end so that nothing unread is overwritten.
void unpack_rows(uint8_t *buf, size_t width, size_t height, int depth)
{
    const size_t packed_row = (width * (size_t)depth + 7) / 8;
    const unsigned mask = (1u << depth) - 1;
    for (size_t y = height; y-- > 0;) {
        const uint8_t *src = buf + y * packed_row;
        uint8_t *dst = buf + y * width;
        for (size_t x = width; x-- > 0;) {
            const size_t bit = x * (size_t)depth;
            dst[x] = (uint8_t)((src[bit / 8] >> (8 - depth - bit % 8)) & mask);
        }
    }
}

// The bound on one block: 1032 times the file plus one row of `width` pixels
// at 8 bytes each (16-bit RGBA, the widest row libspng works on).
size_t block_cap(size_t file_size, uint64_t width)
{
    const uint64_t cap = 1032 * (uint64_t)file_size + 8 * width;
    return cap > SIZE_MAX ? SIZE_MAX : (size_t)cap;
}

// The bytes the image's compressed data must inflate to: every row of every
// pass (seven for Adam7 interlacing, one otherwise), each a filter byte and
// its samples packed at the file's depth. Deflate expands at most 1032 times,
// so a file claiming more than 1032 times its size cannot hold its picture.
uint64_t packed_size(const spng_ihdr &ihdr)
{
    const unsigned channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                              : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                              : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                                   : 1;
    const uint64_t bits = (uint64_t)channels * ihdr.bit_depth;
    struct pass {
        uint32_t x0, y0, dx, dy;
    };
    static constexpr pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static constexpr pass kWhole[1] = {{0, 0, 1, 1}};
    uint64_t total = 0;
    for (const pass &p : ihdr.interlace_method ? std::span<const pass>(kAdam7) : std::span<const pass>(kWhole)) {
        const uint64_t w = ihdr.width > p.x0 ? (ihdr.width - p.x0 + p.dx - 1) / p.dx : 0;
        const uint64_t h = ihdr.height > p.y0 ? (ihdr.height - p.y0 + p.dy - 1) / p.dy : 0;
        if (w != 0)
            total += h * (1 + (w * bits + 7) / 8);
    }
    return total;
}

// True when the chunks from the signature on reach a whole IEND chunk inside
// the file: libspng stops reading once it has the image, so a file cut short
// after its last IDAT would otherwise pass. Records where the data ends.
bool reaches_iend(const uint8_t *data, size_t size)
{
    pic_fourcc last = {"signature"}; // the last whole chunk
    size_t pos = sizeof kSignature;
    for (; size - pos >= 12;) {
        const uint32_t len = pic_be32(data + pos);
        const pic_fourcc type = pic_fourcc_text(data + pos + 4);
        if (std::memcmp(data + pos + 4, "IEND", 4) == 0)
            return len == 0 || pic_fail(PIC_ERR_CORRUPT, "PNG IEND chunk of %u bytes", len);
        if (len > size - pos - 12)
            return pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside %s", type.s);
        pos += 12 + (size_t)len;
        last = type;
    }
    if (size == pos)
        return pic_fail(PIC_ERR_TRUNCATED, "PNG data ends after %s, before IEND", last.s);
    return pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside a chunk header after %s", last.s);
}

// The CRC of PNG chunks (of the type and data), by the usual table.
uint32_t chunk_crc(const uint8_t *p, size_t n)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// The file without the ancillary chunks the reader has no use for, into
// out: every one but a first, whole tRNS of the length its colour type
// allows, in its place (after PLTE, before IDAT). Text, XMP, profiles and
// the rest never refuse a picture this way, and their limits stay as they
// are. False when there is nothing to drop. Chunks are walked as
// reaches_iend walks them; what follows the last whole chunk is kept.
bool drop_extras(const uint8_t *data, size_t size, pic_bytes &out)
{
    if (size < 8 + 25 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return false;
    const int colour_type = data[25];
    out.data = static_cast<uint8_t *>(std::malloc(size));
    if (!out.data)
        return false;
    std::memcpy(out.data, data, 8);
    size_t pos = 8, kept = 8, palette = 0;
    bool dropped = false, have_trns = false, seen_idat = false;
    while (size - pos >= 12) {
        const uint32_t len = pic_be32(data + pos);
        if (len > size - pos - 12)
            break;
        const uint8_t *type = data + pos + 4;
        const size_t whole = 12 + (size_t)len;
        bool keep = !(type[0] & 0x20); // critical
        if (std::memcmp(type, "PLTE", 4) == 0)
            palette = len / 3;
        else if (std::memcmp(type, "IDAT", 4) == 0)
            seen_idat = true;
        else if (std::memcmp(type, "tRNS", 4) == 0) {
            const bool fits = colour_type == 0 ? len == 2 : colour_type == 2 ? len == 6
                                                         : colour_type == 3 && len >= 1 && len <= palette;
            keep = fits && !have_trns && !seen_idat && chunk_crc(type, 4 + (size_t)len) == pic_be32(type + 4 + len);
            have_trns |= keep;
        }
        if (keep) {
            std::memcpy(out.data + kept, data + pos, whole);
            kept += whole;
        }
        dropped |= !keep;
        pos += whole;
        if (std::memcmp(type, "IEND", 4) == 0)
            break;
    }
    std::memcpy(out.data + kept, data + pos, size - pos);
    out.size = kept + size - pos;
    return dropped;
}

// Why libspng failed, from its error code.
bool spng_failed(int err, const uint8_t *data, size_t size)
{
    if (err == SPNG_EMEM)
        return t_cap_hit ? pic_fail(PIC_ERR_TOO_LARGE, "PNG whose pixels need more memory than its %zu bytes can "
                                                       "fill",
                                    size)
                         : pic_fail(PIC_ERR_MEMORY, "out of memory");
    // The header's sizes, when IHDR comes first as it must.
    if ((err == SPNG_EUSER_WIDTH || err == SPNG_EUSER_HEIGHT) && size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0)
        return pic_fail(PIC_ERR_TOO_LARGE, "PNG of %ux%u pixels; at most 32767 a side are read", pic_be32(data + 16),
                        pic_be32(data + 20));
    if (err == SPNG_EIDAT_TOO_SHORT)
        return pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside IDAT");
    return pic_fail(PIC_ERR_CORRUPT, "PNG data is damaged (%s)", spng_strerror(err));
}

using spng_ptr = std::unique_ptr<spng_ctx, spng_closer>;

// Setup: a context on the file in memory, with the limits that keep every
// block within the bound, and the header checked against the record's caps.
// Null when the file cannot be a picture this reader takes.
spng_ptr open_png(const uint8_t *data, size_t size, spng_ihdr *ihdr)
{
    if (!reaches_iend(data, size))
        return nullptr;
    t_block_cap = block_cap(size, kMaxDimension); // until the header gives the width
    t_cap_hit = false;
    spng_alloc alloc = {capped_malloc, capped_realloc, capped_calloc, capped_free};
    // The zlib stream's Adler-32 is not computed: every chunk's CRC is
    // checked (libspng's default, an error for a critical chunk), and the
    // IDAT chunks' CRCs cover the very bytes the checksum would vouch for.
    spng_ptr ctx(spng_ctx_new2(&alloc, SPNG_CTX_IGNORE_ADLER32));
    if (!ctx) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    spng_ctx *c = ctx.get();
    // No chunk can be larger than the file, nor what libspng keeps of the
    // ancillary ones (it wants the second limit no smaller than the first).
    const size_t chunk_limit = std::min<size_t>(size, INT32_MAX);
    int err;
    if ((err = spng_set_png_buffer(c, data, size)) != 0 ||
        (err = spng_set_image_limits(c, kMaxDimension, kMaxDimension)) != 0 ||
        (err = spng_set_chunk_limits(c, chunk_limit, std::max<size_t>(chunk_limit, (size_t)1 << 20))) != 0 ||
        (err = spng_get_ihdr(c, ihdr)) != 0) {
        spng_failed(err, data, size);
        return nullptr;
    }
    if (ihdr->width == 0 || ihdr->height == 0 || ihdr->width > kMaxDimension || ihdr->height > kMaxDimension) {
        pic_fail(PIC_ERR_TOO_LARGE, "PNG of %ux%u pixels; at most 32767 a side are read", ihdr->width, ihdr->height);
        return nullptr;
    }
    return ctx;
}

// Indexed and grey of up to 8 bits: one byte per pixel in `out` (n bytes),
// and the palette, from PLTE or a grey ramp. False on failure.
bool decode_chunky(pic_decoded &d, pic_bytes &palette, spng_ctx *c, const spng_ihdr &ihdr, uint8_t *out, size_t n, int32_t *translucent,
                   const uint8_t *data, size_t size, bool decoded, uint8_t *alpha)
{
    const int depth = ihdr.bit_depth;
    // Packed samples as stored, unpacked here: libspng leaves indices alone.
    size_t len;
    int err;
    if (!decoded &&
        ((err = spng_decoded_image_size(c, SPNG_FMT_PNG, &len)) != 0 || (err = len > n ? SPNG_EOVERFLOW : 0) != 0 ||
         (err = spng_decode_image(c, out, len, SPNG_FMT_PNG, 0)) != 0))
        return spng_failed(err, data, size);
    if (depth < 8)
        unpack_rows(out, ihdr.width, ihdr.height, depth);
    spng_trns trns;
    const bool have_trns = spng_get_trns(c, &trns) == 0;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte;
        if (spng_get_plte(c, &plte) != 0 || plte.n_entries == 0)
            return pic_fail(PIC_ERR_CORRUPT, "indexed PNG without a PLTE chunk");
        palette.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)plte.n_entries));
        if (!palette.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory");
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            palette.data[3 * i] = plte.entries[i].red;
            palette.data[3 * i + 1] = plte.entries[i].green;
            palette.data[3 * i + 2] = plte.entries[i].blue;
        }
        d.entries = (int32_t)plte.n_entries;
        if (have_trns) {
            // Entries past tRNS's list are opaque.
            uint8_t opacity[256];
            std::memset(opacity, 255, sizeof opacity);
            for (uint32_t i = 0; i < trns.n_type3_entries && i < 256; ++i)
                opacity[i] = trns.type3_alpha[i];
            for (size_t i = 0; i < n; ++i)
                *translucent += opacity[out[i]] != 255;
            if (alpha)
                for (size_t i = 0; i < n; ++i)
                    alpha[i] = opacity[out[i]];
        }
    } else {
        const int levels = 1 << depth;
        palette.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)levels));
        if (!palette.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory");
        for (int i = 0; i < levels; ++i)
            std::memset(palette.data + 3 * i, i * 255 / (levels - 1), 3);
        d.entries = levels;
        if (have_trns)
            for (size_t i = 0; i < n; ++i)
                *translucent += out[i] == trns.gray;
        if (have_trns && alpha)
            for (size_t i = 0; i < n; ++i)
                alpha[i] = out[i] == trns.gray ? 0 : 255;
    }
    d.type = PICT_8BIT_CHUNKY;
    d.depth = 8;
    d.colors = (int16_t)(1 << depth); // without the palette: the values a pixel may take
    return true;
}

// True colour: red, green, blue per pixel for the n pixels. `out` holds
// 3 * n bytes for opaque RGB, which decodes straight to 8-bit RGB, and
// 4 * n for the rest, which goes through RGBA and is packed down to RGB
// here. False on failure.
bool decode_truecolour(pic_decoded &d, spng_ctx *c, uint8_t *out, size_t out_bytes, size_t n, bool opaque_rgb,
                       int32_t *translucent, const uint8_t *data, size_t size, bool decoded, uint8_t *alpha)
{
    size_t len;
    int err;
    if (decoded) {
        if (!opaque_rgb)
            for (size_t i = 0; i < n; ++i) {
                *translucent += out[4 * i + 3] != 255;
                if (alpha)
                    alpha[i] = out[4 * i + 3];
                out[3 * i] = out[4 * i];
                out[3 * i + 1] = out[4 * i + 1];
                out[3 * i + 2] = out[4 * i + 2];
            }
    } else if (opaque_rgb) {
        // 16-bit samples keep their high byte.
        if ((err = spng_decoded_image_size(c, SPNG_FMT_RGB8, &len)) != 0 ||
            (err = len != out_bytes ? SPNG_EOVERFLOW : 0) != 0 ||
            (err = spng_decode_image(c, out, len, SPNG_FMT_RGB8, 0)) != 0)
            return spng_failed(err, data, size);
    } else {
        // Everything else through libspng's 8-bit RGBA (tRNS becomes alpha),
        // then alpha counted and dropped.
        if ((err = spng_decoded_image_size(c, SPNG_FMT_RGBA8, &len)) != 0 ||
            (err = len != out_bytes ? SPNG_EOVERFLOW : 0) != 0 ||
            (err = spng_decode_image(c, out, len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) != 0)
            return spng_failed(err, data, size);
        for (size_t i = 0; i < n; ++i) {
            *translucent += out[4 * i + 3] != 255;
            if (alpha)
                alpha[i] = out[4 * i + 3];
            out[3 * i] = out[4 * i];
            out[3 * i + 1] = out[4 * i + 1];
            out[3 * i + 2] = out[4 * i + 2];
        }
    }
    // The block shrunk to the picture (a directly decoded one holds the
    // inflated rows too).
    if (uint8_t *shrunk = opaque_rgb && !decoded ? out : static_cast<uint8_t *>(std::realloc(out, 3 * n)))
        d.bitmap = shrunk;
    d.type = PICT_24BIT;
    d.depth = 24;
    return true;
}

// The image through the reader's own path (pngdirect.h), in a block of at
// least min_bytes, when it takes the file and libspng accepts the file's
// chunks around a one-pixel image of the same kind; else null, nothing kept,
// and libspng decodes the file itself.
uint8_t *decode_direct(const uint8_t *data, size_t size, const spng_ihdr &ihdr, pic_png_layout layout,
                       size_t min_bytes, bool *refused)
{
    *refused = false;
    if (ihdr.interlace_method != 0)
        return nullptr;
    const size_t cap = t_block_cap;
    // The tRNS colour from a context of its own, so that the reader's
    // context meets the file exactly as it would without this path.
    spng_trns trns_chunk;
    const spng_trns *trns = nullptr;
    if (layout == PIC_PNG_RGBA8) {
        spng_ihdr again;
        const spng_ptr probe = open_png(data, size, &again);
        if (!probe) {
            t_block_cap = cap;
            pic_reason_clear();
            return nullptr;
        }
        if (spng_get_trns(probe.get(), &trns_chunk) == 0)
            trns = &trns_chunk;
    }
    pic_png_direct d = {};
    d.data = data;
    d.size = size;
    d.width = ihdr.width;
    d.height = ihdr.height;
    d.depth = ihdr.bit_depth;
    d.colour_type = ihdr.color_type;
    d.layout = layout;
    d.min_block = min_bytes;
    d.have_trns = trns && (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR);
    if (d.have_trns) {
        d.trns[0] = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ? trns->gray : trns->red;
        d.trns[1] = trns->green;
        d.trns[2] = trns->blue;
    }
    t_block_cap = cap;
    if (!pic_png_decode_direct(d)) {
        *refused = d.refused;
        return nullptr;
    }
    // libspng's verdict on the chunks, under the bound of the small file.
    spng_ihdr shadow_ihdr;
    bool accepted = false;
    if (const spng_ptr shadow = open_png(d.shadow.data(), d.shadow.size(), &shadow_ihdr)) {
        uint8_t pixel[8];
        size_t len;
        accepted = spng_decoded_image_size(shadow.get(), SPNG_FMT_PNG, &len) == 0 && len <= sizeof pixel &&
                   spng_decode_image(shadow.get(), pixel, len, SPNG_FMT_PNG, 0) == 0 &&
                   spng_decode_chunks(shadow.get()) == 0;
    }
    t_block_cap = cap;
    t_cap_hit = false;
    // A refusal is libspng's to explain, on the file itself.
    pic_reason_clear();
    if (!accepted) {
        std::free(d.pixels);
        return nullptr;
    }
    return d.pixels;
}

int read_png(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    spng_ihdr ihdr;
    const spng_ptr ctx = open_png(data, size, &ihdr);
    if (!ctx)
        return -1;
    spng_ctx *c = ctx.get();
    const size_t w = ihdr.width, h = ihdr.height, n = w * h;
    const bool chunky = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ||
                        (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8);
    spng_trns trns;
    const bool opaque_rgb = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && spng_get_trns(c, &trns) != 0;

    // The file must be able to hold the packed rows it claims; then the
    // picture they unpack to (up to 8 pixels a byte at 1 bit) may be
    // allocated, and every other block, ours and libspng's, stays within
    // 1032 times the file plus a row.
    if (packed_size(ihdr) > 1032 * (uint64_t)size) {
        pic_fail(PIC_ERR_TOO_LARGE, "PNG of %zux%zu pixels, more than its %zu bytes can hold", w, h, size);
        return -1;
    }
    const size_t out_bytes = chunky ? n : opaque_rgb ? 3 * n : 4 * n;
    t_block_cap = std::max(block_cap(size, w), out_bytes);
    // The image decoded here when this reader's own path takes it, else by
    // libspng into a zeroed block (it merges interlaced passes of packed
    // samples bit by bit).
    const pic_png_layout layout = chunky ? PIC_PNG_PACKED : opaque_rgb ? PIC_PNG_RGB8 : PIC_PNG_RGBA8;
    bool refused;
    uint8_t *out = decode_direct(data, size, ihdr, layout, out_bytes, &refused);
    if (refused)
        return -1;
    const bool decoded = out != nullptr;
    if (!out && (out = static_cast<uint8_t *>(pic_alloc_large(out_bytes))) != nullptr)
        std::memset(out, 0, out_bytes);
    if (!out) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return -1;
    }
    pic_decoded d{PICT_8BIT_CHUNKY, 8, (int)w, (int)h, out};
    pic_bytes bitmap, palette, alpha;
    bitmap.data = out;
    // The opacity, when asked for and the file can mark any: an alpha
    // channel, or tRNS.
    if ((flags & PIC_KEEP_ALPHA) && !opaque_rgb && (!chunky || spng_get_trns(c, &trns) == 0)) {
        alpha.data = static_cast<uint8_t *>(std::malloc(n));
        if (!alpha.data) {
            pic_fail(PIC_ERR_MEMORY, "out of memory");
            return -1;
        }
    }
    int32_t translucent = 0;
    const bool ok = chunky ? decode_chunky(d, palette, c, ihdr, out, n, &translucent, data, size, decoded, alpha.data)
                           : decode_truecolour(d, c, out, out_bytes, n, opaque_rgb, &translucent, data, size, decoded,
                                               alpha.data);
    bitmap.data = d.bitmap; // shrunk, perhaps
    if (!ok)
        return -1;
    // The chunks after the image, up to IEND: a file cut short there fails
    // too (judged on the file's chunks around a one-pixel image when the
    // image was decoded here).
    if (const int err = decoded ? 0 : spng_decode_chunks(c); err != 0) {
        spng_failed(err, data, size);
        return -1;
    }
    d.palette = reinterpret_cast<pic_rgb_t *>(palette.data);
    d.translucent = translucent;
    d.alpha = alpha.data;
    pic_take(pic, d, flags);
    bitmap.data = nullptr;
    palette.data = nullptr;
    alpha.data = nullptr;
    return 0;
}

// Row y of h as RGB: 0, or libspng's error. The last row's end of image is
// no error.
int decode_row(spng_ctx *c, uint8_t *row, size_t w, size_t y, size_t h)
{
    const int err = spng_decode_row(c, row, 3 * w);
    return err == SPNG_EOI && y == h - 1 ? 0 : err;
}

// Decoding on this thread, mapping on the others the caller allows: bands
// of rows pass through a ring of buffers, each mapped by whichever mapping
// thread is free while the next ones are decoded, so that the mapping costs
// the decode next to nothing. Each band's indices go to its own rows of
// `out`, so the bytes are the same whoever maps what; a map's rows, which
// carry their state from row to row, get one mapping thread, which takes
// the bands in order. False, nothing done, when no second thread is free;
// else *err is the decode's result.
bool decode_beside_mapping(spng_ctx *c, const pic_row_map &map, size_t w, size_t h, uint8_t *out, int *err)
{
    // Bands of about 32 Ki pixels, two in the ring for each thread: a
    // thread's bands stay within its second-level cache.
    const size_t band_rows = std::max<size_t>(1, ((size_t)1 << 15) / w);
    const size_t bands = (h + band_rows - 1) / band_rows;
    const int threads = pic_threads();
    if (threads < 2 || bands < 8)
        return false;
    const size_t ring = 2 * (size_t)threads, band_bytes = 3 * w * band_rows;
    const std::unique_ptr<uint8_t[]> buffers(new (std::nothrow) uint8_t[ring * band_bytes]);
    const std::unique_ptr<bool[]> in_use(new (std::nothrow) bool[ring]());
    if (!buffers || !in_use)
        return false;
    std::mutex m;
    std::condition_variable changed;
    size_t decoded = 0, taken = 0; // bands decoded, and taken by a mapping thread
    bool ended = false;            // no more bands will come
    const int ran = pic_run_team(map.rows ? 2 : threads, [&](size_t task) {
        if (task == 0) { // decode
            int status = 0;
            for (size_t k = 0; status == 0 && k < bands; ++k) {
                const size_t slot = k % ring;
                {
                    std::unique_lock<std::mutex> lock(m);
                    changed.wait(lock, [&] { return !in_use[slot]; });
                    in_use[slot] = true;
                }
                uint8_t *band = buffers.get() + slot * band_bytes;
                for (size_t y = k * band_rows; status == 0 && y < std::min(h, (k + 1) * band_rows); ++y)
                    status = decode_row(c, band + (y - k * band_rows) * 3 * w, w, y, h);
                std::lock_guard<std::mutex> lock(m);
                decoded += status == 0;
                ended = status != 0 || decoded == bands;
                changed.notify_all();
            }
            *err = status;
            return;
        }
        for (;;) { // map the next band decoded, until the last
            size_t k;
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return taken < decoded || ended; });
                if (taken == decoded)
                    return;
                k = taken++;
            }
            const size_t y0 = k * band_rows, rows = std::min(h, y0 + band_rows) - y0;
            pic_row_map_put(map, buffers.get() + k % ring * band_bytes, rows, w, out + y0 * w);
            std::lock_guard<std::mutex> lock(m);
            in_use[k % ring] = false;
            changed.notify_all();
        }
    });
    return ran != 0;
}

// Opaque true colour without interlacing, straight to indices (16-bit
// samples keep their high byte): decoded whole by the reader's own path and
// mapped, or else decoded by libspng a row at a time, the rows mapped as
// they come (in bands beside the decoding, on other threads, when allowed),
// so that only a few rows of colours are held. 1, untouched, for any other kind of PNG.
int read_png_nearest(PICTURE *pic, const uint8_t *data, size_t size, const pic_row_map &map)
{
    spng_ihdr ihdr;
    const spng_ptr ctx = open_png(data, size, &ihdr);
    if (!ctx)
        return -1;
    spng_ctx *c = ctx.get();
    spng_trns trns;
    if (ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR || ihdr.interlace_method != 0 || spng_get_trns(c, &trns) == 0)
        return 1;
    const size_t w = ihdr.width, h = ihdr.height, n = w * h;
    if (map.width != 0 && map.width != w)
        return 1;
    if (packed_size(ihdr) > 1032 * (uint64_t)size) {
        pic_fail(PIC_ERR_TOO_LARGE, "PNG of %zux%zu pixels, more than its %zu bytes can hold", w, h, size);
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(pic_alloc_large(n));
    if (!out) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return -1;
    }
    std::free(pic->Bitmap);
    pic->Bitmap = out;
    pic->Width = (int16_t)w;
    pic->Height = (int16_t)h;
    pic->Type = PICT_8BIT_CHUNKY;
    pic->Depth = 8;
    pic->TranslucentPixels = 0;
    // Decoded whole by the reader's own path where it takes the file, then
    // mapped (on every thread allowed): that decode takes a fraction of
    // libspng's row by row, which more than pays for holding the colours.
    t_block_cap = std::max(block_cap(size, w), 3 * n);
    bool refused;
    if (uint8_t *rgb = decode_direct(data, size, ihdr, PIC_PNG_RGB8, 3 * n, &refused)) {
        pic_row_map_put(map, rgb, h, w, out);
        std::free(rgb);
        return 0;
    }
    if (refused)
        return -1;
    t_block_cap = std::max(block_cap(size, w), n);
    const std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[3 * w]);
    if (!row) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return -1;
    }
    int err = spng_decode_image(c, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE);
    if (err == 0 && !decode_beside_mapping(c, map, w, h, out, &err))
        for (size_t y = 0; err == 0 && y < h; ++y)
            if ((err = decode_row(c, row.get(), w, y, h)) == 0)
                pic_row_map_put(map, row.get(), 1, w, out + y * w);
    // The chunks after the image, up to IEND: a file cut short there fails too.
    if (err != 0 || (err = spng_decode_chunks(c)) != 0) {
        spng_failed(err, data, size);
        return -1;
    }
    return 0;
}

} // namespace

void pic_row_map_put(const pic_row_map &map, const uint8_t *rgb, size_t rows, size_t w, uint8_t *out)
{
    if (map.rows)
        (void)pic_map_rows_put(map.rows, rgb, nullptr, (int)rows, out);
    else if (map.map)
        pic_map_nearest(map.map, rgb, nullptr, rows * w, out);
    else
        pic_rgb_table_find(map.table, rgb, rows * w, out);
}

int pic_png_read_nearest_memory(PICTURE *pic, const uint8_t *data, size_t size, const pic_row_map &map)
{
    int status = read_png_nearest(pic, data, size, map);
    pic_bytes plain;
    if (status == -1 && pic_last_error() == PIC_ERR_CORRUPT && drop_extras(data, size, plain)) {
        pic_reason_clear();
        status = read_png_nearest(pic, plain.data, plain.size, map);
    }
    t_block_cap = 0;
    return status;
}

namespace {

// libspng's reading of a one-pixel file: the chunks, the pixel and what
// follows it to IEND; the colour map and tRNS into form.
bool judge_one_pixel(const uint8_t *file, size_t size, pic_png_form &form)
{
    spng_ihdr ihdr;
    const spng_ptr ctx = open_png(file, size, &ihdr);
    if (!ctx)
        return false;
    spng_ctx *c = ctx.get();
    uint8_t pixel[8];
    size_t len;
    int err;
    if ((err = spng_decoded_image_size(c, SPNG_FMT_PNG, &len)) != 0 || (err = len > sizeof pixel ? SPNG_EOVERFLOW : 0) != 0 ||
        (err = spng_decode_image(c, pixel, len, SPNG_FMT_PNG, 0)) != 0 || (err = spng_decode_chunks(c)) != 0)
        return spng_failed(err, file, size);
    spng_plte plte;
    form.palette_entries = 0;
    if (spng_get_plte(c, &plte) == 0) {
        form.palette_entries = (int)std::min<uint32_t>(plte.n_entries, 256);
        for (int i = 0; i < form.palette_entries; ++i) {
            form.palette[i][0] = plte.entries[i].red;
            form.palette[i][1] = plte.entries[i].green;
            form.palette[i][2] = plte.entries[i].blue;
        }
    }
    spng_trns trns;
    form.have_trns = spng_get_trns(c, &trns) == 0;
    std::memset(form.trns_alpha, 255, sizeof form.trns_alpha);
    if (form.have_trns) {
        for (uint32_t i = 0; i < trns.n_type3_entries && i < 256; ++i)
            form.trns_alpha[i] = trns.type3_alpha[i];
        form.trns[0] = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ? trns.gray : trns.red;
        form.trns[1] = trns.green;
        form.trns[2] = trns.blue;
    }
    return true;
}

} // namespace

namespace {

bool libspng_takes(const uint8_t *file, size_t size)
{
    spng_ihdr ihdr;
    const spng_ptr ctx = open_png(file, size, &ihdr);
    if (!ctx)
        return false;
    spng_ctx *c = ctx.get();
    size_t len;
    int err;
    if ((err = spng_decoded_image_size(c, SPNG_FMT_PNG, &len)) != 0)
        return spng_failed(err, file, size);
    t_block_cap = std::max(block_cap(size, ihdr.width), len);
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[len]);
    if (!image)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    if ((err = spng_decode_image(c, image.get(), len, SPNG_FMT_PNG, 0)) != 0 || (err = spng_decode_chunks(c)) != 0)
        return spng_failed(err, file, size);
    return true;
}

} // namespace

bool pic_png_libspng_takes(const uint8_t *file, size_t size)
{
    bool ok = reaches_iend(file, size) && libspng_takes(file, size);
    pic_bytes plain;
    if (!ok && pic_last_error() == PIC_ERR_CORRUPT && drop_extras(file, size, plain)) {
        pic_reason_clear();
        ok = libspng_takes(plain.data, plain.size);
    }
    t_block_cap = 0;
    t_cap_hit = false;
    return ok;
}

bool pic_png_judge_chunks(const uint8_t *file, size_t size, pic_png_form &form)
{
    const size_t cap = t_block_cap;
    bool ok = judge_one_pixel(file, size, form);
    pic_bytes plain;
    if (!ok && pic_last_error() == PIC_ERR_CORRUPT && drop_extras(file, size, plain)) {
        pic_reason_clear();
        ok = judge_one_pixel(plain.data, plain.size, form);
    }
    t_block_cap = cap;
    t_cap_hit = false;
    return ok;
}

bool pic_png_signature(const uint8_t *b, size_t n)
{
    return n >= sizeof kSignature && std::memcmp(b, kSignature, sizeof kSignature) == 0;
}


int pic_png_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool)
{
    if (!pic_png_signature(data, size)) {
        pic_fail_unreadable(data, size);
        return -1;
    }
    int status = read_png(pic, data, size, flags);
    // What libspng refuses may be an ancillary chunk, which never refuses a
    // picture: the file again without them.
    pic_bytes plain;
    if (status == -1 && pic_last_error() == PIC_ERR_CORRUPT && drop_extras(data, size, plain)) {
        pic_reason_clear();
        status = read_png(pic, plain.data, plain.size, flags);
    }
    t_block_cap = 0;
    return status;
}

int pic_png_read(PICTURE *pic, std::FILE *stream)
{
    pic_reason_clear();
    // The rest of the stream, whole: its size sets the memory bound.
    pic_bytes file;
    if (!pic_read_rest(stream, file))
        return -1;
    return pic_png_read_memory(pic, file.data, file.size, 0, true);
}

int pic_png_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    // IHDR comes first: its width and height, 32 bits each.
    if (!pic_png_signature(data, size) || size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return -1;
    const uint32_t w = pic_be32(data + 16), h = pic_be32(data + 20);
    *width = (int32_t)std::min<uint32_t>(w, INT32_MAX);
    *height = (int32_t)std::min<uint32_t>(h, INT32_MAX);
    return 0;
}

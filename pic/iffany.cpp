// IFF pictures of every common form, for pic_open_any: ILBM of 1 to 8 planes,
// extra half-brite and hold-and-modify, 24 and 32 planes, with or without a
// mask plane; PBM.
//
// File: as piciff.cpp describes it ("FORM", length, "ILBM" or "PBM ",
// chunks), and the chunks read here:
//   BMHD  w, h, nPlanes, masking (1: one more plane row after each row's
//         planes, the mask, skipped here; 2 and 3 name a transparent colour
//         or lasso and change nothing in the rows), compression (0 or 1)
//   CMAP  red, green, blue bytes
//   CAMG  32-bit display mode: 0x80 extra half-brite (6 planes: indices 32
//         to 63 show entries 0 to 31 at half brightness, each channel >> 1),
//         0x800 hold-and-modify (the top two bits of each index: 0 take entry
//         of the low bits, 1 change blue, 2 red, 3 green: the low bits
//         become the channel's top bits, the other channels and the
//         channel's own low bits held from the pixel to the left; each row
//         starts from entry 0)
//   BODY  rows as piciff.cpp reads them; a ByteRun1 stream ends where the
//         bitmap is full, whatever bytes remain in the chunk
// Chunks may come in any order: the body is decoded once every chunk is
// read, with the last BMHD, CMAP and CAMG.
//
// What the record gets: 1 to 8 planes (half-brite included, its map widened
// to 64 entries) as PICT_8BIT_CHUNKY with the colour map as stored; hold-
// and-modify, 24 planes (red, green, blue, 8 planes each, lowest bit first)
// and 32 (the same and alpha) as PICT_24BIT. TranslucentPixels counts the
// pixels of 32-plane pictures whose alpha is not 255.
//
// Bounds: the planar rows are sized from what the body can hold before they
// are allocated (ByteRun1 expands two bytes to at most 128), and chunky
// pixels are at most 8 per planar byte, so no block exceeds 512 times the
// file plus a row.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kExtraHalfBrite = 0x80;
constexpr uint32_t kHoldAndModify = 0x800;

struct iff_chunks {
    bool ilbm = false;
    const uint8_t *bmhd = nullptr;
    const uint8_t *cmap = nullptr;
    size_t cmap_size = 0;
    const uint8_t *body = nullptr;
    size_t body_size = 0;
    uint32_t camg = 0;
};

// The chunks of the form, each within the form and the file. A form length
// that overstates the file by its last pad byte, or leaves a few bytes after
// the last chunk, is taken as it is found in the wild.
bool walk(const uint8_t *d, size_t size, iff_chunks &c)
{
    if (!pic_iff_signature(d, size)) {
        pic_fail_unreadable(d, size);
        return false;
    }
    c.ilbm = std::memcmp(d + 8, "ILBM", 4) == 0;
    const char *form_name = c.ilbm ? "ILBM" : "PBM";
    const uint32_t form = pic_be32(d + 4);
    if (form < 4)
        return pic_fail(PIC_ERR_CORRUPT, "IFF form length of %u", form);
    const size_t end = (size_t)std::min<uint64_t>((uint64_t)form + 8, size);
    for (size_t pos = 12; end - pos >= 8;) {
        const uint8_t *id = d + pos;
        const uint32_t n = pic_be32(d + pos + 4);
        pos += 8;
        if (n > end - pos) {
            if (end == size)
                return pic_fail(PIC_ERR_TRUNCATED, "%s data ends inside its %s chunk", form_name,
                                pic_fourcc_text(id).s);
            return pic_fail(PIC_ERR_CORRUPT, "IFF %s chunk of %u bytes, where its form holds %zu more",
                            pic_fourcc_text(id).s, n, end - pos);
        }
        const uint8_t *data = d + pos;
        if (std::memcmp(id, "BMHD", 4) == 0) {
            if (n < 20)
                return pic_fail(PIC_ERR_CORRUPT, "IFF BMHD of %u bytes; 20 are needed", n);
            c.bmhd = data;
        } else if (std::memcmp(id, "CMAP", 4) == 0) {
            c.cmap = data;
            c.cmap_size = n;
        } else if (std::memcmp(id, "CAMG", 4) == 0 && n >= 4) {
            c.camg = pic_be32(data);
        } else if (std::memcmp(id, "BODY", 4) == 0) {
            c.body = data;
            c.body_size = n;
        }
        pos += n + (n & 1 && pos + n < end);
    }
    if (!c.bmhd)
        return pic_fail(PIC_ERR_CORRUPT, "%s without a BMHD", form_name);
    if (!c.body)
        return pic_fail(PIC_ERR_CORRUPT, "%s without a BODY", form_name);
    return true;
}

// ByteRun1 into out[0 .. size - 1]: ends where the block is full, whatever
// follows; a run that would pass the end fails, and a stream that ends early
// leaves zeros.
bool unpack(const uint8_t *p, const uint8_t *end, uint8_t *o, size_t size)
{
    return pic_unpack_byterun1(p, end, o, o + size, true);
}

// Byte b spread to 8 bytes of 0 or 1, leftmost pixel (most significant bit)
// first, as the machine stores a 64-bit word: OR'ing one such word shifted by
// p per plane builds 8 chunky pixels at once.
struct spread_table {
    uint64_t word[256];
    spread_table()
    {
        for (int b = 0; b < 256; ++b) {
            uint8_t bytes[8];
            for (int i = 0; i < 8; ++i)
                bytes[i] = (uint8_t)(b >> (7 - i) & 1);
            std::memcpy(&word[b], bytes, 8);
        }
    }
};
const spread_table kSpread;

// Eight planes (or fewer) of one row to chunky bytes: plane k of the group at
// planes + k * plane_row gives bit k. `acc` holds plane_row words.
void planes_to_bytes(const uint8_t *planes, int count, size_t plane_row, uint64_t *acc, uint8_t *out, int width)
{
    std::fill(acc, acc + plane_row, 0);
    for (int k = 0; k < count; ++k) {
        const uint8_t *src = planes + (size_t)k * plane_row;
        for (size_t c = 0; c < plane_row; ++c)
            acc[c] |= kSpread.word[src[c]] << k;
    }
    std::memcpy(out, acc, (size_t)width);
}

// One row of hold-and-modify indices (`bits` of data under two control bits)
// to red, green, blue. A changed channel takes the data bits as its top bits
// and keeps its low bits, as the display hardware does.
void hold_and_modify(const uint8_t *index, int width, int planes, const pic_rgb_t *map, int entries, uint8_t *out)
{
    const int bits = planes - 2;
    const unsigned data_mask = (1u << bits) - 1, low_mask = 0xffu >> bits;
    uint8_t held[3] = {0, 0, 0};
    if (entries > 0)
        std::memcpy(held, map[0], 3);
    for (int x = 0; x < width; ++x) {
        const unsigned v = index[x] & data_mask, control = index[x] >> bits & 3;
        if (control == 0) {
            if ((int)v < entries)
                std::memcpy(held, map[v], 3);
            else
                held[0] = held[1] = held[2] = 0;
        } else {
            uint8_t &ch = held[control == 1 ? 2 : control == 2 ? 0 : 1];
            ch = (uint8_t)(v << (8 - bits) | (ch & low_mask));
        }
        std::memcpy(out + 3 * (size_t)x, held, 3);
    }
}

bool out_of_memory() { return pic_fail(PIC_ERR_MEMORY, "out of memory"); }

bool body_too_small(const char *form, size_t have, uint64_t bitmap)
{
    return pic_fail(PIC_ERR_CORRUPT, "%s BODY of %llu bytes for a bitmap of %llu", form, (unsigned long long)have,
                    (unsigned long long)bitmap);
}

bool decode_ilbm(PICTURE *pic, const iff_chunks &c, int flags)
{
    const uint8_t *h = c.bmhd;
    const int w = (int16_t)pic_be16(h), ht = (int16_t)pic_be16(h + 2);
    const int planes = h[8], masking = h[9], compression = h[10];
    const bool ham = (c.camg & kHoldAndModify) && planes >= 3 && planes <= 8;
    const bool ehb = !ham && (c.camg & kExtraHalfBrite) && planes == 6;
    if (w <= 0 || ht <= 0)
        return pic_fail(PIC_ERR_CORRUPT, "IFF picture of %dx%d pixels", w, ht);
    if (compression > 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "ILBM with compression %d; 0 and 1 (ByteRun1) are read", compression);
    if (!((planes >= 1 && planes <= 8) || planes == 24 || planes == 32))
        return pic_fail(PIC_ERR_UNSUPPORTED, "ILBM with %d planes; 1 to 8, 24 and 32 are read", planes);
    const size_t plane_row = (((size_t)w + 15) >> 4) * 2;
    const int stored = planes + (masking == 1);
    const uint64_t row = (uint64_t)stored * plane_row, size = row * (uint64_t)ht;
    if (compression == 0 ? size > c.body_size : size > 64 * (uint64_t)c.body_size + row)
        return body_too_small("ILBM", c.body_size, size);

    const uint8_t *planar = c.body;
    pic_bytes unpacked;
    if (compression == 1) {
        unpacked.data = static_cast<uint8_t *>(pic_alloc_large((size_t)size));
        if (!unpacked.data)
            return out_of_memory();
        if (!unpack(c.body, c.body + c.body_size, unpacked.data, (size_t)size))
            return false;
        planar = unpacked.data;
    }

    // The colour map as stored; half-brite adds its 32 darker entries.
    const int stored_entries = c.cmap ? (int)(c.cmap_size / 3) : 0;
    const int entries = ehb ? 64 : stored_entries;
    pic_bytes palette;
    if (c.cmap || ehb) {
        palette.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)std::max(entries, 1)));
        if (!palette.data)
            return out_of_memory();
        // Half-brite without a map of its own has 64 black entries.
        std::memset(palette.data, 0, 3 * (size_t)entries);
        if (c.cmap)
            std::memcpy(palette.data, c.cmap, 3 * (size_t)std::min(stored_entries, ehb ? 32 : stored_entries));
        if (ehb)
            for (int i = 0; i < 96; ++i)
                palette.data[96 + i] = palette.data[i] >> 1;
    }
    const pic_rgb_t *map = reinterpret_cast<const pic_rgb_t *>(palette.data);

    const bool truecolour = ham || planes > 8;
    const size_t pixels = (size_t)w * ht;
    pic_bytes bitmap, scratch;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(truecolour ? 3 * pixels : pixels));
    // Per row: the accumulator words, and up to four chunky rows (one per
    // group of eight planes, or the indices of hold-and-modify).
    scratch.data = static_cast<uint8_t *>(std::malloc(8 * plane_row + 4 * 8 * plane_row));
    if (!bitmap.data || !scratch.data)
        return out_of_memory();
    uint64_t *acc = reinterpret_cast<uint64_t *>(scratch.data);
    uint8_t *rows = scratch.data + 8 * plane_row;
    int32_t translucent = 0;
    for (int y = 0; y < ht; ++y) {
        const uint8_t *src = planar + (size_t)y * row;
        if (!truecolour) {
            planes_to_bytes(src, planes, plane_row, acc, bitmap.data + (size_t)y * w, w);
            continue;
        }
        uint8_t *out = bitmap.data + 3 * (size_t)y * w;
        if (ham) {
            planes_to_bytes(src, planes, plane_row, acc, rows, w);
            hold_and_modify(rows, w, planes, map, entries, out);
            continue;
        }
        const int groups = planes / 8;
        for (int g = 0; g < groups; ++g)
            planes_to_bytes(src + (size_t)g * 8 * plane_row, 8, plane_row, acc, rows + (size_t)g * 8 * plane_row, w);
        for (int x = 0; x < w; ++x) {
            for (int ch = 0; ch < 3; ++ch)
                out[3 * x + ch] = rows[(size_t)ch * 8 * plane_row + x];
            if (groups == 4)
                translucent += rows[3 * 8 * plane_row + x] != 255;
        }
    }

    std::free(pic->Bitmap);
    std::free(pic->Palette);
    pic->Bitmap = bitmap.data;
    bitmap.data = nullptr;
    pic->Palette = nullptr;
    pic->PaletteEntries = 0;
    pic->Width = (int16_t)w;
    pic->Height = (int16_t)ht;
    pic->TranslucentPixels = translucent;
    if (truecolour) {
        pic->Type = PICT_24BIT;
        pic->Depth = 24;
        pic->Colors = 0;
        return true;
    }
    pic->Type = PICT_8BIT_CHUNKY;
    pic->Depth = (int8_t)planes;
    pic->Colors = (int16_t)(1 << planes);
    if (palette.data && !(flags & PIC_NO_PALETTE)) {
        pic->Palette = reinterpret_cast<pic_rgb_t *>(palette.data);
        palette.data = nullptr;
        pic->PaletteEntries = entries;
        pic->Colors = (int16_t)std::min(entries, 32767);
    }
    return true;
}

// PBM: 8-bit rows padded to an even width, which the picture keeps (as
// piciff.cpp does).
bool decode_pbm(PICTURE *pic, const iff_chunks &c, int flags)
{
    const uint8_t *h = c.bmhd;
    const int w = (int16_t)pic_be16(h), ht = (int16_t)pic_be16(h + 2);
    const int planes = h[8], compression = h[10];
    if (w <= 0 || ht <= 0)
        return pic_fail(PIC_ERR_CORRUPT, "IFF picture of %dx%d pixels", w, ht);
    if (w == 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "PBM of width 32767, which its pad byte makes 32768");
    if (planes != 8)
        return pic_fail(PIC_ERR_UNSUPPORTED, "PBM with %d planes; 8 are read", planes);
    if (compression > 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "PBM with compression %d; 0 and 1 (ByteRun1) are read", compression);
    const int width = w + (w & 1);
    const uint64_t size = (uint64_t)width * (uint64_t)ht;
    if (compression == 0 ? size > c.body_size : size > 64 * (uint64_t)c.body_size + (uint64_t)width)
        return body_too_small("PBM", c.body_size, size);
    pic_bytes bitmap, palette;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large((size_t)size));
    if (!bitmap.data)
        return out_of_memory();
    if (compression == 0)
        std::memcpy(bitmap.data, c.body, (size_t)size);
    else if (!unpack(c.body, c.body + c.body_size, bitmap.data, (size_t)size))
        return false;
    const int entries = c.cmap && !(flags & PIC_NO_PALETTE) ? (int)(c.cmap_size / 3) : 0;
    if (c.cmap && !(flags & PIC_NO_PALETTE)) {
        palette.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)std::max(entries, 1)));
        if (!palette.data)
            return out_of_memory();
        std::memcpy(palette.data, c.cmap, 3 * (size_t)entries);
    }
    std::free(pic->Bitmap);
    std::free(pic->Palette);
    pic->Bitmap = bitmap.data;
    bitmap.data = nullptr;
    pic->Palette = reinterpret_cast<pic_rgb_t *>(palette.data);
    palette.data = nullptr;
    pic->PaletteEntries = entries;
    pic->Type = PICT_8BIT_CHUNKY;
    pic->Depth = 8;
    pic->Width = (int16_t)width;
    pic->Height = (int16_t)ht;
    pic->Colors = pic->Palette ? (int16_t)std::min(entries, 32767) : 256;
    pic->TranslucentPixels = 0;
    return true;
}

} // namespace

int pic_iff_any_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    iff_chunks c;
    if (!walk(data, size, c))
        return 1;
    return (c.ilbm ? decode_ilbm(pic, c, flags) : decode_pbm(pic, c, flags)) ? 0 : 1;
}

// IFF reader: EA IFF 85 "FORM" files of form type "ILBM" or "PBM ", by two
// rules: the strict one of pic_readiff and pic_open, and the lenient one of
// pic_open_any, which takes every common form.
//
// File: "FORM", a 32-bit length that counts everything after it, the 4-byte
// form type, then chunks. A chunk is a 4-byte id, a 32-bit size S, S bytes of
// data and one pad byte when S is odd. Every number is big-endian.
//
//   BMHD  20 bytes: w, h, x, y (16 bit), nPlanes, masking, compression, pad1
//         (8 bit), transparentColor (16), xAspect, yAspect (8), pageWidth,
//         pageHeight (16). Only w, h, nPlanes, masking, compression and
//         (for masking 2) transparentColor matter.
//         masking 1: one more plane row after each row's planes, the mask
//         (a set bit: an opaque pixel); 2: pixels of the transparent colour
//         are clear; 3 names a lasso. None changes the rows' colours.
//   CMAP  red, green, blue bytes, S / 3 entries.
//   CAMG  32-bit display mode (lenient only): 0x80 extra half-brite (6
//         planes: indices 32 to 63 show entries 0 to 31 at half brightness,
//         each channel >> 1), 0x800 hold-and-modify (the top two bits of each
//         index: 0 take entry of the low bits, 1 change blue, 2 red, 3 green:
//         the low bits become the channel's top bits, the other channels and
//         the channel's own low bits held from the pixel to the left; each
//         row starts from entry 0)
//   BODY  Height rows. ILBM: nPlanes plane rows of ((w + 15) >> 4) * 2 bytes,
//         plane 0 first. PBM: w bytes, padded to even. Compression 0 stores
//         them as they are; 1 (ByteRun1) is one run stream over all rows:
//         control n < 128 copies n + 1 bytes, n > 128 repeats the next byte
//         257 - n times, 128 does nothing.
// Every other chunk is skipped.
//
// One walk over the chunks serves both rules and the size read. Strict: the
// chunks must account for the form length exactly, each is read whole within
// its declared size and within the form's as it comes, and the record takes
// the fields in chunk order (a CMAP before the BMHD leaves Colors = 1 <<
// planes); ILBM stays planar. Lenient: a form length that overstates the file
// by its last pad byte, or leaves a few bytes after the last chunk, is taken
// as it is found in the wild; chunks may come in any order, the body being
// decoded once every chunk is read, with the last BMHD, CMAP and CAMG; a
// ByteRun1 stream ends where the bitmap is full, whatever bytes remain.
//
// What the lenient record gets: 1 to 8 planes (half-brite included, its map
// widened to 64 entries) as PICT_8BIT_CHUNKY with the colour map as stored;
// hold-and-modify, 24 planes (red, green, blue, 8 planes each, lowest bit
// first) and 32 (the same and alpha) as PICT_24BIT. TranslucentPixels counts
// the pixels of 32-plane pictures whose alpha is not 255. With PIC_KEEP_ALPHA
// the opacity goes to Alpha: the 32 planes' alpha, 0 where the mask plane's
// bit is clear, 0 for the transparent colour of an indexed ILBM or a PBM
// with masking 2 (the mask and the colour then count as translucent too;
// loads that do not ask see them as before). The strict reader keeps none.
//
// Bounds: sizes are checked against what the body could hold before any
// pixel memory is allocated (ByteRun1 expands two bytes to at most 128), and
// the lenient reader's chunky pixels are at most 8 per planar byte, so no
// block exceeds 512 times the file plus a row.
#include "pic.h"
#include "picreason.h"
#include "picrecord.h"
#include "formats/formats.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int16_t kMaxDimension = 32767;
constexpr uint32_t kExtraHalfBrite = 0x80;
constexpr uint32_t kHoldAndModify = 0x800;

const char *form_name(bool ilbm) { return ilbm ? "ILBM" : "PBM"; }

bool is(const uint8_t *id, const char *name) { return std::memcmp(id, name, 4) == 0; }

// The checks both rules make, each worded once.
bool picture_size_ok(int w, int h)
{
    return (w > 0 && h > 0) || pic_fail(PIC_ERR_CORRUPT, "IFF picture of %dx%d pixels", w, h);
}

bool bmhd_size_ok(uint32_t n)
{
    return n >= 20 || pic_fail(PIC_ERR_CORRUPT, "IFF BMHD of %u bytes; 20 are needed", n);
}

// PBM rows are padded to an even length; the picture keeps that width.
bool pbm_width(int w, int *width)
{
    if ((w & 1) && w == kMaxDimension)
        return pic_fail(PIC_ERR_TOO_LARGE, "PBM of width 32767, which its pad byte makes 32768");
    *width = w + (w & 1);
    return true;
}

// Whether a body of `have` bytes can fill a bitmap of `size` bytes in rows of
// `row`: stored as it is, or through ByteRun1, which expands two bytes to at
// most 128.
bool body_holds(bool ilbm, int compression, uint64_t size, uint64_t have, uint64_t row)
{
    if (compression == 0 ? size <= have : size <= 64 * have + row)
        return true;
    return pic_fail(PIC_ERR_CORRUPT, "%s BODY of %llu bytes for a bitmap of %llu", form_name(ilbm),
                    (unsigned long long)have, (unsigned long long)size);
}

bool out_of_memory() { return pic_fail(PIC_ERR_MEMORY, "out of memory"); }

} // namespace

// ByteRun1 from p to end into o to oend, one stream over all rows: control
// n < 128 copies n + 1 bytes, n > 128 repeats the next byte 257 - n times,
// 128 does nothing. A run that would pass either end fails with its reason;
// a stream shorter than the block leaves zeros. With stop_when_full the
// stream ends where the block is full, whatever bytes remain (some encoders
// leave one); otherwise those bytes must be runs of nothing (128).
//
// The fixed copies may write up to 15 bytes past a run's end; the next run
// starts there. Everything after the last run is cleared: a stream shorter
// than the bitmap leaves zeros (the bitmap comes uncleared).
static bool pic_unpack_byterun1(const uint8_t *p, const uint8_t *end, uint8_t *o, uint8_t *oend, bool stop_when_full)
{
    while (p < end && !(stop_when_full && o == oend)) {
        const unsigned n = *p++;
        if (n < 128) {
            const size_t count = n + 1;
            if ((size_t)(end - p) < count)
                return pic_fail(PIC_ERR_CORRUPT, "ByteRun1 run past the end of its BODY");
            if ((size_t)(oend - o) < count)
                return pic_fail(PIC_ERR_CORRUPT, "ByteRun1 data beyond the end of the bitmap");
            // Most runs are short: a fixed 16-byte copy, where both sides have
            // room for it, beats a call sized at run time.
            if (count <= 16 && end - p >= 16 && oend - o >= 16)
                std::memcpy(o, p, 16);
            else
                std::memcpy(o, p, count);
            p += count;
            o += count;
        } else if (n > 128) {
            const size_t count = 257 - n;
            if (p == end)
                return pic_fail(PIC_ERR_CORRUPT, "ByteRun1 run past the end of its BODY");
            if ((size_t)(oend - o) < count)
                return pic_fail(PIC_ERR_CORRUPT, "ByteRun1 data beyond the end of the bitmap");
            if (count <= 16 && oend - o >= 16)
                std::memset(o, *p, 16);
            else
                std::memset(o, *p, count);
            ++p;
            o += count;
        }
    }
    std::memset(o, 0, (size_t)(oend - o));
    return true;
}

namespace {

// Where the bytes come from: a stream, read a chunk at a time into one block,
// or a file already in memory, read in place. take() gives the next n bytes
// (valid until the next call), skip() passes over them; both fail when fewer
// remain.
struct stream_input {
    std::FILE *stream;
    pic_bytes block;
    bool take(uint64_t n, const uint8_t **p)
    {
        if (!pic_read_exact(stream, n, block))
            return false;
        *p = block.data;
        return true;
    }
    bool skip(uint64_t n) { return pic_skip(stream, n); }
    uint64_t left() const { return UINT64_MAX; } // not known
};


struct memory_input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool take(uint64_t n, const uint8_t **p)
    {
        if (n > size - pos)
            return false;
        *p = data + pos;
        pos += (size_t)n;
        return true;
    }
    bool skip(uint64_t n)
    {
        const uint8_t *p;
        return take(n, &p);
    }
    uint64_t left() const { return size - pos; }
};


// The two rules of the walk, and the size read's: the lenient rules over the
// whole file, whatever its form length says, recording no reason.
enum class iff_rules { strict, lenient, quiet };

// The walk over a form's chunks. The visitor's form(ilbm) learns the form
// type once the header is read; want(id) says whether a
// chunk's data is needed; chunk(id, data, size) takes it and returns 1 to
// go on, 0 to stop (the walk then succeeds) or -1 on failure, its reason
// recorded. Strict zero-size chunks are only counted. Returns true when the
// chunks were walked (or the visitor stopped), false on failure, the reason
// recorded unless quiet.
template <class Input, class Visit> bool walk_form(Input &in, iff_rules rules, Visit &visit)
{
    const bool strict = rules == iff_rules::strict, quiet = rules == iff_rules::quiet;
    // Every call gives a literal format; clang's check cannot see it through
    // the lambda's parameters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    auto fail = [quiet](auto... args) { return quiet ? false : pic_fail(args...); };
#pragma GCC diagnostic pop
    const uint8_t *head;
    if (!in.take(12, &head))
        return fail(PIC_ERR_TRUNCATED, "IFF data ends inside its FORM header");
    // The strict length is signed, as the stream readers give it; the
    // lenient one unsigned, and cut to the file.
    const uint32_t form = pic_be32(head + 4);
    if (!quiet && (strict ? (int32_t)form < 4 : form < 4))
        return fail(PIC_ERR_CORRUPT, "IFF form length of %lld", strict ? (long long)(int32_t)form : (long long)form);
    if (!is(head + 8, "ILBM") && !is(head + 8, "PBM ")) {
        if (!quiet)
            pic_fail_unreadable(head, 12);
        return false;
    }
    const bool ilbm = is(head + 8, "ILBM");
    visit.form(ilbm);
    const char *name_of_form = form_name(ilbm);
    int64_t left = (int64_t)form - 4;
    // Lenient: the form ends where the file does, if that comes first; the
    // size read takes the file as the form.
    bool cut = false;
    if (quiet || (!strict && (uint64_t)left >= in.left())) {
        left = (int64_t)in.left();
        cut = true;
    }

    bool ended = false;
    while (left > 7) {
        const uint8_t *ch;
        if (!in.take(8, &ch)) {
            ended = true;
            break;
        }
        uint8_t id[4];
        std::memcpy(id, ch, 4);
        const uint32_t size = pic_be32(ch + 4);
        left -= 8;
        const pic_fourcc name = pic_fourcc_text(id);
        if ((strict && (int32_t)size < 0) || size > left) {
            if (cut)
                return fail(PIC_ERR_TRUNCATED, "%s data ends inside its %s chunk", name_of_form, name.s);
            return fail(PIC_ERR_CORRUPT, "IFF %s chunk of %lld bytes, where its form holds %lld more", name.s,
                        strict ? (long long)(int32_t)size : (long long)size, (long long)left);
        }
        if (size != 0 || !strict) {
            if (visit.want(id)) {
                const uint8_t *data;
                if (!in.take(size, &data))
                    return fail(PIC_ERR_TRUNCATED, "%s data ends inside its %s chunk", name_of_form, name.s);
                const int go = visit.chunk(id, data, size);
                if (go <= 0)
                    return go == 0;
            } else if (!in.skip(size)) {
                return fail(PIC_ERR_TRUNCATED, "%s data ends inside its %s chunk", name_of_form, name.s);
            }
        }
        left -= size;
        // Lenient: a last pad byte the file lacks is forgiven.
        if ((size & 1) && (strict || left > 0)) {
            if (!in.skip(1))
                return fail(PIC_ERR_TRUNCATED, "%s data ends before the pad byte of its %s chunk", name_of_form,
                            name.s);
            left -= 1;
        }
    }
    if (!strict)
        return true;
    // The chunks must account for the form length exactly.
    if (ended)
        return fail(PIC_ERR_TRUNCATED, "%s data ends before the end of its form", name_of_form);
    if (left != 0)
        return fail(PIC_ERR_CORRUPT, "IFF form length leaves %lld bytes after its last chunk", (long long)left);
    return true;
}

// ---- Strict: the record filled in chunk order, ILBM kept planar ------------

struct strict_reader {
    PICTURE *pic;
    int flags;
    bool ilbm = false;
    bool have_bmhd = false;
    bool have_body = false;
    uint8_t nplanes = 0;
    uint8_t masking = 0;
    uint8_t compression = 0;

    void form(bool is_ilbm)
    {
        ilbm = is_ilbm;
        pic->Type = ilbm ? PICT_PLANAR_INTERLEAVED : PICT_8BIT_CHUNKY;
    }
    bool want(const uint8_t *id) const
    {
        return is(id, "BMHD") || is(id, "BODY") || (is(id, "CMAP") && !(flags & PIC_NO_PALETTE));
    }
    int chunk(const uint8_t *id, const uint8_t *d, uint32_t size)
    {
        bool ok;
        if (is(id, "BMHD"))
            ok = bmhd_size_ok(size) && read_bmhd(d);
        else if (is(id, "CMAP"))
            ok = read_cmap(d, size);
        else
            ok = read_body(d, size);
        return ok ? 1 : -1;
    }

    bool read_bmhd(const uint8_t *d)
    {
        const int16_t w = (int16_t)pic_be16(d);
        const int16_t h = (int16_t)pic_be16(d + 2);
        const uint8_t planes = d[8];
        // A header after the body would leave the bitmap at the wrong size.
        if (have_body)
            return pic_fail(PIC_ERR_CORRUPT, "IFF BMHD after the BODY");
        if (!picture_size_ok(w, h))
            return false;
        if (planes > 127)
            return pic_fail(PIC_ERR_UNSUPPORTED, "IFF picture of %d planes; at most 127 are read", planes);
        pic->Width = w;
        pic->Height = h;
        pic->Depth = (int8_t)planes;
        // 1 << planes only while it fits the 16-bit count; deeper pictures are
        // true colour and have no palette size.
        pic->Colors = planes < 15 ? (int16_t)(1 << planes) : 0;
        nplanes = planes;
        masking = d[9];
        compression = d[10];
        have_bmhd = true;
        return true;
    }

    bool read_cmap(const uint8_t *d, size_t size)
    {
        const size_t entries = size / 3;
        pic_rgb_t *palette = static_cast<pic_rgb_t *>(std::malloc(entries ? 3 * entries : 1));
        if (!palette)
            return out_of_memory();
        std::memcpy(palette, d, 3 * entries);
        std::free(pic->Palette);
        pic->Palette = palette;
        pic->PaletteEntries = (int32_t)entries;
        pic->Colors = pic_palette_colors((int32_t)std::min<size_t>(entries, kMaxDimension));
        return true;
    }

    bool read_body(const uint8_t *d, size_t d_size)
    {
        const char *form = form_name(ilbm);
        if (!have_bmhd)
            return pic_fail(PIC_ERR_CORRUPT, "IFF BODY before any BMHD");
        // A picture of 0 planes has no pixels to hold, in either form.
        if (nplanes == 0)
            return pic_fail(PIC_ERR_CORRUPT, "%s with 0 planes", form);
        if (masking == 1)
            return pic_fail(PIC_ERR_UNSUPPORTED, "%s with a mask plane", form);
        if (compression > 1)
            return pic_fail(PIC_ERR_UNSUPPORTED, "%s with compression %d; 0 and 1 (ByteRun1) are read", form,
                            compression);
        uint64_t rowbytes;
        if (ilbm) {
            rowbytes = (uint64_t)nplanes * ((((uint64_t)pic->Width + 15) >> 4) * 2);
        } else {
            int width = 0;
            if (!pbm_width(pic->Width, &width))
                return false;
            pic->Width = (int16_t)width;
            rowbytes = (uint64_t)pic->Width;
        }
        const uint64_t size = rowbytes * (uint64_t)pic->Height;
        // Reject a bitmap the chunk could never fill, before allocating it.
        if (!body_holds(ilbm, compression, size, d_size, rowbytes))
            return false;

        std::free(pic->Bitmap);
        // Every byte is written below: copied whole, or unpacked and the rest
        // cleared.
        pic->Bitmap = size <= SIZE_MAX ? static_cast<uint8_t *>(pic_alloc_large((size_t)size)) : nullptr;
        if (!pic->Bitmap)
            return out_of_memory();
        have_body = true;
        if (compression == 0) {
            std::memcpy(pic->Bitmap, d, (size_t)size);
            return true;
        }
        return pic_unpack_byterun1(d, d + d_size, pic->Bitmap, pic->Bitmap + size, false);
    }
};

template <class Input> int read_strict(PICTURE *pic, Input &in, int flags)
{
    strict_reader r{pic, flags};
    if (!walk_form(in, iff_rules::strict, r))
        return 1;
    if (!pic->Bitmap)
        return pic_fail(PIC_ERR_CORRUPT, "%s without a BODY", form_name(r.ilbm)), 1;
    return 0;
}

// ---- Lenient: every chunk first, then the body decoded to chunky or RGB ----

struct iff_chunks {
    bool ilbm = false;
    const uint8_t *bmhd = nullptr;
    const uint8_t *cmap = nullptr;
    size_t cmap_size = 0;
    const uint8_t *body = nullptr;
    size_t body_size = 0;
    uint32_t camg = 0;

    void form(bool is_ilbm) { ilbm = is_ilbm; }
    bool want(const uint8_t *) const { return true; }
    int chunk(const uint8_t *id, const uint8_t *data, uint32_t n)
    {
        if (is(id, "BMHD")) {
            if (!bmhd_size_ok(n))
                return -1;
            bmhd = data;
        } else if (is(id, "CMAP")) {
            cmap = data;
            cmap_size = n;
        } else if (is(id, "CAMG") && n >= 4) {
            camg = pic_be32(data);
        } else if (is(id, "BODY")) {
            body = data;
            body_size = n;
        }
        return 1;
    }
};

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

bool decode_ilbm(PICTURE *pic, const iff_chunks &c, int flags)
{
    const uint8_t *h = c.bmhd;
    const int w = (int16_t)pic_be16(h), ht = (int16_t)pic_be16(h + 2);
    const int planes = h[8], masking = h[9], compression = h[10];
    const bool ham = (c.camg & kHoldAndModify) && planes >= 3 && planes <= 8;
    const bool ehb = !ham && (c.camg & kExtraHalfBrite) && planes == 6;
    if (!picture_size_ok(w, ht))
        return false;
    if (compression > 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "ILBM with compression %d; 0 and 1 (ByteRun1) are read", compression);
    if (!((planes >= 1 && planes <= 8) || planes == 24 || planes == 32))
        return pic_fail(PIC_ERR_UNSUPPORTED, "ILBM with %d planes; 1 to 8, 24 and 32 are read", planes);
    const size_t plane_row = (((size_t)w + 15) >> 4) * 2;
    const int stored = planes + (masking == 1);
    const uint64_t row = (uint64_t)stored * plane_row, size = row * (uint64_t)ht;
    if (!body_holds(true, compression, size, c.body_size, row))
        return false;

    const uint8_t *planar = c.body;
    pic_bytes unpacked;
    if (compression == 1) {
        unpacked.data = static_cast<uint8_t *>(pic_alloc_large((size_t)size));
        if (!unpacked.data)
            return out_of_memory();
        if (!pic_unpack_byterun1(c.body, c.body + c.body_size, unpacked.data, unpacked.data + size, true))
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
    // The opacity, when asked for and the file marks any: 32 planes' alpha,
    // the mask plane, or the transparent colour of an indexed picture.
    const bool keep = flags & PIC_KEEP_ALPHA;
    const int transparent = masking == 2 && !truecolour ? (int)pic_be16(h + 12) : -1;
    pic_bytes alpha;
    if (keep && (planes == 32 || masking == 1 || transparent >= 0)) {
        alpha.data = static_cast<uint8_t *>(std::malloc(pixels));
        if (!alpha.data)
            return out_of_memory();
        std::memset(alpha.data, 255, pixels);
    }
    for (int y = 0; y < ht; ++y) {
        const uint8_t *src = planar + (size_t)y * row;
        uint8_t *a = alpha.data ? alpha.data + (size_t)y * w : nullptr;
        if (a && masking == 1) { // a clear bit of the mask plane: a clear pixel
            const uint8_t *mask = src + (size_t)planes * plane_row;
            for (int x = 0; x < w; ++x)
                if (!(mask[x >> 3] >> (7 - (x & 7)) & 1)) {
                    a[x] = 0;
                    ++translucent;
                }
        }
        if (!truecolour) {
            uint8_t *out = bitmap.data + (size_t)y * w;
            planes_to_bytes(src, planes, plane_row, acc, out, w);
            if (a && transparent >= 0)
                for (int x = 0; x < w; ++x)
                    if (out[x] == transparent && a[x] != 0) {
                        a[x] = 0;
                        ++translucent;
                    }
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
            if (groups == 4) {
                const uint8_t v = rows[3 * 8 * plane_row + x];
                if (a && a[x] == 0) // clear by the mask plane, counted there
                    continue;
                translucent += v != 255;
                if (a)
                    a[x] = v;
            }
        }
    }

    pic_decoded d{truecolour ? (int8_t)PICT_24BIT : (int8_t)PICT_8BIT_CHUNKY, (int8_t)(truecolour ? 24 : planes), w, ht,
                  bitmap.data};
    bitmap.data = nullptr;
    if (!truecolour) {
        d.colors = (int16_t)(1 << planes);
        d.palette = reinterpret_cast<pic_rgb_t *>(palette.data);
        palette.data = nullptr;
        d.entries = d.palette ? entries : 0;
    }
    d.translucent = translucent;
    d.alpha = alpha.data;
    alpha.data = nullptr;
    pic_take(pic, d, flags);
    return true;
}

// PBM: 8-bit rows padded to an even width, which the picture keeps (as
// piciff.cpp does).
bool decode_pbm(PICTURE *pic, const iff_chunks &c, int flags)
{
    const uint8_t *h = c.bmhd;
    const int w = (int16_t)pic_be16(h), ht = (int16_t)pic_be16(h + 2);
    const int planes = h[8], compression = h[10];
    int width = 0;
    if (!picture_size_ok(w, ht) || !pbm_width(w, &width))
        return false;
    if (planes != 8)
        return pic_fail(PIC_ERR_UNSUPPORTED, "PBM with %d planes; 8 are read", planes);
    if (compression > 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "PBM with compression %d; 0 and 1 (ByteRun1) are read", compression);
    const uint64_t size = (uint64_t)width * (uint64_t)ht;
    if (!body_holds(false, compression, size, c.body_size, (uint64_t)width))
        return false;
    pic_bytes bitmap, palette;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large((size_t)size));
    if (!bitmap.data)
        return out_of_memory();
    if (compression == 0)
        std::memcpy(bitmap.data, c.body, (size_t)size);
    else if (!pic_unpack_byterun1(c.body, c.body + c.body_size, bitmap.data, bitmap.data + size, true))
        return false;
    const int entries = c.cmap ? (int)(c.cmap_size / 3) : 0;
    if (c.cmap && !(flags & PIC_NO_PALETTE)) {
        palette.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)std::max(entries, 1)));
        if (!palette.data)
            return out_of_memory();
        std::memcpy(palette.data, c.cmap, 3 * (size_t)entries);
    }
    pic_decoded d{PICT_8BIT_CHUNKY, 8, width, ht, bitmap.data};
    // With PIC_KEEP_ALPHA, the transparent colour of masking 2 is clear.
    if ((flags & PIC_KEEP_ALPHA) && h[9] == 2) {
        const int transparent = (int)pic_be16(h + 12);
        d.alpha = static_cast<uint8_t *>(std::malloc((size_t)size));
        if (!d.alpha)
            return out_of_memory();
        for (size_t i = 0; i < (size_t)size; ++i) {
            d.alpha[i] = bitmap.data[i] == transparent ? 0 : 255;
            d.translucent += d.alpha[i] == 0;
        }
    }
    bitmap.data = nullptr;
    d.palette = reinterpret_cast<pic_rgb_t *>(palette.data);
    palette.data = nullptr;
    d.entries = entries;
    d.colors = 256;
    pic_take(pic, d, flags);
    return true;
}

template <class Input> int read_lenient(PICTURE *pic, Input &in, int flags)
{
    iff_chunks c;
    if (!walk_form(in, iff_rules::lenient, c))
        return 1;
    const char *form = form_name(c.ilbm);
    if (!c.bmhd)
        return pic_fail(PIC_ERR_CORRUPT, "%s without a BMHD", form), 1;
    if (!c.body)
        return pic_fail(PIC_ERR_CORRUPT, "%s without a BODY", form), 1;
    return (c.ilbm ? decode_ilbm(pic, c, flags) : decode_pbm(pic, c, flags)) ? 0 : 1;
}

// The size read: the quiet walk up to the first BMHD that holds a width and
// a height.
struct size_reader {
    int32_t width = 0, height = 0;
    bool found = false;
    void form(bool) {}
    bool want(const uint8_t *id) const { return is(id, "BMHD"); }
    int chunk(const uint8_t *, const uint8_t *d, uint32_t n)
    {
        if (n < 4)
            return -1;
        width = pic_be16(d);
        height = pic_be16(d + 2);
        found = true;
        return 0;
    }
};

} // namespace

bool pic_iff_signature(const uint8_t *b, size_t n)
{
    return n >= 12 && std::memcmp(b, "FORM", 4) == 0 &&
           (std::memcmp(b + 8, "ILBM", 4) == 0 || std::memcmp(b + 8, "PBM ", 4) == 0);
}

int pic_isiff(std::FILE *stream)
{
    uint8_t b[12];
    return pic_iff_signature(b, pic_peek(stream, b, sizeof b));
}

int pic_readiff(PICTURE *pic, std::FILE *stream, int flags)
{
    pic_reason_clear();
    stream_input in{stream, {}};
    return read_strict(pic, in, flags);
}

int pic_iff_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool strict)
{
    memory_input in{data, size};
    if (!strict && !pic_iff_signature(data, size)) {
        pic_fail_unreadable(data, size);
        return 1;
    }
    return strict ? read_strict(pic, in, flags) : read_lenient(pic, in, flags);
}

int pic_iff_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    memory_input in{data, size};
    size_reader r;
    if (!pic_iff_signature(data, size) || !walk_form(in, iff_rules::quiet, r) || !r.found)
        return -1;
    *width = r.width;
    *height = r.height;
    return 0;
}

// IFF reader: EA IFF 85 "FORM" files of form type "ILBM" or "PBM ".
//
// File: "FORM", a 32-bit length that counts everything after it, the 4-byte
// form type, then chunks. A chunk is a 4-byte id, a 32-bit size S, S bytes of
// data and one pad byte when S is odd. Every number is big-endian.
//
//   BMHD  20 bytes: w, h, x, y (16 bit), nPlanes, masking, compression, pad1
//         (8 bit), transparentColor (16), xAspect, yAspect (8), pageWidth,
//         pageHeight (16). Only w, h, nPlanes, masking and compression matter.
//   CMAP  red, green, blue bytes, S / 3 entries.
//   BODY  Height rows. ILBM: nPlanes plane rows of ((w + 15) >> 4) * 2 bytes,
//         plane 0 first. PBM: w bytes, padded to even. Compression 0 stores
//         them as they are; 1 (ByteRun1) is one run stream over all rows:
//         control n < 128 copies n + 1 bytes, n > 128 repeats the next byte
//         257 - n times, 128 does nothing.
// Every other chunk is skipped.
//
// Each chunk is read whole, within its declared size and within the form's,
// before it is interpreted; sizes are checked against what the chunk could
// hold before any pixel memory is allocated.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int16_t kMaxDimension = 32767;

struct iff_state {
    bool ilbm = false;
    bool have_bmhd = false;
    bool have_body = false;
    uint8_t nplanes = 0;
    uint8_t masking = 0;
    uint8_t compression = 0;
};

bool read_bmhd(PICTURE *pic, iff_state &st, const uint8_t *d)
{
    const int16_t w = (int16_t)pic_be16(d);
    const int16_t h = (int16_t)pic_be16(d + 2);
    const uint8_t planes = d[8];
    // A header after the body would leave the bitmap at the wrong size.
    if (st.have_body)
        return pic_fail(PIC_ERR_CORRUPT, "IFF BMHD after the BODY");
    if (w <= 0 || h <= 0)
        return pic_fail(PIC_ERR_CORRUPT, "IFF picture of %dx%d pixels", w, h);
    if (planes > 127)
        return pic_fail(PIC_ERR_UNSUPPORTED, "IFF picture of %d planes; at most 127 are read", planes);
    pic->Width = w;
    pic->Height = h;
    pic->Depth = (int8_t)planes;
    // 1 << planes only while it fits the 16-bit count; deeper pictures are
    // true colour and have no palette size.
    pic->Colors = planes < 15 ? (int16_t)(1 << planes) : 0;
    st.nplanes = planes;
    st.masking = d[9];
    st.compression = d[10];
    st.have_bmhd = true;
    return true;
}

bool read_cmap(PICTURE *pic, const uint8_t *d, size_t size)
{
    const size_t entries = size / 3;
    pic_rgb_t *palette = static_cast<pic_rgb_t *>(std::malloc(entries ? 3 * entries : 1));
    if (!palette)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    std::memcpy(palette, d, 3 * entries);
    std::free(pic->Palette);
    pic->Palette = palette;
    pic->PaletteEntries = (int32_t)entries;
    pic->Colors = (int16_t)(entries > (size_t)kMaxDimension ? kMaxDimension : entries);
    return true;
}

} // namespace

// The fixed copies may write up to 15 bytes past a run's end; the next run
// starts there. Everything after the last run is cleared: a stream shorter
// than the bitmap leaves zeros (the bitmap comes uncleared).
bool pic_unpack_byterun1(const uint8_t *p, const uint8_t *end, uint8_t *o, uint8_t *oend, bool stop_when_full)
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

bool read_body(PICTURE *pic, iff_state &st, const uint8_t *d, size_t d_size)
{
    const char *form = st.ilbm ? "ILBM" : "PBM";
    if (!st.have_bmhd)
        return pic_fail(PIC_ERR_CORRUPT, "IFF BODY before any BMHD");
    // A picture of 0 planes has no pixels to hold, in either form.
    if (st.nplanes == 0)
        return pic_fail(PIC_ERR_CORRUPT, "%s with 0 planes", form);
    if (st.masking == 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "%s with a mask plane", form);
    if (st.compression > 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "%s with compression %d; 0 and 1 (ByteRun1) are read", form,
                        st.compression);
    uint64_t rowbytes;
    if (st.ilbm) {
        rowbytes = (uint64_t)st.nplanes * ((((uint64_t)pic->Width + 15) >> 4) * 2);
    } else {
        // PBM rows are padded to an even length; the picture keeps that width.
        if (pic->Width & 1) {
            if (pic->Width == kMaxDimension)
                return pic_fail(PIC_ERR_TOO_LARGE, "PBM of width 32767, which its pad byte makes 32768");
            pic->Width = (int16_t)(pic->Width + 1);
        }
        rowbytes = (uint64_t)pic->Width;
    }
    const uint64_t size = rowbytes * (uint64_t)pic->Height;
    const uint64_t have = d_size;
    // Reject a bitmap the chunk could never fill, before allocating it:
    // ByteRun1 expands two bytes to at most 128.
    if (st.compression == 0 ? size > have : size > 64 * have + rowbytes)
        return pic_fail(PIC_ERR_CORRUPT, "%s BODY of %llu bytes for a bitmap of %llu", form, (unsigned long long)have,
                        (unsigned long long)size);

    std::free(pic->Bitmap);
    // Every byte is written below: copied whole, or unpacked and the rest
    // cleared.
    pic->Bitmap = size <= SIZE_MAX ? static_cast<uint8_t *>(pic_alloc_large((size_t)size)) : nullptr;
    if (!pic->Bitmap)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    st.have_body = true;
    if (st.compression == 0) {
        std::memcpy(pic->Bitmap, d, (size_t)size);
        return true;
    }
    return pic_unpack_byterun1(d, d + d_size, pic->Bitmap, pic->Bitmap + size, false);
}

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
};

template <class Input> int read_form(PICTURE *pic, Input &in, int flags)
{
    const uint8_t *head;
    if (!in.take(12, &head))
        return pic_fail(PIC_ERR_TRUNCATED, "IFF data ends inside its FORM header"), 1;
    const int32_t form_length = (int32_t)pic_be32(head + 4);
    if (form_length < 4)
        return pic_fail(PIC_ERR_CORRUPT, "IFF form length of %d", form_length), 1;
    int64_t left = (int64_t)form_length - 4;

    iff_state st;
    if (std::memcmp(head + 8, "ILBM", 4) == 0) {
        st.ilbm = true;
        pic->Type = PICT_PLANAR_INTERLEAVED;
    } else if (std::memcmp(head + 8, "PBM ", 4) == 0) {
        pic->Type = PICT_8BIT_CHUNKY;
    } else {
        pic_fail_unreadable(head, 12);
        return 1;
    }

    bool ended = false;
    while (left > 7) {
        const uint8_t *ch;
        if (!in.take(8, &ch)) {
            ended = true;
            break;
        }
        char id[4];
        std::memcpy(id, ch, 4);
        const int32_t size = (int32_t)pic_be32(ch + 4);
        left -= 8;
        const pic_fourcc name = pic_fourcc_text(ch);
        if (size < 0 || size > left)
            return pic_fail(PIC_ERR_CORRUPT, "IFF %s chunk of %d bytes, where its form holds %lld more", name.s, size,
                            (long long)left),
                   1;

        if (size != 0) {
            const bool want_cmap = std::memcmp(id, "CMAP", 4) == 0 && !(flags & PIC_NO_PALETTE);
            const bool is_bmhd = std::memcmp(id, "BMHD", 4) == 0;
            const bool is_body = std::memcmp(id, "BODY", 4) == 0;
            if (is_bmhd || want_cmap || is_body) {
                const uint8_t *data;
                if (!in.take((uint64_t)size, &data))
                    return pic_fail(PIC_ERR_TRUNCATED, "%s data ends inside its %s chunk", st.ilbm ? "ILBM" : "PBM",
                                    name.s),
                           1;
                if (is_bmhd && size < 20)
                    return pic_fail(PIC_ERR_CORRUPT, "IFF BMHD of %d bytes; 20 are needed", size), 1;
                if (is_bmhd && !read_bmhd(pic, st, data))
                    return 1;
                if (want_cmap && !read_cmap(pic, data, (size_t)size))
                    return 1;
                if (is_body && !read_body(pic, st, data, (size_t)size))
                    return 1;
            } else if (!in.skip((uint64_t)size)) {
                return pic_fail(PIC_ERR_TRUNCATED, "%s data ends inside its %s chunk", st.ilbm ? "ILBM" : "PBM",
                                name.s),
                       1;
            }
        }
        left -= size;
        if (size & 1) {
            if (!in.skip(1))
                return pic_fail(PIC_ERR_TRUNCATED, "%s data ends before the pad byte of its %s chunk",
                                st.ilbm ? "ILBM" : "PBM", name.s),
                       1;
            left -= 1;
        }
    }
    // The chunks must account for the form length exactly, and a picture
    // without pixels is no picture.
    if (ended)
        return pic_fail(PIC_ERR_TRUNCATED, "%s data ends before the end of its form", st.ilbm ? "ILBM" : "PBM"), 1;
    if (left != 0)
        return pic_fail(PIC_ERR_CORRUPT, "IFF form length leaves %lld bytes after its last chunk", (long long)left),
               1;
    if (!pic->Bitmap)
        return pic_fail(PIC_ERR_CORRUPT, "%s without a BODY", st.ilbm ? "ILBM" : "PBM"), 1;
    return 0;
}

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
    return read_form(pic, in, flags);
}

int pic_iff_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    memory_input in{data, size};
    return read_form(pic, in, flags);
}

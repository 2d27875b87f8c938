// GIF (87a and 89a), for pic_read_any: the first frame.
//
// A GIF holds a logical screen (width, height, a background index and an
// optional global colour map), then blocks: extensions (a graphic control
// extension, 0xf9, may name one index of the next frame as transparent) and
// frames, each a rectangle at a position on the screen with an optional
// local colour map and its indices, LZW coded, rows in order or interlaced
// (rows 0, 8, 16, ..., then 4, 12, ..., then 2, 6, ..., then the odd ones).
// giflib parses the screen and the extensions; the frame (its descriptor,
// 9 bytes: left, top, width, height, flags; its map; the LZW minimum code
// size; the data in sub-blocks of a length byte and that many bytes, ended
// by an empty one) is read here, so that what giflib refuses and the other
// readers take is read as they read it:
//   - the frame ends once its last pixel is decoded: what follows (the end
//     code, the rest of the sub-blocks, their terminator, the trailer) is
//     not needed, so a file whose last sub-block takes in the trailer and
//     ends it is read;
//   - minimum code sizes 1 to 11 (codes up to 12 bits, the table's 4096
//     entries; a full table is used as it is until a clear code); 0 and 12
//     and more are refused, as 12-bit codes cannot hold the clear and end
//     codes above 2^12 literals.
// A frame whose data ends before its last pixel is refused, as are codes
// past the table and indices above 255.
//
// What the record gets: PICT_8BIT_CHUNKY of the screen's size (grown to
// hold the first frame when it reaches past it), with the frame's colour
// map (local, else global, else a grey ramp) as Palette, lengthened with
// black to cover every index that occurs. Screen pixels outside the frame
// take the transparent index when the frame has one, else the background
// index. TranslucentPixels counts the pixels of the transparent index, and
// with PIC_KEEP_ALPHA they are clear in Alpha, the others opaque.
// Later frames are not read.
//
// Bounds: the bitmap, at most 512 times the file plus 1 MiB, fails before
// it is allocated (LZW gives at most a few thousand pixels a byte); giflib
// allocates the global map and its own state besides.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "picstream.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct source {
    const uint8_t *p, *end;
};

int read_bytes(GifFileType *g, GifByteType *out, int n)
{
    source *s = static_cast<source *>(g->UserData);
    const size_t k = std::min((size_t)(n < 0 ? 0 : n), (size_t)(s->end - s->p));
    std::memcpy(out, s->p, k);
    s->p += k;
    return (int)k;
}

bool gif_fail(int error, const char *where)
{
    // giflib says a descriptor is missing when the data ends inside it.
    if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON || error == D_GIF_ERR_NO_SCRN_DSCR ||
        error == D_GIF_ERR_NO_IMAG_DSCR)
        return pic_fail(PIC_ERR_TRUNCATED, "GIF data ends inside its %s", where);
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    if (const char *text = GifErrorString(error))
        return pic_fail(PIC_ERR_CORRUPT, "damaged GIF data in its %s (%s)", where, text);
    return pic_fail(PIC_ERR_CORRUPT, "damaged GIF data in its %s (giflib's error %d)", where, error);
}

// Closes the file when the read ends, however it ends.
struct gif_closer {
    GifFileType *g;
    ~gif_closer()
    {
        int error;
        if (g)
            DGifCloseFile(g, &error);
    }
};

// The frame's LZW data, a byte at a time across its sub-blocks. A
// sub-block is read whole or not at all, as other readers read it: one that
// the file ends inside gives none of its bytes.
struct sub_blocks {
    const uint8_t *p, *end;
    size_t left = 0;    // bytes left in the current sub-block
    bool cut = false;   // the file ended first
    bool ended = false; // the empty sub-block came

    int next()
    {
        if (left == 0) {
            if (ended || cut)
                return -1;
            if (p == end || (size_t)(end - p) - 1 < *p)
                return cut = true, -1;
            left = *p++;
            if (left == 0)
                return ended = true, -1;
        }
        --left;
        return *p++;
    }
};

// The frame's n pixels into out, in the order the file holds them. The
// table: each code's string is its prefix's string and one index, written
// back to front from its length.
bool decode_lzw(sub_blocks &in, int min_size, uint8_t *out, size_t n)
{
    constexpr int kMaxCodes = 4096;
    std::vector<uint16_t> prefix(kMaxCodes), length(kMaxCodes);
    std::vector<uint8_t> last(kMaxCodes), first(kMaxCodes);
    const int clear = 1 << min_size, end_code = clear + 1;
    for (int c = 0; c < clear && c < 256; ++c)
        last[c] = first[c] = (uint8_t)c, length[c] = 1;
    int width = min_size + 1, next = clear + 2, prev = -1;
    uint32_t acc = 0;
    int bits = 0;
    size_t done = 0;
    while (done < n) {
        while (bits < width) {
            const int b = in.next();
            if (b < 0)
                break;
            acc |= (uint32_t)b << bits;
            bits += 8;
        }
        if (bits < width)
            break; // the data ends
        const int code = (int)(acc & ((1u << width) - 1));
        acc >>= width;
        bits -= width;
        if (code == clear) {
            width = min_size + 1, next = clear + 2, prev = -1;
            continue;
        }
        if (code == end_code)
            break;
        if (code < clear && code > 255)
            return pic_fail(PIC_ERR_CORRUPT, "GIF frame with colour index %d; indices go up to 255", code);
        int string = code;
        if (prev < 0) {
            if (code > clear)
                return pic_fail(PIC_ERR_CORRUPT, "damaged GIF data in its first frame (code %d before any string)",
                                code);
        } else if (code > next) {
            return pic_fail(PIC_ERR_CORRUPT, "damaged GIF data in its first frame (code %d past the table's %d)",
                            code, next);
        } else if (next < kMaxCodes) {
            // The new entry: the previous string and the first index of this
            // one (of the previous one, for the code being defined now).
            prefix[next] = (uint16_t)prev;
            last[next] = code == next ? first[prev] : first[code];
            first[next] = first[prev];
            length[next] = (uint16_t)(length[prev] + 1);
            if (++next == 1 << width && width < 12)
                ++width;
        }
        // The string, cut at the frame's last pixel.
        const size_t len = length[string];
        const size_t keep = std::min(len, n - done);
        size_t at = len;
        for (int c = string; at > 0; c = prefix[c]) {
            --at;
            if (at < keep)
                out[done + at] = last[c];
            if (at == 0)
                break;
        }
        done += keep;
        prev = code;
    }
    if (done == n)
        return true;
    if (in.cut)
        return pic_fail(PIC_ERR_TRUNCATED, "GIF data ends inside its first frame, after %zu of its %zu pixels", done,
                        n);
    return pic_fail(PIC_ERR_CORRUPT, "GIF frame whose image data ends after %zu of its %zu pixels", done, n);
}

// The frame's descriptor, at d (after its separator), and its map: false,
// with the reason, when the data ends inside them.
struct frame_desc {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    const uint8_t *map = nullptr; // the local map's entries, red, green, blue
    int map_entries = 0;
};
bool read_frame_desc(source &src, frame_desc &f)
{
    if (src.end - src.p < 9)
        return pic_fail(PIC_ERR_TRUNCATED, "GIF data ends inside its frame header");
    const uint8_t *d = src.p;
    f.left = pic_le16(d), f.top = pic_le16(d + 2), f.width = pic_le16(d + 4), f.height = pic_le16(d + 6);
    f.interlaced = d[8] & 0x40;
    src.p += 9;
    if (d[8] & 0x80) {
        f.map_entries = 2 << (d[8] & 7);
        if ((size_t)(src.end - src.p) < 3 * (size_t)f.map_entries)
            return pic_fail(PIC_ERR_TRUNCATED, "GIF data ends inside its frame's colour map");
        f.map = src.p;
        src.p += 3 * (size_t)f.map_entries;
    }
    return true;
}

bool read_first_frame(GifFileType *g, source &src, size_t size, bool want_alpha, pic_bytes &bitmap,
                      pic_bytes &palette, pic_bytes &alpha, int &entries, int &width, int &height,
                      int32_t &translucent)
{
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g, &type) == GIF_ERROR)
            return gif_fail(g->Error, "blocks");
        if (type == TERMINATE_RECORD_TYPE)
            return pic_fail(PIC_ERR_CORRUPT, "GIF without a frame");
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType *ext;
            if (DGifGetExtension(g, &code, &ext) == GIF_ERROR)
                return gif_fail(g->Error, "extensions");
            // Graphic control: size 4, flags (bit 0: a transparent index),
            // delay (2 bytes), the index.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
                transparent = ext[1] & 1 ? ext[4] : -1;
            while (ext)
                if (DGifGetExtensionNext(g, &ext) == GIF_ERROR)
                    return gif_fail(g->Error, "extensions");
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            return pic_fail(PIC_ERR_CORRUPT, "damaged GIF data in its blocks");
        break;
    }
    // giflib has read the frame's separator and nothing after it.
    frame_desc desc;
    if (!read_frame_desc(src, desc))
        return false;
    if (desc.width <= 0 || desc.height <= 0)
        return pic_fail(PIC_ERR_CORRUPT, "GIF frame of %dx%d pixels", desc.width, desc.height);
    const int64_t w = std::max<int64_t>(g->SWidth, (int64_t)desc.left + desc.width);
    const int64_t h = std::max<int64_t>(g->SHeight, (int64_t)desc.top + desc.height);
    if (w > 32767 || h > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "GIF of %lldx%lld pixels; at most 32767 a side are read", (long long)w,
                        (long long)h);
    if (!pic_foreign_size_ok("GIF", (uint64_t)w * h, size, (int)w, (int)h))
        return false;
    if (src.p == src.end)
        return pic_fail(PIC_ERR_TRUNCATED, "GIF data ends after its frame header, before the frame's pixels");
    const int min_size = *src.p++;
    if (min_size < 1 || min_size > 11)
        return pic_fail(PIC_ERR_UNSUPPORTED,
                        "GIF frame of LZW code size %d; 1 to 11 are read (codes are at most 12 bits)", min_size);
    width = (int)w;
    height = (int)h;

    const ColorMapObject *global = g->SColorMap;
    const int map_entries =
        desc.map ? desc.map_entries : global ? std::clamp(global->ColorCount, 0, 256) : 256;
    const int fill = transparent >= 0 ? transparent : global || desc.map ? g->SBackGroundColor & 255 : 0;
    const size_t n = (size_t)w * h, frame_n = (size_t)desc.width * desc.height;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(n));
    if (!bitmap.data)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    const bool covers = desc.left == 0 && desc.top == 0 && desc.width == w && desc.height == h;
    if (!covers)
        std::memset(bitmap.data, fill, n);

    // The frame's pixels in the file's order: straight into the bitmap when
    // they are its rows in order, else laid out row by row.
    const bool direct = covers && !desc.interlaced;
    pic_bytes frame;
    if (!direct) {
        frame.data = static_cast<uint8_t *>(pic_alloc_large(frame_n));
        if (!frame.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory");
    }
    sub_blocks in{src.p, src.end};
    if (!decode_lzw(in, min_size, direct ? bitmap.data : frame.data, frame_n))
        return false;
    if (!direct) {
        static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        const int passes = desc.interlaced ? 4 : 1;
        const uint8_t *from = frame.data;
        for (int pass = 0; pass < passes; ++pass)
            for (int y = desc.interlaced ? start[pass] : 0; y < desc.height; y += desc.interlaced ? step[pass] : 1) {
                std::memcpy(bitmap.data + (size_t)(desc.top + y) * w + desc.left, from, (size_t)desc.width);
                from += desc.width;
            }
    }

    const int top = *std::max_element(bitmap.data, bitmap.data + n);
    entries = std::max(map_entries, top + 1);
    palette.data = static_cast<uint8_t *>(std::calloc((size_t)entries, 3));
    if (!palette.data)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    for (int i = 0; i < map_entries; ++i) {
        if (desc.map) {
            std::memcpy(palette.data + 3 * i, desc.map + 3 * i, 3);
        } else if (global) {
            const GifColorType &c = global->Colors[i];
            palette.data[3 * i] = c.Red, palette.data[3 * i + 1] = c.Green, palette.data[3 * i + 2] = c.Blue;
        } else {
            std::memset(palette.data + 3 * i, i, 3);
        }
    }
    if (transparent >= 0)
        translucent = (int32_t)std::count(bitmap.data, bitmap.data + n, (uint8_t)transparent);
    if (translucent > 0 && want_alpha) {
        alpha.data = static_cast<uint8_t *>(std::malloc(n));
        if (!alpha.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory");
        for (size_t i = 0; i < n; ++i)
            alpha.data[i] = bitmap.data[i] == transparent ? 0 : 255;
    }
    return true;
}

} // namespace

int pic_gif_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    source src{data, data + size};
    int error = 0;
    gif_closer file{DGifOpen(&src, read_bytes, &error)};
    if (!file.g)
        return gif_fail(error, "screen header"), -1;
    pic_bytes bitmap, palette, alpha;
    int entries = 0, width = 0, height = 0;
    int32_t translucent = 0;
    if (!read_first_frame(file.g, src, size, flags & PIC_KEEP_ALPHA, bitmap, palette, alpha, entries, width, height,
                          translucent))
        return -1;
    pic_give_picture(pic, bitmap, palette, entries, width, height, translucent, flags, &alpha);
    return 0;
}

int pic_gif_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    // "GIF8?a", then the screen's width and height, little-endian.
    if (size < 10)
        return -1;
    *width = pic_le16(data + 6);
    *height = pic_le16(data + 8);
    return 0;
}

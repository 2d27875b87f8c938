// GIF (87a and 89a), for pic_read_any: the first frame, through giflib.
//
// A GIF holds a logical screen (width, height, a background index and an
// optional global colour map), then blocks: extensions (a graphic control
// extension, 0xf9, may name one index of the next frame as transparent) and
// frames, each a rectangle at a position on the screen with an optional
// local colour map and its indices, LZW coded, rows in order or interlaced
// (rows 0, 8, 16, ..., then 4, 12, ..., then 2, 6, ..., then the odd ones).
// giflib parses the blocks and decodes the LZW data; this file reads only
// up to the end of the first frame and lays its rows out.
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
// allocates a row and its own tables besides.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "picstream.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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
    const char *text = GifErrorString(error);
    return pic_fail(PIC_ERR_CORRUPT, "damaged GIF data in its %s (%s)", where, text ? text : "no reason given");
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

bool read_first_frame(GifFileType *g, size_t size, bool want_alpha, pic_bytes &bitmap, pic_bytes &palette,
                      pic_bytes &alpha, int &entries, int &width, int &height, int32_t &translucent)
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
        if (DGifGetImageDesc(g) == GIF_ERROR)
            return gif_fail(g->Error, "frame header");
        break;
    }
    const GifImageDesc &desc = g->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
        return pic_fail(PIC_ERR_CORRUPT, "GIF frame of %dx%d pixels", desc.Width, desc.Height);
    const int64_t w = std::max<int64_t>(g->SWidth, (int64_t)desc.Left + desc.Width);
    const int64_t h = std::max<int64_t>(g->SHeight, (int64_t)desc.Top + desc.Height);
    if (w > 32767 || h > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "GIF of %lldx%lld pixels; at most 32767 a side are read", (long long)w,
                        (long long)h);
    if (!pic_foreign_size_ok("GIF", (uint64_t)w * h, size, (int)w, (int)h))
        return false;
    width = (int)w;
    height = (int)h;

    const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    const int map_entries = map ? std::clamp(map->ColorCount, 0, 256) : 256;
    const int fill = transparent >= 0 ? transparent : map ? g->SBackGroundColor & 255 : 0;
    const size_t n = (size_t)w * h;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(n));
    if (!bitmap.data)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    const bool covers = desc.Left == 0 && desc.Top == 0 && desc.Width == w && desc.Height == h;
    if (!covers)
        std::memset(bitmap.data, fill, n);

    // The frame's rows, in the order the file holds them.
    static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = desc.Interlace ? start[pass] : 0; y < desc.Height; y += desc.Interlace ? step[pass] : 1) {
            uint8_t *row = bitmap.data + (size_t)(desc.Top + y) * w + desc.Left;
            if (DGifGetLine(g, row, desc.Width) == GIF_ERROR)
                return gif_fail(g->Error, "first frame");
        }

    const int top = *std::max_element(bitmap.data, bitmap.data + n);
    entries = std::max(map_entries, top + 1);
    palette.data = static_cast<uint8_t *>(std::calloc((size_t)entries, 3));
    if (!palette.data)
        return pic_fail(PIC_ERR_MEMORY, "out of memory");
    for (int i = 0; i < map_entries; ++i) {
        if (map) {
            const GifColorType &c = map->Colors[i];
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
    if (!read_first_frame(file.g, size, flags & PIC_KEEP_ALPHA, bitmap, palette, alpha, entries, width, height,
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

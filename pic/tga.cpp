// TGA reader: uncompressed 24-bit true colour (type code 2).
//
// Header, 18 bytes, 16-bit fields little-endian:
//   0 idsize  1 colmaptype  2 typecode  3-4 colmaporigin  5-6 colmaplength
//   7 colmapbits  8-9 xorigin  10-11 yorigin  12-13 width  14-15 height
//   16 bitsperpixel  17 descriptor (bit 4: rows stored right to left;
//   bit 5: rows stored top first)
// then idsize bytes of identification, then width * height pixels of blue,
// green, red, bottom row first unless descriptor bit 5 is set. Any other
// type code is refused, since its data are not raw pixels (pic_open_any reads
// every type). The colour map fields and the origins are not consulted.
//
// Read from a stream, or from a whole file in memory (what pic_open does for
// small files); the header checks and the result are the same.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr size_t kHeaderSize = 18;

void parse_header(const uint8_t *b, tga_header *h)
{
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
}

// Image types 9 to 11: run-length encoded.
bool run_length(uint8_t typecode) { return typecode >= 9 && typecode <= 11; }

// Whether the header describes a picture this reader takes: uncompressed true
// colour of 24 bits a pixel, sizes the record holds in 16 signed bits.
// Records why not.
bool readable(const tga_header &h)
{
    if (run_length(h.typecode))
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA with RLE compression");
    if (h.typecode == 1)
        return pic_fail(PIC_ERR_UNSUPPORTED, "colour-mapped TGA; true colour (image type 2) is read");
    if (h.typecode == 3)
        return pic_fail(PIC_ERR_UNSUPPORTED, "grey TGA; true colour (image type 2) is read");
    if (h.typecode != 2)
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA of image type %d; true colour (type 2) is read", h.typecode);
    if (h.bitsperpixel != 24)
        return pic_fail(PIC_ERR_UNSUPPORTED, "TGA with %d bits per pixel; 24 are needed", h.bitsperpixel);
    if (h.width == 0 || h.height == 0)
        return pic_fail(PIC_ERR_CORRUPT, "TGA of %dx%d pixels", h.width, h.height);
    if (h.width > 32767 || h.height > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "TGA of %dx%d pixels; at most 32767 a side are read", h.width,
                        h.height);
    return true;
}

bool pixels_missing() { return pic_fail(PIC_ERR_TRUNCATED, "TGA data ends before its last pixel"); }

size_t pixel_bytes(const tga_header &h) { return (size_t)h.width * 3 * h.height; }

// The pixels, read into a block the reader owns, become the bitmap: blue and
// red change places, rows stored bottom first are turned over and rows
// stored right to left mirrored, all in place.
void take_pixels(PICTURE *pic, const tga_header &h, uint8_t *bitmap)
{
    const size_t row = (size_t)h.width * 3;
    const size_t size = row * h.height;
    for (size_t i = 0; i < size; i += 3)
        std::swap(bitmap[i], bitmap[i + 2]);
    if (!(h.descriptor & 0x20))
        for (size_t top = 0, bottom = h.height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(bitmap + top * row, bitmap + (top + 1) * row, bitmap + bottom * row);
    if (h.descriptor & 0x10)
        for (uint8_t *r = bitmap; r < bitmap + size; r += row)
            for (uint8_t *a = r, *b = r + row - 3; a < b; a += 3, b -= 3)
                std::swap_ranges(a, a + 3, b);
    std::free(pic->Bitmap);
    std::free(pic->Palette);
    pic->Bitmap = bitmap;
    pic->Palette = nullptr;
    pic->PaletteEntries = 0;
    pic->Type = PICT_24BIT;
    pic->Depth = 24;
    pic->Width = (int16_t)h.width;
    pic->Height = (int16_t)h.height;
    pic->Colors = 0;
}

} // namespace

bool pic_tga_plausible(const uint8_t *b, size_t n)
{
    if (n < kHeaderSize || b[1] > 1)
        return false;
    const uint8_t type = b[2], bits = b[16];
    return (type == 1 || type == 2 || type == 3 || run_length(type)) &&
           (bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32);
}

int pic_tga_read_header(std::FILE *stream, tga_header *h)
{
    pic_reason_clear();
    uint8_t b[kHeaderSize];
    if (pic_fread(b, sizeof b, stream) != sizeof b) {
        pic_fail(PIC_ERR_TRUNCATED, "TGA data ends inside its 18-byte header");
        return -1;
    }
    parse_header(b, h);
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
    tga_header h;
    if (pic_tga_read_header(stream, &h) != 0 || !readable(h))
        return -1;
    // The pixels are read before the bitmap exists, so a header that claims
    // more than the file holds fails as soon as the data runs out.
    pic_bytes data;
    if (!pic_read_exact(stream, pixel_bytes(h), data)) {
        pixels_missing();
        return -1;
    }
    take_pixels(pic, h, data.data);
    data.data = nullptr;
    return 0;
}

int pic_tga_read_memory(PICTURE *pic, const uint8_t *data, size_t size)
{
    tga_header h;
    if (size < kHeaderSize) {
        pic_fail(PIC_ERR_TRUNCATED, "TGA data ends inside its 18-byte header");
        return -1;
    }
    parse_header(data, &h);
    size_t pos = kHeaderSize;
    if (!readable(h))
        return -1;
    if (size - pos < h.idsize) {
        pixels_missing();
        return -1;
    }
    pos += h.idsize;
    const size_t n = pixel_bytes(h);
    if (size - pos < n) {
        pixels_missing();
        return -1;
    }
    uint8_t *bitmap = static_cast<uint8_t *>(pic_alloc_large(n));
    if (!bitmap) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return -1;
    }
    std::memcpy(bitmap, data + pos, n);
    take_pixels(pic, h, bitmap);
    return 0;
}

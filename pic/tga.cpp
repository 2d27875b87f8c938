// TGA reader: uncompressed 24-bit true colour.
//
// Header, 18 bytes, 16-bit fields little-endian:
//   0 idsize  1 colmaptype  2 typecode  3-4 colmaporigin  5-6 colmaplength
//   7 colmapbits  8-9 xorigin  10-11 yorigin  12-13 width  14-15 height
//   16 bitsperpixel  17 descriptor (bit 5: rows stored top first)
// then idsize bytes of identification, then width * height pixels of blue,
// green, red, bottom row first unless descriptor bit 5 is set. typecode, the
// colour map fields and the origins are not consulted.
#include "pic.h"
#include "pic_private.h"

#include <algorithm>
#include <cstdlib>
#include <utility>


namespace {

uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

} // namespace

int pic_tga_read_header(std::FILE *stream, tga_header *h)
{
    unsigned char b[18];
    if (std::fread(b, 1, sizeof b, stream) != sizeof b)
        return -1;
    h->idsize = b[0];
    h->colmaptype = b[1];
    h->typecode = b[2];
    h->colmaporigin = le16(b + 3);
    h->colmaplength = le16(b + 5);
    h->colmapbits = b[7];
    h->xorigin = le16(b + 8);
    h->yorigin = le16(b + 10);
    h->width = le16(b + 12);
    h->height = le16(b + 14);
    h->bitsperpixel = b[16];
    h->descriptor = b[17];
    // A file that ends inside its identification field is truncated.
    if (h->idsize != 0 && std::fread(h->idfield, 1, h->idsize, stream) != h->idsize)
        return -1;
    return 0;
}

int pic_istga(std::FILE *)
{
    return 1;
}

int pic_tga_read(PICTURE *pic, std::FILE *stream)
{
    tga_header h;
    if (pic_tga_read_header(stream, &h) != 0)
        return -1;
    // The record holds sizes in 16 signed bits.
    if (h.bitsperpixel != 24 || h.width == 0 || h.height == 0 || h.width > 32767 ||
        h.height > 32767)
        return -1;
    const size_t row = (size_t)h.width * 3;
    const size_t size = row * h.height;
    // The pixels are read before the bitmap exists, so a header that claims
    // more than the file holds fails as soon as the data runs out. The block
    // read becomes the bitmap: blue and red change places, and rows stored
    // bottom first are turned over, all in place.
    pic_bytes data;
    if (!pic_read_exact(stream, size, data))
        return -1;
    uint8_t *bitmap = data.data;
    for (size_t i = 0; i < size; i += 3)
        std::swap(bitmap[i], bitmap[i + 2]);
    if (!(h.descriptor & 0x20))
        for (size_t top = 0, bottom = h.height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(bitmap + top * row, bitmap + (top + 1) * row, bitmap + bottom * row);
    data.data = nullptr;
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
    return 0;
}

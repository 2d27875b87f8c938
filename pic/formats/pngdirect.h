// The PNG reader's own image decoding (pngdirect.cpp, pngunfilter.cpp):
// a non-interlaced PNG held whole in memory inflated in one call through
// libdeflate, its rows unfiltered with the library's kernels and laid out
// as the reader wants them, in the block that holds the result. Private to
// the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The layouts the reader asks for.
enum pic_png_layout {
    PIC_PNG_PACKED, // grey or indexed of 1 to 8 bits: each row's samples as stored, rows back to back
    PIC_PNG_RGB8,   // opaque RGB of 8 or 16 bits: red, green, blue, 16-bit samples' high bytes
    PIC_PNG_RGBA8   // any other true colour or 16-bit grey: red, green, blue, alpha (tRNS as alpha 0)
};

struct pic_png_direct {
    // Input: the whole file (signature checked, chunks reaching IEND) and
    // what its header and tRNS chunk say.
    const uint8_t *data;
    size_t size;
    uint32_t width, height;
    int depth, colour_type;
    pic_png_layout layout;
    size_t min_block; // the block is at least this large (room for 1 to 4-bit samples to unpack)
    bool have_trns;
    uint16_t trns[3]; // grey in [0], or red, green, blue, as the chunk stores them

    // Output: a block from malloc, the image at its start, the
    // caller's to free (it may shrink it to the image).
    uint8_t *pixels;
    // Or, with no pixels: true when the file is refused (the reason
    // recorded), a zlib stream that does not end; false when libspng is to
    // decode it.
    bool refused;
    // The file with its image data replaced by a one-pixel image of the same
    // kind (header, every chunk before and after the image data kept): what
    // the file's chunks say, given to libspng to judge, without inflating
    // the picture twice.
    std::vector<uint8_t> shadow;
};

// Decode d's image. False, nothing allocated, when this path does not take
// the file (interlaced, a zlib window below 32 KiB, a damaged or odd image
// stream): libspng then decodes it, and fails it when it must, unless
// d.refused. Where this returns true, libspng gives the same pixels.
bool pic_png_decode_direct(pic_png_direct &d);
// Whether the own path may decode (pic_png_select_direct, pichooks.h): the
// band reader streams a PNG only then.
bool pic_png_direct_allowed();

// Big-endian words and whole chunks (length, type, body, CRC), as PNG files
// hold them.
uint32_t pic_png_be32(const uint8_t *p);
void pic_png_put_be32(std::vector<uint8_t> &v, uint32_t x);
void pic_png_put_chunk(std::vector<uint8_t> &v, const char *type, const uint8_t *body, size_t len);

// Whether zlib's inflate takes the deflate stream at z (after the zlib
// header) of n bytes to its last block's end: every block header, code and
// symbol as zlib checks them. What libdeflate
// refuses too (distances before the output's start, an output of the wrong
// length) is not looked at.
bool pic_png_deflate_ok(const uint8_t *z, size_t n);
// The same on a stream given in pieces as the check asks for them: next()
// gives the next piece (false when the stream's data has ended).
struct pic_zfeed {
    virtual bool next(const uint8_t **p, size_t *n) = 0;

protected:
    ~pic_zfeed() = default;
};
bool pic_png_deflate_ok_fed(pic_zfeed &feed);

// Undo one row's filter in place against the row above (zeros for the
// first): n bytes, bpp bytes a pixel (1 for fewer than 8 bits), each row
// readable 2 bytes past its end. False for a filter type above 4.
bool pic_png_unfilter_row(int filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp);
// The portable loops alone, which the SIMD path must match.
void pic_png_unfilter_row_portable(int filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp);

// Files the shipped writer does not make, for the tests and the fuzz seeds
// (fixtures.cpp): well-formed and broken files of every form a reader must
// take or refuse.
#pragma once

#include <cstdint>
#include <vector>

#include "picwrite/picwrite.h"

// Interleaved bit planes of w * h values of up to 32 bits (bit p in plane p),
// for ILBM bodies of any depth: 24 planes of red, green, blue (0xBBGGRR), a
// mask plane above the colour planes, hold-and-modify indices.
picwrite_bytes picwrite_planes(const std::vector<uint32_t> &values, int w, int h, int planes);

// A TGA header of any type, with a colour map of map_length entries of
// map_bits when map_length > 0; the caller appends the map's entries and the
// pixels as the file holds them.
struct picwrite_tga_form {
    int type = 2, w = 0, h = 0, bits = 24;
    int descriptor = 0; // bits 0-3 alpha bits, 4 right to left, 5 top first
    int map_origin = 0, map_length = 0, map_bits = 24;
};
picwrite_bytes picwrite_tga_header(const picwrite_tga_form &form);
// TGA run-length coding of n pixels of `bytes` bytes each: two or more equal
// pixels as a run packet, the rest as raw packets, packets crossing rows.
picwrite_bytes picwrite_tga_rle(const uint8_t *pixels, int n, int bytes);

// A PNG chunk: length, type, data and CRC (for files the PNG writer will not
// make).
picwrite_bytes picwrite_png_chunk(const char *type, const picwrite_bytes &data);

// Small BMP, PCX and GIF files laid out byte for byte, for tests and seeds.
// A BMP of a 40-byte info header (or `header` bytes, the fields past 40
// zero but for the masks), the bit masks (in the header when it has room,
// else after it), the colour table (4 bytes an entry) and the pixels as the
// file holds them; a negative h stores rows top first.
picwrite_bytes picwrite_bmp(int w, int h, int bits, int compression, const picwrite_bytes &table, const picwrite_bytes &pixels,
                    uint32_t header = 40, const picwrite_bytes &masks = {});
// A PCX of w x h pixels, `planes` planes of `bits`, rows of `row_bytes` a
// plane, run-length coded, with the 16-entry map (i * 10, i * 20, i * 30),
// then `data` as the file holds it.
picwrite_bytes picwrite_pcx(int w, int h, int bits, int planes, int row_bytes, const picwrite_bytes &data);
// A GIF89a: a screen of sw x sh with a 4-entry global map (black, red,
// green, blue) or none, background index 1, and one frame of fw x fh at
// (x, y) of 2-bit pixels, with a transparent index (or -1). Its LZW codes
// are all 3 bits wide: a clear code before every two pixels.
picwrite_bytes picwrite_gif(int sw, int sh, bool map, int x, int y, int fw, int fh, int transparent,
                    const picwrite_bytes &pixels);
// A GIF89a of img whole: its palette as a 256-entry global map, one frame
// of its pixels LZW coded as encoders code them, the table growing to 4096
// entries from min_size (1 to 11) and then cleared, or with defer_clear
// used full until the data ends. The frame's data: the code size, then
// sub-blocks of 255 bytes, the empty one, the trailer.
picwrite_bytes picwrite_gif_image(const picwrite_image &img, int min_size = 8, bool defer_clear = false);

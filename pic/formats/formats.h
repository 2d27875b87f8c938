// The formats' readers as the front end sees them: their signatures, each
// reader on a whole file in memory, the size each header claims, and the
// dispatch table (picformats.cpp) that picks one. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pic.h"

// What a file's first bytes show, for pic_last_format.
void pic_note_format(const uint8_t *b, size_t n);

// The format signatures the probes look for, on the first n bytes of a file.
bool pic_iff_signature(const uint8_t *b, size_t n); // "FORM", 4 bytes, "ILBM" or "PBM "
bool pic_png_signature(const uint8_t *b, size_t n);
// TGA has no signature; this says whether 18 bytes could be a TGA header (a
// colour-map type of 0 or 1, a known image type and depth). It picks no
// reader, only the reason given when one fails.
bool pic_tga_plausible(const uint8_t *b, size_t n);

// The readers on a whole file held in memory, read in place, by either rule:
// strict, as pic_open reads (the same checks and results as their stream
// forms), or lenient, as pic_open_any reads (every common form). 0 on
// success; on failure non-zero, the reason recorded.
int pic_iff_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool strict); // 0 or 1
int pic_png_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool strict); // 0 or -1
int pic_tga_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool strict); // 0 or -1
// The size each format's header claims, as pic_read_size_memory gives it:
// 0, or -1 (no reason recorded) when there is no such header.
int pic_iff_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_png_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_tga_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);

// The dispatch table (picformats.cpp): a row per format that has a
// signature, in the order they are probed. TGA, which has none, is not a row:
// the front end offers it what no row claims.
struct pic_format {
    // The format's name for pic_last_format when the first n bytes carry its
    // signature; else null.
    const char *(*probe)(const uint8_t *b, size_t n);
    // The reader on a whole file in memory, by either rule.
    int (*read_memory)(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool strict);
    // Whether the strict loads (pic_open, pic_read, pic_read_memory) take the
    // format; a format only pic_open_any reads leaves this false.
    bool strict;
    // The strict reader on a stream at the format's first byte; null when
    // the stream is to be read whole and given to read_memory.
    int (*read_stream)(PICTURE *pic, std::FILE *stream, int flags);
    // The size its header claims; null when it has no such read.
    int (*size_memory)(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
};
// The row whose signature the first n bytes carry, among those the rule
// reads (strict or lenient); null when none does.
const pic_format *pic_format_of(const uint8_t *b, size_t n, bool strict);

// A non-interlaced, opaque true-colour PNG straight to palette entries, row
// by row (pic chunky, without a palette yet): 0, -1 on failure, or 1,
// nothing done, for any other kind of PNG. How the rows of colours become
// indices: through the state of rows of a map (rows in order, on one thread
// at a time; width its rows' width, and a PNG of another width is not
// taken), else a map's nearest entries (its table made), else a table's.
struct pic_row_map {
    pic_rgb_table *table = nullptr;
    const pic_map *map = nullptr;
    pic_map_rows *rows = nullptr;
    size_t width = 0; // 0: any
};
void pic_row_map_put(const pic_row_map &map, const uint8_t *rgb, size_t rows, size_t w, uint8_t *out);
int pic_png_read_nearest_memory(PICTURE *pic, const uint8_t *data, size_t size, const pic_row_map &map);

// The colour map and opacity a header tells (picinfo.cpp), into
// info->palette_entries, info->palette and info->alpha: for PNG, IFF and
// TGA; -1 in both for the formats whose headers are not read that far.
void pic_header_colours(const uint8_t *data, size_t size, pic_info *info);

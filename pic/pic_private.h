// The library's private helpers, shared by its modules; not installed and
// not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pic.h"
#include "support/printfcheck.h"

// Reasons (picreason.cpp). Every public call that can fail starts with
// pic_reason_clear(); each failure records its reason with pic_fail, which
// returns false so that boolean helpers can `return pic_fail(...)`.
void pic_reason_clear();
bool pic_fail(int code, const char *fmt, ...) PRINTF_CHECK(2, 3);
// The kind of data a load met, for pic_last_format (a string literal).
void pic_set_format(const char *name);
// The name of a format the library recognises by its signature and does not
// read (JPEG, GIF, BMP, WebP, TIFF, ..., and IFF of other form types), or null.
const char *pic_foreign_format(const uint8_t *b, size_t n);
// Record why data that no reader takes was refused, from its first n bytes:
// "empty file", or "not a format this library reads", naming the format
// when its signature is known.
void pic_fail_unreadable(const uint8_t *b, size_t n);
// A four-character code as text: the characters when all are printable,
// else their hex value.
struct pic_fourcc {
    char s[12];
};
pic_fourcc pic_fourcc_text(const uint8_t *p);

// What a file's first bytes show, for pic_last_format.
void pic_note_format(const uint8_t *b, size_t n);
// A picture file opened for reading, with its reason cleared; null, the
// reason recorded, when it cannot be opened or is a directory.
std::FILE *pic_open_file(const char *path);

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

// A non-interlaced, opaque true-colour PNG straight to the nearest entries
// of the table's palette, row by row (pic chunky, without a palette yet): 0,
// -1 on failure, or 1, nothing done, for any other kind of PNG.
// How the mapped path turns rows of colours into indices: through a table,
// or, when a ditherer is given, dithered by it (rows in order, on one thread
// at a time; width its rows' width, and a PNG of another width is not taken).
// What the loader that dithers as it reads (picany.cpp) asks of a ditherer
// (picdither.cpp): whether it has had no rows yet, whether it diffuses
// errors, its rows' width, and its palette with the entry count.
bool pic_ditherer_fresh(const pic_ditherer *d);
bool pic_ditherer_diffuses(const pic_ditherer *d);
int pic_ditherer_width(const pic_ditherer *d);
const pic_rgb_t *pic_ditherer_palette(const pic_ditherer *d, int *count);
struct pic_row_map {
    pic_rgb_table *table = nullptr;
    pic_ditherer *ditherer = nullptr;
    size_t width = 0; // 0: any
};
void pic_map_rows(const pic_row_map &map, const uint8_t *rgb, size_t rows, size_t w, uint8_t *out);
int pic_png_read_nearest_memory(PICTURE *pic, const uint8_t *data, size_t size, const pic_row_map &map);
// The remap of pic_remap_24bit and pic_read_nearest_memory: every pixel to
// the nearest of the `count` entries of `palette`, through `table` (made for
// that palette), or, when it is null, through the batch matcher. 8-bit pixels
// that all have an entry in the picture's own palette go by their entries'
// colours; any other picture as 24-bit colours (a chunky one converted first,
// failing as pic_chunky224b does). The picture becomes chunky in a copy of the palette.
// 0, or -1 with the reason recorded.
int pic_remap_to_table(PICTURE *pic, pic_rgb_table *table, const pic_rgb_t *palette, int count);
// One colour's index through the table, on this thread (for searches that
// wait on each answer, such as error diffusion's).
uint8_t pic_rgb_table_find1(pic_rgb_table *t, const uint8_t *rgb);
// The palette a table was made for, and its entry count.
const pic_rgb_t *pic_rgb_table_palette(const pic_rgb_table *t, int *count);
// ByteRun1 from p to end into o to oend, one stream over all rows: control
// n < 128 copies n + 1 bytes, n > 128 repeats the next byte 257 - n times,
// 128 does nothing. A run that would pass either end fails with its reason;
// a stream shorter than the block leaves zeros. With stop_when_full the
// stream ends where the block is full, whatever bytes remain (some encoders
// leave one); otherwise those bytes must be runs of nothing (128).
bool pic_unpack_byterun1(const uint8_t *p, const uint8_t *end, uint8_t *o, uint8_t *oend, bool stop_when_full);

// Pixels and colours a reader or a conversion decoded, for pic_take.
struct pic_decoded {
    int8_t type;                  // a PictureType
    int8_t depth;
    int width, height;
    uint8_t *bitmap;              // the record takes it
    pic_rgb_t *palette = nullptr; // the record takes it; or null
    int32_t entries = 0;          // whole entries in palette
    int16_t colors = 0;           // Colors without a palette: the count of
                                  // values a pixel may take, 0 for true colour
    int32_t translucent = 0;
    uint8_t *alpha = nullptr;     // the record takes it (PIC_KEEP_ALPHA); or null
};
// Fill the record from what was decoded, freeing the blocks it held before.
// With a palette, Colors is its entry count, at most 32767. PIC_NO_PALETTE in
// flags drops the palette: Colors is then d.colors, as without one. Only with
// PIC_KEEP_ALPHA is Alpha set: to d.alpha when some pixel is translucent,
// else null; without it d.alpha is freed and the record's Alpha left alone.
void pic_take(PICTURE *pic, const pic_decoded &d, int flags);
// The same for a remap or a dithering: the record, of the same size, becomes
// chunky `indices` into `palette` of `count` entries (both taken), its
// TranslucentPixels and Alpha as they were.
void pic_take_indices(PICTURE *pic, uint8_t *indices, pic_rgb_t *palette, int count);
// Colors for a palette of `entries` entries: the count, at most 32767.
int16_t pic_palette_colors(int32_t entries);

// A new record with its pointers cleared; null, the reason recorded, when
// out of memory.
PICTURE *pic_new_record();
// A reader's result: the picture in the layout asked for (type -1: as
// read), or null, the picture freed, when reading or converting failed.
PICTURE *pic_finish(PICTURE *pic, int status, int type);

// Nearest-colour indices for n queries through the thread's cached matcher
// for this palette, building it first when `build` is set; without one, the
// plain search (picmatch.cpp).
void pic_closest_colors_cached(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                               bool build, uint8_t *out);

// The entries of m that can be nearest somewhere in the box of colours lo[c]
// to lo[c] + span (span below 32, the box inside one of the matcher's boxes
// of 32 levels), in index order, into index[]; returns how many (at least 1).
int pic_matcher_candidates(const pic_matcher *m, const int32_t *lo, int32_t span, uint8_t *index);

// The true-colour table this thread keeps for the last palette it remapped
// 24-bit pictures to (pic_remap_24bit), built now unless it is already that
// palette's; the previous one is freed first. Null when out of memory.
pic_rgb_table *pic_rgb_table_cached(const pic_rgb_t *palette, int count);

// The 64 x 64 blue-noise mask's ranks (0 to 4095, row by row), made anew by
// void and cluster (picdither.cpp): what picbluenoise.h holds, for the test
// that checks it.
void pic_blue_noise_make(int *ranks);

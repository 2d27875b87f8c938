// The picture library's entry points of before for loading and mapping,
// each now a case of pic_load or a pic_map (pic.h): kept for one release,
// marked deprecated, then removed. Included by pic.h; a program that
// defines PIC_NO_DEPRECATION_WARNINGS before it sees no warnings.
#pragma once

#include "pic.h"

#if defined(PIC_NO_DEPRECATION_WARNINGS)
#define PIC_DEPRECATED(why)
#elif defined(__cplusplus) && __cplusplus >= 201402L
#define PIC_DEPRECATED(why) [[deprecated(why)]]
#elif defined(__GNUC__)
#define PIC_DEPRECATED(why) __attribute__((deprecated(why)))
#else
#define PIC_DEPRECATED(why)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- The loads of before, each a case of pic_load ----------------------------

// Load a picture in the layout its file holds, converting nothing: IFF as
// pic_readiff reads it (planar or chunky), PNG as chunky or 24-bit, and
// anything else as pic_open_any reads TGA (every common type). For callers
// that take more than one layout, so that a file is read once. Null on
// failure.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_open_native(const char *path, int flags);
// The same two loads from a whole file the caller holds in memory (size
// bytes at data), parsed in place; the block stays the caller's and may be
// freed once the call returns. For callers that read files themselves, to
// tell a read error from a bad picture.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_read_memory(const uint8_t *data, size_t size, int type, int flags);
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_read_memory_native(const uint8_t *data, size_t size, int flags);
// The size a whole file in memory claims for its picture, read from its
// header (IFF's BMHD, PNG's IHDR, a TGA header of a kind TGA defines, BMP's
// and PCX's headers, a GIF's screen, a JPEG's frame header)
// without decoding a pixel, so that a caller can refuse a picture by its
// size before paying for it. 0 with *width and *height set, or -1 when no
// header of those formats is there. The sizes are the file's claim: a load
// may still fail.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") int pic_read_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_open_any(const char *path, int flags);
// The same on an open stream, read to its end; the stream stays open.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_read_any(FILE *stream, int flags);
// The same on a whole file in memory, as pic_read_memory takes it.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_read_any_memory(const uint8_t *data, size_t size, int flags);

// ---- The remap to a palette of before, one table a call ----------------------

// Map a 24-bit picture pixel by pixel to the nearest of the 256 entries of
// `palette` (smallest squared distance, lowest index on ties): it becomes
// PICT_8BIT_CHUNKY holding those indices, with a copy of `palette` as its
// own. 0 on success; -1 for another layout or when out of memory (the
// picture is then unchanged). Makes a true-colour table (see
// pic_rgb_table_new) for the call: many pictures to one palette share one
// through a map (pic_map_new, pic_map_picture).
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") int pic_remap_24bit(PICTURE *pic, const pic_rgb_t *palette);

// ---- The batch searches and the true-colour table of before: a map holds both ---

// One batch without a matcher of the caller's (count 1 to 256). Large batches
// build one for the call.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") void pic_find_closest_colors(const pic_rgb_t *queries, int n, const pic_rgb_t *palette,
                             int count, uint8_t *out);

// A matcher for this palette owned by the library: made at the first call
// for the palette and kept, for every thread, until the process ends (so
// each palette asked for costs its matcher for good; pic_matcher_new gives
// one the caller frees). Null for a count outside 1 to 256 or when out of
// memory.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") const pic_matcher *pic_matcher_cached(const pic_rgb_t *palette, int count);

// The same search for true-colour pixels at a few nanoseconds each: a table
// of the nearest entry for every 24-bit colour, filled 8 x 8 x 8 colours at a
// time as queries reach them, with results identical to
// pic_find_closest_color. pic_rgb_table_new copies a palette of 1 to 256
// entries and allocates at once a 128 KiB directory and 16.1 MiB of room for
// the table's blocks (null, with its reason, for another count or when out of
// memory); pages are first written as their colours are asked for.
// pic_rgb_table_find writes the indices of n pixels (red, green, blue bytes at
// rgb[3 i]) to out[0 .. n - 1], spread over the threads pic_set_threads
// allows when n is large (a million pixels gain). It fills the table as it
// goes, and any number of threads may find colours in one table at once:
// the results never depend on which thread filled what.
typedef struct pic_rgb_table pic_rgb_table;
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") pic_rgb_table *pic_rgb_table_new(const pic_rgb_t *palette, int count);
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") void pic_rgb_table_find(pic_rgb_table *t, const uint8_t *rgb, size_t n, uint8_t *out);
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") void pic_rgb_table_free(pic_rgb_table *t);
// A whole file in memory, any picture pic_read_any_memory reads, straight to
// the nearest entries of the table's palette: a PICT_8BIT_CHUNKY picture of
// those indices with a copy of the palette as its own, exactly what reading
// it, converting it to 24-bit and pic_remap_24bit to that palette give (an
// 8-bit picture is searched by its entries' colours). Bounds, failures and
// reasons are the reader's; a pixel without an entry in its own colour map
// fails as pic_convert does. The mapping spreads over the threads
// pic_set_threads allows. A non-interlaced, opaque true-colour PNG is
// decoded whole by the library's own decoder where it takes the file, and
// mapped (memory: the colours and the indices); where it does not, libspng
// decodes it a band of rows at a time, each band mapped as it comes, on
// other threads beside the decoding when allowed (memory: the indices plus a
// few bands). Null on failure, the reason recorded.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_read_nearest_memory(const uint8_t *data, size_t size, pic_rgb_table *table);

// ---- The dithering calls of before, each made on a map -----------------------

// A caller-owned record; pic_dither_defaults fills it.
typedef struct pic_dither_options {
    int mode;              // a pic_dither_mode
    int strength;          // 0 to PIC_DITHER_FULL: the share of error spread or of the pattern's amplitude
    int serpentine;        // error diffusion: non-zero scans odd rows right to left
    int transparent;       // -1, or the entry (below count) for pixels whose alpha is below alpha_threshold
    int alpha_threshold;   // 0 to 256: alpha values below it are transparent
    uint8_t excluded[256]; // non-zero: entry i is never chosen (entries at or past count are ignored)
} pic_dither_options;
// No dithering, full strength, serpentine, no transparent entry, threshold
// 128, nothing excluded.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") void pic_dither_defaults(pic_dither_options *opt);

// width x height pixels (red, green, blue bytes at rgb[3 i]), with their
// opacity at alpha[i] (null: all opaque), to entries of the count (1 to 256)
// entries of palette, written to out[0 .. width * height - 1]. 0, or -1 with
// the reason recorded: options outside their bounds, every entry excluded,
// width outside 1 to 32767, out of memory.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") int pic_dither_pixels(const uint8_t *rgb, const uint8_t *alpha, int width, int height, const pic_rgb_t *palette,
                      int count, const pic_dither_options *opt, uint8_t *out);
// The same on a picture in place: a 24-bit one, or an 8-bit chunky one by
// its entries' colours, becomes PICT_8BIT_CHUNKY of those entries with a
// copy of the palette as its own (Colors and PaletteEntries count); Alpha is
// read and kept. 0, or -1 (the picture unchanged unless an 8-bit picture's
// widening succeeded and the dithering then ran out of memory).
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") int pic_remap_dither(PICTURE *pic, const pic_rgb_t *palette, int count, const pic_dither_options *opt);
// The same a band of rows at a time, for callers that decode or encode
// rows as they go: a ditherer for rows of `width` pixels (null, with the
// reason, as pic_dither_pixels fails), then rows given top to bottom in
// bands of any size; the result is the whole call's, whatever the bands.
// One ditherer is used by one thread at a time.
typedef struct pic_ditherer pic_ditherer;
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") pic_ditherer *pic_ditherer_new(const pic_rgb_t *palette, int count, int width, const pic_dither_options *opt);
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") void pic_ditherer_rows(pic_ditherer *d, const uint8_t *rgb, const uint8_t *alpha, int rows, uint8_t *out);
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") void pic_ditherer_free(pic_ditherer *d);
// A whole file in memory, any picture pic_read_any_memory reads, dithered by
// a fresh ditherer (given no rows yet; it takes them all) made for the
// picture's width, which pic_read_size_memory tells: a PICT_8BIT_CHUNKY
// picture of the ditherer's entries with a copy of its palette as its own,
// exactly what pic_dither_pixels gives the picture's 24-bit colours and
// opacity. The picture's Alpha and TranslucentPixels are kept as
// PIC_KEEP_ALPHA reads them. A non-interlaced, opaque true-colour PNG is
// decoded and dithered a band of rows at a time (on two threads when
// pic_set_threads allows them), so its colours are never held whole. Null on
// failure, the reason recorded: the reader's, or a picture of another width.
PIC_DEPRECATED("use pic_load or a pic_map (pic.h)") PICTURE *pic_read_dither_memory(const uint8_t *data, size_t size, pic_ditherer *d);

#ifdef __cplusplus
} // extern "C"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
struct pic_rgb_table_deleter {
    void operator()(pic_rgb_table *t) const { pic_rgb_table_free(t); }
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
using pic_rgb_table_ptr = std::unique_ptr<pic_rgb_table, pic_rgb_table_deleter>;
#endif

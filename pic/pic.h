// pic: load raster pictures (IFF ILBM / PBM, PNG, TGA; BMP, PCX, GIF, JPEG,
// netpbm, QOI) into one in-memory record, convert between pixel layouts,
// and map colours to palettes. pic_load is the one loading call: the strict
// rule reads ILBM of 8 planes, PBM, PNG and uncompressed 24-bit TGA, the
// lenient rule every common form of all of them. A pic_map maps pictures,
// rows and loads to a palette, nearest or dithered.
//
// A C interface (usable from C and C++), with thin C++ conveniences at the
// end. The library never prints and never exits. Loaders return a record or
// null; the calls the picture format's first description gave return 0 on
// success and 1 or -1 on failure, as each declaration says; every call
// added since returns 0 or -1. Results marked PIC_NODISCARD must be
// checked. A failed conversion leaves the picture untouched.
//
// Threads, once for every call: a call's objects are the caller's to keep
// to one thread at a time (a PICTURE, a pic_map_rows, a stream), except a
// pic_map and a pic_matcher, which never change once made and may be used by
// any number of threads at once. The reason of a failure (below) is kept
// per thread. pic_set_threads is process-wide; the work it spreads gives the
// same bytes for every count. The library keeps no other state per thread.
//
// Bad input: every file is treated as hostile. On any input the readers stay
// within their buffers, terminate, and report failure; whatever they
// allocated is released by pic_free. No block they allocate exceeds what the
// file can fill: a TGA's pixels are read before its bitmap exists, an IFF
// bitmap is at most 64 times its BODY plus one row (ByteRun1 expands two
// bytes to at most 128; pic_open_any's chunky pixels, 8 from a planar byte,
// 512 times), and a PNG's picture is allowed only when its packed rows fit in
// 1032 times the file (deflate's limit), at most 8 times them (1-bit pixels
// unpacked), its other blocks, libspng's included, at most 1032 times the
// file plus one row. A small file that claims a huge picture fails before it
// allocates.
//
// Caps: Width and Height are 1 to 32767 (the record holds them in 16 bits).
//
// Sections: why a call failed; the record and the lenient rule; the
// loading call; layout conversions; threads; colour search; dithering
// modes; the colour map; the format-level entry points; C++ conveniences.
// The entry points of before are in picdeprecated.h (included at the end).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Results that must be checked: a compiler that can tell warns when a
// caller drops one (C++17 and C23 attributes, else the GNU one).
#if defined(__cplusplus) && __cplusplus >= 201703L
#define PIC_NODISCARD [[nodiscard]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L
#define PIC_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define PIC_NODISCARD __attribute__((warn_unused_result))
#else
#define PIC_NODISCARD
#endif

#ifdef __cplusplus
#include <memory>
extern "C" {
#endif

// ---- Why a call failed -----------------------------------------------------
// The entry points keep their results (null, 1 or -1, as each says). Besides,
// the loaders, the format readers, the conversions and the remaps clear a
// record kept per thread on entry and, when they fail, leave in it a code
// and a text saying why: "empty file", "not a format this library reads
// (WebP data)", "PNG data ends inside IDAT", "ILBM with 5 planes; 8 are
// needed". Read it right after the failed call, on the same thread; the next
// such call replaces it. Texts are short phrases without a final stop, meant
// to follow a file name ("x.png: PNG data ends inside IDAT"), and name no
// paths.
enum pic_error {
    PIC_ERR_NONE = 0,    // the last such call succeeded
    PIC_ERR_OPEN,        // the file does not open or is no file (the system's text)
    PIC_ERR_READ,        // reading failed (the system's text)
    PIC_ERR_EMPTY,       // the file holds no bytes
    PIC_ERR_FORMAT,      // data of no format this library reads (named when known)
    PIC_ERR_TRUNCATED,   // the data ends before what it announces
    PIC_ERR_CORRUPT,     // the data contradicts itself or its format
    PIC_ERR_UNSUPPORTED, // a valid file of a kind this library does not read
    // 8 is not given (it was the code for a build without PNG)
    PIC_ERR_TOO_LARGE = 9, // sizes beyond the record's caps or what the file can hold
    PIC_ERR_MEMORY,      // out of memory
    PIC_ERR_TRUE_COLOUR, // true colour where 8-bit pixels were asked for
    PIC_ERR_LAYOUT,      // a layout conversion this picture does not allow
    PIC_ERR_PALETTE,     // no colour map, or pixels without an entry in it
    PIC_ERR_ARGUMENT,    // an argument outside its bounds (the bounds named)
    PIC_ERR_NROF
};
// The code of this thread's last failure (PIC_ERR_NONE after a success).
int pic_last_error(void);
// Its text; "" after a success. Valid until the thread's next such call.
const char *pic_last_reason(void);
// The kind of data this thread's last load met, whether it succeeded or not:
// "ILBM", "PBM", "PNG", "TGA", "BMP", "PCX", "GIF", "JPEG" (the last four
// read by pic_read_any only), a format it recognised and does not read
// ("WebP", "TIFF", ...), or "" when it could not tell.
const char *pic_last_format(void);

// ---- The record and loading ------------------------------------------------

// One palette entry: red, green, blue, each 0 to 255. A palette is an array of
// entries, so a 256-colour palette is 768 bytes and `uint8_t pal[256][3]`
// passes as `const pic_rgb_t *` directly.
typedef uint8_t pic_rgb_t[3];

// Pixel layouts of PICTURE::Bitmap.
enum PictureType {
    PICT_8BIT_CHUNKY = 0,        // 1 byte per pixel (palette index), Width bytes a row, top row first
    PICT_8BIT_CHUNKY_X = 1,      // the same bytes as four planes: columns 0 mod 4, then 1, 2, 3 mod 4
    PICT_PLANAR_INTERLEAVED = 2, // ILBM rows: Depth planes of ((Width + 15) >> 4) * 2 bytes, MSB leftmost
    PICT_24BIT = 3,              // red, green, blue per pixel, top row first; no palette
    PICT_8BIT_RLE = 4,           // declared only; nothing produces or accepts it
    PICT_NROF
};

// Loader flags.
enum {
    PIC_NO_PALETTE = 1, // do not load the colour map (any format): Palette stays
                        // null, Colors the count of values a pixel may take
    PIC_KEEP_ALPHA = 2  // keep the file's opacity in Alpha
};

typedef struct Picture {
    int8_t Type;      // a PictureType
    int8_t Depth;     // bit planes (IFF) or 24 (true colour)
    int16_t Width;    // pixels
    int16_t Height;   // pixels
    int16_t Colors;   // palette entries as the file announces them (0 for true colour)
    uint8_t *Bitmap;  // owned; layout given by Type
    pic_rgb_t *Palette; // owned, or null
    // The number of whole entries the Palette block really holds. Colors may
    // differ from it (a "CMAP" before the "BMHD" leaves Colors = 1 << planes);
    // every lookup in the library stays below PaletteEntries. A caller that
    // fills Palette by hand sets this too.
    int32_t PaletteEntries;
    // Pixels the file marks as not fully opaque (PNG alpha or tRNS), whose
    // colours are kept as stored; 0 for formats without transparency.
    int32_t TranslucentPixels;
    // Owned, or null: the opacity of every pixel, 0 clear to 255 opaque,
    // Width bytes a row, top row first, whatever the Type (the conversions
    // leave it valid). A load fills it only when given PIC_KEEP_ALPHA and
    // the file marks a pixel as not fully opaque (TranslucentPixels > 0);
    // null means every pixel is opaque. pic_free frees it.
    uint8_t *Alpha;
} PICTURE;

// Load a picture in the requested layout (a PictureType), or return null.
// The format is found from the data: IFF and PNG by their signatures; what is
// neither is offered to the TGA reader when PICT_24BIT is asked for.
PIC_NODISCARD PICTURE *pic_open(const char *path, int type, int flags);
// The same on an open stream, which stays open where reading stopped.
PIC_NODISCARD PICTURE *pic_read(FILE *stream, int type, int flags);

// The lenient rule (PIC_RULE_LENIENT), for callers that take whatever
// artwork they are given: every common picture, the file's pixels in the
// nearer of two layouts, PICT_8BIT_CHUNKY
// with its colour map, or PICT_24BIT. Null on failure. pic_convert(pic,
// PICT_24BIT) then gives true colour in either case.
//   IFF ILBM  1 to 8 planes: chunky, the colour map as stored (Depth the
//             planes); extra half-brite (CAMG 0x80, 6 planes): chunky, the
//             map widened to the 64 colours shown; hold-and-modify (CAMG
//             0x800, HAM6 and HAM8): 24-bit, the colours shown; 24 planes,
//             and 32 with alpha: 24-bit. A mask plane (masking 1) is
//             skipped. A ByteRun1 body ends where the bitmap is full.
//   IFF PBM   as pic_open reads it, but for bytes after a full bitmap.
//   PNG       as pic_open reads it.
//   TGA       types 1, 2, 3, 9, 10, 11 (colour-mapped, true colour, grey;
//             raw and run-length coded), 8, 15, 16, 24 and 32 bits a pixel,
//             and uncoded 1-bit grey, colour maps of 15 to 32 bits, all four
//             origins. 8-bit indices and grey: chunky with the map (or a
//             grey ramp, black and white for 1 bit); the others 24-bit. A
//             colour index outside the map is black (the palette lengthened
//             to hold it); a last packet past the last pixel gives what
//             remains.
//   BMP       1, 2, 4 and 8 bits (chunky with the colour table; RLE8 and
//             RLE4 too), 16, 24 and 32 bits (24-bit; bit fields too), rows
//             bottom or top first. Run-length pixels left out are index 0,
//             an index past the table is black.
//   PCX       1 bit in 1 to 4 planes, 2, 4 and 8 bits in one (chunky with
//             the header's map, the 256 entries at the end, or greys), 8
//             bits in 3 planes (24-bit).
//   GIF       the first frame on its screen, chunky with its colour map;
//             pixels off the frame take the transparent index, else the
//             background; TranslucentPixels counts the transparent ones.
//   JPEG      grey: chunky with a grey ramp; colour, CMYK included: 24-bit,
//             as libjpeg decodes it by default. No Exif turn is applied.
// Colours are kept as stored and TranslucentPixels counts the pixels that
// are not fully opaque. Flags: PIC_NO_PALETTE leaves a chunky picture
// without its colour map; PIC_KEEP_ALPHA puts the opacity in Alpha, from
// PNG (alpha channels, tRNS of every colour type), TGA (the alpha bits of
// 16- and 32-bit pixels and colour-map entries) and ILBM (32 planes' alpha,
// a mask plane, the transparent colour of masking 2, which PBM has too; the
// mask and the colour count as translucent only with the flag).
// The file is read whole. Bounds as for pic_open, but chunky pixels from
// bit planes or runs may take up to 512 times the file (plus 1 MiB) in one
// block: a 1-plane ByteRun1 body unpacks to 8 pixels a byte. A BMP, PCX,
// GIF or JPEG bitmap is held to the same 512 times its file plus 1 MiB, and
// libjpeg's own memory too (a progressive JPEG of more than 1000 scans
// fails).

// Release a record with its bitmap and palette. Null is ignored.
void pic_free(PICTURE *pic);

// ---- The loading call --------------------------------------------------------
// One call for every load: a source (a path, an open stream or a whole file
// in memory) and an options record. The rule picks the readers: strict, as
// pic_open reads (IFF of 8 planes and PBM, PNG, uncompressed 24-bit TGA when
// PICT_24BIT is asked for), or lenient, as pic_open_any reads (every form of
// every format, see above). The picture comes in the layout asked for, or as
// the file holds it; with a map, mapped to the map's entries as it is read
// (an opaque true-colour PNG band by band, its colours never held whole, on
// the threads pic_set_threads allows). A ceiling on pixels refuses a picture
// by its header, before anything is decoded.

enum pic_source_kind { PIC_SOURCE_PATH = 0, PIC_SOURCE_STREAM = 1, PIC_SOURCE_MEMORY = 2 };
// Where a picture comes from: `path`; `stream`, read from where it stands and
// left open (where the strict rule's reading stopped; at its end once it had
// to be read whole: by the lenient rule, a ceiling or a map); or `size`
// bytes at `data`, parsed in place and the caller's again once the call
// returns.
typedef struct pic_source {
    int kind; // a pic_source_kind
    const char *path;
    FILE *stream;
    const uint8_t *data;
    size_t size;
} pic_source;

typedef struct pic_map pic_map; // the colour map (below)

enum pic_rule { PIC_RULE_STRICT = 0, PIC_RULE_LENIENT = 1 };
#define PIC_LAYOUT_NATIVE (-1) // the layout the file holds: no conversion

// A caller-owned record; pic_load_defaults fills it.
typedef struct pic_load_options {
    int rule;           // a pic_rule
    int layout;         // a PictureType to convert to, or PIC_LAYOUT_NATIVE
    int flags;          // PIC_NO_PALETTE, PIC_KEEP_ALPHA
    int64_t max_pixels; // more than 0: a picture of more pixels fails (PIC_ERR_TOO_LARGE), by its header when it has one
    const pic_map *map; // null, or the map the picture is mapped through (layout PIC_LAYOUT_NATIVE or
                        // PICT_8BIT_CHUNKY); a map with a transparent entry has the opacity read too, and kept
} pic_load_options;
// The strict rule, PICT_8BIT_CHUNKY, no flags, no ceiling, no map: what the
// tool loads with.
void pic_load_defaults(pic_load_options *opt);
// The picture, or null with the reason (the source's, the reader's, the
// conversion's or the map's; options outside their bounds:
// PIC_ERR_ARGUMENT). Null options are the defaults.
PIC_NODISCARD PICTURE *pic_load(const pic_source *src, const pic_load_options *opt);

// What a picture's header says, read without decoding a pixel.
typedef struct pic_info {
    int32_t width, height;   // as the header claims them (a load may still fail)
    const char *format;      // as pic_last_format names it (a string literal)
    int palette_entries;     // entries of its colour map; 0 for true colour; -1 when the header does not tell
    pic_rgb_t palette[256];  // the first min(palette_entries, 256) of them
    int alpha;               // 1: the file may mark pixels as not fully opaque (an alpha channel, tRNS, alpha bits, a
                             // mask or transparent colour); 0: it cannot; -1: the header does not tell
} pic_info;
// The header of the picture at src, by the lenient rule's formats: at most
// the first MiB of the file is read (a stream is put back where it stood
// when it can seek). 0, or -1 with the reason (no header of those formats:
// PIC_ERR_FORMAT, or the source's).
PIC_NODISCARD int pic_load_info(const pic_source *src, pic_info *info);

// ---- The band reader -------------------------------------------------------
// A picture handed out band by band, top to bottom, as it is decoded, for
// callers that work on rows as they come (convert, encoders) and need never
// hold the whole picture. The bands are what pic_load gives, cut in rows:
// their colours joined are the picture pic_load gives with the same options
// in PICT_24BIT, their opacities its Alpha, their indices (with a map) its
// mapped picture. Every band but the last has the same number of rows, a
// number that depends on the picture's width alone (never on the threads).
//
// A non-interlaced PNG is decoded as it is read: the file in pieces (a
// memory source parsed in place), inflated a few bands ahead of the caller
// on a thread of its own when pic_set_threads allows a second, so that only
// a few bands are held. A raw PNM or PAM, a QOI, and (from a file whose
// size is known: memory, a file that can seek) a TGA or uncompressed BMP
// stored top row first are decoded as they are read too, on the caller's
// thread, the file in pieces through one buffer; a fault in their pixels
// fails the band that meets it. Every other picture (interlaced PNG, the
// formats whose rows do not come top down or that are read whole) is
// decoded whole at pic_reader_new, then handed out in bands.
typedef struct pic_band {
    int y, rows, width;     // the band is rows [y, y + rows) of `width` pixels
    const uint8_t *rgb;     // rows * width * 3 bytes: the source colours (16-bit samples narrowed as
                            // pic_load narrows them; grey and indexed widened to RGB)
    const uint8_t *alpha;   // rows * width opacities, or null (every pixel of the band opaque, or alpha not asked for)
    const uint8_t *indices; // with a map in the options: rows * width of its entries; else null
} pic_band;
typedef struct pic_reader pic_reader;
// Opens src with the load options (rule, flags such as PIC_KEEP_ALPHA,
// max_pixels, map; layout must be PIC_LAYOUT_NATIVE or PICT_24BIT; null
// options: the strict rule, PIC_LAYOUT_NATIVE, nothing else) and fills
// *info from the header when info is not null. The opacity is given when
// the flags have PIC_KEEP_ALPHA or the map has a transparent entry. Null,
// with the reason, when the source does not open, its header is refused
// (or, for a picture decoded whole, its pixels), or options are outside
// their bounds (PIC_ERR_ARGUMENT). info's width and height are the
// bands' (where a lenient reading differs from its header's claim). A
// stream is read from where it stands to the picture's end, or to its end;
// a memory source must stay valid until pic_reader_free; the map must
// outlive the reader.
PIC_NODISCARD pic_reader *pic_reader_new(const pic_source *src, const pic_load_options *opt, pic_info *info);
// The next band: 1 (band filled; its pointers valid until the next call or
// free), 0 after the last row, -1 with the reason (pic_last_reason) on bad
// or cut input, and again -1 on every call after that.
PIC_NODISCARD int pic_reader_next(pic_reader *r, pic_band *band);
// Ends the reading (a decode still running is stopped) and frees it. Null
// is ignored.
void pic_reader_free(pic_reader *r);

// ---- Layout conversions ----------------------------------------------------

// Convert in place to the requested layout: 0 on success, non-zero on failure.
PIC_NODISCARD int pic_convert(PICTURE *pic, int type);

// The single steps, in place.
PIC_NODISCARD int pic_iplanar2chunky(PICTURE *pic); // 8-plane interleaved -> chunky; 0 or 1
PIC_NODISCARD int pic_chunky2xchunky(PICTURE *pic); // chunky (Width % 4 == 0) -> four planes; 0 or 1
PIC_NODISCARD int pic_chunky224b(PICTURE *pic);     // chunky with palette -> 24-bit; 0 or -1
// 1 when the picture is 8-bit chunky with a palette in which every pixel has
// an entry (its indices and map can be used as they stand, and the step to
// 24-bit and pic_remap take it), else 0.
int pic_is_indexed(const PICTURE *pic);
// One row of `width` chunky pixels as ILBM's 8 interleaved bit planes, for
// writers: plane p (bit p of every pixel) at planes[p * plane_row], plane_row
// being ((width + 15) >> 4) * 2 bytes, the leftmost pixel in each byte's top
// bit, the padding bits 0. What pic_iplanar2chunky reads back as the row.
void pic_chunky_row_to_planes(const uint8_t *pixels, int width, uint8_t *planes);

// Remap an 8-bit picture's pixels from its own palette to the 256 entries of
// `palette`. 0 on success; -1 for another layout, for a picture without a
// palette, or when a pixel has no entry in the picture's own palette.
PIC_NODISCARD int pic_remap(PICTURE *pic, const pic_rgb_t *palette);

// ---- Threads ---------------------------------------------------------------
// How many threads the library may use for one call's work, for the whole
// process: 1 (the default) runs everything on the calling thread and starts
// no thread; n > 1 allows at most n (up to 256), the caller's included; 0 as
// many as the machine lets this process run on. The threads start at the
// first call that gains from them and are joined when the count changes.
// Returns the count now in effect; a negative n changes nothing and just
// returns it. Results are the same bytes for every count. A change waits for
// work another thread has spread over the threads to end.
int pic_set_threads(int n);

// ---- Colour search ---------------------------------------------------------

// Index of the palette entry nearest to (r, g, b) (only the low 8 bits of each
// count): smallest squared distance, lowest index on ties; 0 when count is 0.
int pic_find_closest_color(int r, int g, int b, const pic_rgb_t *palette, int count);

// The entry nearest to (r, g, b) under `metric` (a pic_metric, below),
// lowest index on ties, by trying every entry; 0 when count is 0. An
// unknown metric searches by RGB.
int pic_find_closest_color_metric(int r, int g, int b, const pic_rgb_t *palette, int count, int metric);
// CIE L*a*b* (D65) of an 8-bit sRGB colour, and the CIEDE2000 difference of
// two L*a*b* colours (weights 1; symmetric, 0 for equal ones).
void pic_lab_from_srgb(int r, int g, int b, double lab[3]);
double pic_ciede2000(const double p[3], const double q[3]);

// The same search for many queries, with identical results. A matcher is
// built once for a palette of 1 to 256 entries (null, with its reason, for
// another count or when out of memory) and then answers any number of
// queries, writing indices to out[0 .. n - 1]. It copies the palette. Uses
// AVX2 where the processor has it.
typedef struct pic_matcher pic_matcher;
PIC_NODISCARD pic_matcher *pic_matcher_new(const pic_rgb_t *palette, int count);
void pic_matcher_find(const pic_matcher *m, const pic_rgb_t *queries, int n, uint8_t *out);
void pic_matcher_free(pic_matcher *m);
// The inverse colour map of the 15-bit grid: out[i - first] is the index
// nearest to (8 * (i & 31), 8 * ((i >> 5) & 31), 8 * (i >> 10)) for every i
// from first to first + count - 1 (within 0 to 32767), exactly what
// pic_matcher_find gives for those colours. Fastest for slabs of 4096.
void pic_matcher_find_grid15(const pic_matcher *m, int first, int count, uint8_t *out);

// ---- Dithering -------------------------------------------------------------
// True-colour pixels to a palette's entries, dithered or not, with entries
// kept out of the result and an entry for transparent pixels.
//
// In every mode each pixel's entry is the exact nearest allowed entry
// (squared RGB distance, lowest index on ties) to the colour the mode asks
// for; allowed are the entries neither excluded nor the transparent one.
// Fixed pixels are left out of the dithering: a pixel whose alpha is below
// alpha_threshold takes the transparent entry (when one is given), and a
// pixel whose colour is exactly an allowed entry takes that entry (the
// lowest such index). Error diffusion takes no error from fixed pixels and
// spreads none into them (error that reaches one is dropped); ordered
// patterns do not move them. So a picture whose colours are all allowed
// entries comes out index for index as without dithering, in every mode.
//
// Error diffusion runs row by row, left to right, or with `serpentine`
// every odd row right to left; the colour asked for is the pixel's plus the
// error it has received, rounded to whole levels and clamped to 0..255, and
// the error spread on is that colour less its entry's, times strength / 256.
// Ordered modes move each pixel's colour c along the line from its nearest
// allowed entry e: the colour asked for is c + s (c - e), clamped, s = 4 (2m
// + 1 - n) / 2n times strength / 256 (so from -2 to 2), m the rank of the
// pixel's pattern cell (its column and row modulo the pattern's side) among
// the pattern's n cells. Blue noise is a 64 x 64 mask of ranks the library
// makes itself, deterministically, by void and cluster. Integer arithmetic
// throughout: the same bytes on every machine and every path.
enum pic_dither_mode {
    PIC_DITHER_NONE = 0,            // the plain nearest entry
    PIC_DITHER_FLOYD_STEINBERG = 1, // error diffusion over 4 neighbours (/16)
    PIC_DITHER_SIERRA = 2,          // three rows, 10 neighbours (/32)
    PIC_DITHER_SIERRA_LITE = 3,     // two rows, 3 neighbours (/4)
    PIC_DITHER_ATKINSON = 4,        // 6 neighbours of 1/8 each; a quarter of the error dropped
    PIC_DITHER_JJN = 5,             // Jarvis, Judice and Ninke: three rows, 12 neighbours (/48)
    PIC_DITHER_BAYER2 = 6,          // ordered, 2 x 2 Bayer matrix
    PIC_DITHER_BAYER4 = 7,          // ordered, 4 x 4
    PIC_DITHER_BAYER8 = 8,          // ordered, 8 x 8
    PIC_DITHER_BLUE_NOISE = 9,      // ordered, 64 x 64 blue-noise mask
    PIC_DITHER_NROF
};
#define PIC_DITHER_FULL 256

// ---- The colour map ------------------------------------------------------
// One object for every mapping of colours to a palette: made once from a
// palette, the entries allowed, the transparent entry and the dithering
// (nearest entry is the mode PIC_DITHER_NONE), it holds what the mapping
// needs (a batch matcher over the allowed entries, and the true-colour table
// over them, made on first use) and then maps pictures whole, files as they
// are read (pic_load with the map in its options) and rows band by band,
// each with the rules of the dithering section above.
//
// Threads: a map never changes once made. Any number of threads may map
// through one map at once, and one map serves every picture to its palette,
// so that its table is filled once. A pic_map_rows carries a dithering from
// row to row: one caller's, used by one thread at a time. The map must
// outlive every pic_map_rows and load that uses it.

// How close two colours are: the squared RGB distance (procgfx's, whose
// tables depend on it), or as the eye sees them, for mapping new art:
// OKLab's Euclidean distance (OKLab held in units of 2^-20, so that ties
// are exact), or CIEDE2000 between CIE L*a*b* colours (sRGB, D65 white).
// Every nearest entry a map chooses, in every dithering mode, is the exact
// nearest allowed entry under its metric, the lowest index on ties; OKLab
// and CIEDE2000 try every allowed entry (CIEDE2000 costs microseconds a
// colour).
enum pic_metric { PIC_METRIC_RGB = 0, PIC_METRIC_OKLAB = 1, PIC_METRIC_CIEDE2000 = 2, PIC_METRIC_NROF };

// A caller-owned record; pic_map_defaults fills it.
typedef struct pic_map_options {
    int dither;            // a pic_dither_mode; PIC_DITHER_NONE: each pixel's nearest allowed entry
    int strength;          // 0 to PIC_DITHER_FULL: the share of error spread or of the pattern's amplitude
    int serpentine;        // error diffusion: non-zero scans odd rows right to left
    int transparent;       // -1, or the entry (below count) for pixels whose alpha is below alpha_threshold
    int alpha_threshold;   // 0 to 256: alpha values below it are transparent
    int metric;            // a pic_metric
    uint8_t excluded[256]; // non-zero: entry i is never chosen (entries at or past count are ignored)
} pic_map_options;
// The nearest entry, full strength, serpentine, no transparent entry,
// threshold 128, squared RGB distance, nothing excluded.
void pic_map_defaults(pic_map_options *opt);

// A map to the count (1 to 256) entries of palette, which it copies; null,
// with the reason, for options outside their bounds, every entry excluded,
// or out of memory.
PIC_NODISCARD pic_map *pic_map_new(const pic_rgb_t *palette, int count, const pic_map_options *opt);
void pic_map_free(pic_map *map);
// The palette a map was made for (its copy), and its entry count.
const pic_rgb_t *pic_map_palette(const pic_map *map, int *count);
// The map's batch matcher (see pic_matcher_new) over its allowed entries,
// indices among them; the map's, valid while it lives. For callers that
// search the palette's colours besides mapping through it.
const pic_matcher *pic_map_matcher(const pic_map *map);
// A picture in place: a 24-bit one, or an 8-bit chunky one by its entries'
// colours, becomes PICT_8BIT_CHUNKY of the map's entries with a copy of its
// palette as its own (Colors and PaletteEntries its count); Alpha is read
// (for the transparent entry) and kept. 0, or -1 with the reason (a layout
// the map does not take, pixels without an entry in the picture's palette,
// out of memory; the picture unchanged unless an 8-bit picture's widening to
// true colour succeeded before the failure).
PIC_NODISCARD int pic_map_picture(const pic_map *map, PICTURE *pic);

// Rows band by band, for callers that decode or encode rows as they go:
// state for rows of `width` (1 to 32767) pixels (null, with the reason), then
// rows given top to bottom in bands of any size, red, green, blue bytes at
// rgb[3 i] and their opacity at alpha[i] (null: all opaque), indices to
// out[0 .. rows * width - 1]; the result is the whole picture's, whatever the
// bands. pic_map_rows_put returns 0, or -1 for a negative count.
typedef struct pic_map_rows pic_map_rows;
PIC_NODISCARD pic_map_rows *pic_map_rows_new(const pic_map *map, int width);
PIC_NODISCARD int pic_map_rows_put(pic_map_rows *rows, const uint8_t *rgb, const uint8_t *alpha, int count,
                                   uint8_t *out);
void pic_map_rows_free(pic_map_rows *rows);

// ---- Format-level entry points ---------------------------------------------
// Each reader on a stream positioned at the start of its format's data. The
// probes restore the stream position in every case.

// Big-endian stream readers: 0 after storing, 1 when too few bytes remain
// (the destination is then untouched).
int freadshort(FILE *stream, int16_t *dst);
int freadlong(FILE *stream, int32_t *dst);

// IFF: 1 if the stream holds "FORM" .... "ILBM" or "PBM ", else 0.
int pic_isiff(FILE *stream);
// Read an IFF picture from a stream positioned at "FORM": 0 on success, 1 on
// failure. Flags: PIC_NO_PALETTE.
int pic_readiff(PICTURE *pic, FILE *stream, int flags);

// Read a PNG from the stream (to its end): 0, or -1 on failure. Indexed and
// grey pictures of up to 8 bits load as PICT_8BIT_CHUNKY with a palette (a
// grey ramp for grey), all others as PICT_24BIT.
int pic_png_read(PICTURE *pic, FILE *stream);

// TGA header as held in memory.
typedef struct tga_header {
    uint8_t idsize;
    uint8_t colmaptype;
    uint8_t typecode;
    uint16_t colmaporigin;
    uint16_t colmaplength;
    uint8_t colmapbits;
    uint16_t xorigin;
    uint16_t yorigin;
    uint16_t width;
    uint16_t height;
    uint8_t bitsperpixel;
    uint8_t descriptor;
    uint8_t idfield[256];
} tga_header;

// Read the 18-byte header and the identification field: 0, or -1 when fewer
// than 18 bytes could be read. A file that ends inside its identification
// field still gives 0 (the field then holds what there was); it has no
// pixels, so pic_tga_read fails on it.
int pic_tga_read_header(FILE *stream, tga_header *header);
// Always 1: TGA has no signature. The front end offers the TGA reader what is
// neither IFF nor PNG, when PICT_24BIT is asked for.
int pic_istga(FILE *stream);
// Read an uncompressed 24-bit TGA (type code 2): 0, or -1 on failure. Rows
// stored right to left (descriptor bit 4) are mirrored.
int pic_tga_read(PICTURE *pic, FILE *stream);

#ifdef __cplusplus
} // extern "C"

// ---- C++ conveniences ------------------------------------------------------

// An owning handle that calls pic_free.
struct pic_deleter {
    void operator()(PICTURE *pic) const { pic_free(pic); }
};
using pic_ptr = std::unique_ptr<PICTURE, pic_deleter>;

inline pic_ptr pic_open_ptr(const char *path, int type, int flags)
{
    return pic_ptr(pic_open(path, type, flags));
}

struct pic_matcher_deleter {
    void operator()(pic_matcher *m) const { pic_matcher_free(m); }
};
using pic_matcher_ptr = std::unique_ptr<pic_matcher, pic_matcher_deleter>;

struct pic_map_deleter {
    void operator()(pic_map *m) const { pic_map_free(m); }
};
using pic_map_ptr = std::unique_ptr<pic_map, pic_map_deleter>;

struct pic_map_rows_deleter {
    void operator()(pic_map_rows *r) const { pic_map_rows_free(r); }
};
using pic_map_rows_ptr = std::unique_ptr<pic_map_rows, pic_map_rows_deleter>;
#endif

// The entry points of before, kept for one release (picdeprecated.h).
#include "picdeprecated.h"

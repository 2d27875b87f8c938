// gfxview's modules: the build's outputs read and checked, the pictures
// drawn from them, the remap report, and picture conversion. main.cpp
// dispatches on the command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ciede.h"
#include "resize.h"
#include "pic/pic.h"
#include "picwrite/picwrite.h"
#include "support/printfcheck.h"
#include "tree/gfxdata.h"

// Report the problem on standard error ("gfxview: " and the message) and
// exit with status 1.
[[noreturn]] void view_fail(const char *fmt, ...) PRINTF_CHECK(1, 2);

// A colour of three bytes, red, green, blue, as one number: red << 16 |
// green << 8 | blue, for colour sets and maps.
inline uint32_t view_rgb_key(const uint8_t *c)
{
    return (uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2];
}

// A path as messages show it: with '/' between its steps, or, on Windows
// once view_path_style has seen a backslash in the path the user gave, with
// '\\' (so that "gfxview data\\tree" reports "data\\tree\\preview").
void view_path_style(const char *given);
std::string view_shown(const std::filesystem::path &p);

// A file read or written: its path, and its name as messages show it (a
// name from the command line exactly as it was given).
struct view_file {
    std::filesystem::path path;
    std::string shown;
    view_file(const std::filesystem::path &p);
    view_file(const char *given); // UTF-8
};
// Files, read whole (regular files only) and written whole; every failure
// ends in view_fail, or for a write in procgfx's fatal, naming the file and
// the reason.
std::vector<uint8_t> view_read_whole(const view_file &f);
void view_write_file(const view_file &f, const void *data, size_t n);
// The same file opened now, in its place among the files written so far,
// to be written in pieces with out_write (from one thread at a time) and
// finished with out_close (support/outfile.h).
struct out_file;
out_file *view_open_file(const view_file &f);
// Put every file written so far in place together (see support/outfile.h),
// as the set `anchor` names (a path of one of them; empty: a lone file);
// until then each one's previous contents stand.
void view_commit(const std::filesystem::path &anchor = {});
// Complete an interrupted commit of the set `anchor` names, before anything
// else; and whether the set `anchor` names has one (procgfx's outputs).
void view_recover(const std::filesystem::path &anchor);
bool view_interrupted(const std::filesystem::path &anchor);

// An RGB image being drawn, or a band of one: rows y0 to y0 + h - 1 of a
// taller picture; drawing outside it is clipped. A band made for a PNG of
// 4 channels holds them (put and fill draw in 3-channel images only).
struct view_image {
    int w, h;
    std::vector<uint8_t> rgb;
    int y0 = 0;
    view_image(int w_, int h_) : w(w_), h(h_), rgb((size_t)w_ * h_ * 3, 0) {}
    view_image(int w_, int y0_, int rows, int channels)
        : w(w_), h(rows), rgb((size_t)w_ * rows * channels, 0), y0(y0_) {}
    void put(int x, int y, const uint8_t *c);
    void fill(int x0, int y0, int fw, int fh, const uint8_t *c);
};
// A PNG (8-bit RGB, or RGBA with 4 channels) of w x h pixels that `draw`
// paints band by band, each band given to it cleared: the bands drawn and
// compressed on every core, the file's bytes the same for any number of
// threads, no more than a few bands held at once (pngbands.cpp). Empty when
// out of memory.
using view_rows_fn = std::function<void(view_image &band)>;
picwrite_bytes view_png_bands(int w, int h, int channels, const view_rows_fn &draw);
// The same file given to `put` piece by piece, in order on the calling
// thread, each band's as soon as it and those before it are done (so that
// it is written as it is made, never held whole). False, the file left
// unfinished, when out of memory.
bool view_png_bands_stream(int w, int h, int channels, const view_rows_fn &draw,
                           const std::function<void(const picwrite_bytes &piece)> &put);
// A picture held whole, for view_png_encode: w x h pixels of `channels`
// bytes (1: indices into `palette`, RGB triples, with an alpha for each of
// the first entries in `trns` when it is not empty; 3: RGB; 4: RGBA).
struct view_png_picture {
    int w = 0, h = 0, channels = 3;
    const uint8_t *pixels = nullptr;
    picwrite_bytes palette, trns;
};
// Its PNG, compressed in bands on up to `threads` threads (pngbands.cpp):
// PICWRITE_PNG_SMALL at zlib's level 6, each row's filter chosen by its
// bytes (none for indices); PICWRITE_PNG_FAST at level 1. The same bytes
// for any number of threads. Empty when out of memory.
picwrite_bytes view_png_encode(const view_png_picture &pic, picwrite_png_speed speed, int threads);
// The same file in pieces to be written one after the other (an IDAT
// chunk a band), so that it is never held twice; none when out of memory.
std::vector<picwrite_bytes> view_png_pieces(const view_png_picture &pic, picwrite_png_speed speed, int threads);
// The same file given to `put` piece by piece as it is made, in order, on
// the calling thread: the signature and header chunks, each band's IDAT as
// soon as it and those before it are done (only a few bands held at any
// time), IEND. False, the file left unfinished, when out of memory.
bool view_png_stream(const view_png_picture &pic, picwrite_png_speed speed, int threads,
                     const std::function<void(const picwrite_bytes &piece)> &put);
// The same file made from rows given in order, top to bottom, any number at
// a time (a picture as it is read): `head` gives the size, the channels, the
// palette and tRNS (its pixels are not used). Each band is filtered and
// deflated on up to `threads` threads (the caller's included) as soon as its
// rows are there, a few bands out at most; `put` gets the pieces in order,
// on the calling thread, from within view_png_feed_rows and
// view_png_feed_end. The same bytes as view_png_encode for any split of the
// rows and any number of threads. Freeing a feed before its end stops its
// threads and leaves the file unfinished.
struct view_png_feed;
struct view_png_feed_free {
    void operator()(view_png_feed *f) const;
};
using view_png_feed_ptr = std::unique_ptr<view_png_feed, view_png_feed_free>;
view_png_feed_ptr view_png_feed_new(const view_png_picture &head, picwrite_png_speed speed, int threads,
                                    std::function<void(const picwrite_bytes &piece)> put);
// The same feed with no threads of its own: `helpers` threads of the
// caller's (which may have other work) compress its waiting bands through
// view_png_feed_help, one a call (false when none was waiting), and
// view_png_feed_waiting says whether one is; past a few bands out the
// feeding thread compresses one itself.
view_png_feed_ptr view_png_feed_shared(const view_png_picture &head, picwrite_png_speed speed, int helpers,
                                       std::function<void(const picwrite_bytes &piece)> put);
bool view_png_feed_help(view_png_feed *f);
bool view_png_feed_waiting(view_png_feed *f);
// n rows of w * channels bytes each. False when a band failed (out of
// memory) or the rows go past the picture's.
bool view_png_feed_rows(view_png_feed *f, const uint8_t *rows, int n);
// After the last row: the bands still out, then IEND. False when a band
// failed or rows are missing.
bool view_png_feed_end(view_png_feed *f);
// A picture's PNG file, written as it is made (view_png_stream).
void view_write_png_picture(const view_file &f, const view_png_picture &pic, picwrite_png_speed speed);
// PNG files; previews are written with PICWRITE_PNG_FAST (they are for looking
// at), converted pictures with PICWRITE_PNG_SMALL.
void view_write_png(const view_file &f, const view_image &img, picwrite_png_speed speed);
// w x h pixels of 3 bytes (red, green, blue) or, with alpha, 4.
void view_write_png_pixels(const view_file &f, int w, int h, bool alpha, const uint8_t *pixels,
                           picwrite_png_speed speed);
void view_write_ppm(const view_file &f, int w, int h, const uint8_t *rgb);
// The same for indices into map (red, green, blue per entry).
void view_write_ppm_mapped(const view_file &f, int w, int h, const uint8_t *indices, const uint8_t *map);
// A decimal number in 3 x 5 digits on a box of `bg`, top left at (x, y).
void view_draw_number(view_image &img, int x, int y, int n, const uint8_t *fg, const uint8_t *bg);

// The three files of a build, checked against each other.
struct view_outputs {
    palette_info pal;
    std::vector<uint8_t> heap;
    tmap_t tmaps[TMAP_NROF];
    int heap_rows() const { return (int)(heap.size() / 256); }
    // Percent of the heap's pixels that the 61 textures cover (0 for an empty heap).
    double covered_share() const;
};
// Reads TREE's palette.dat, tmaps.dat and tmaps.tab; stops with a message
// naming the file when a size is wrong or a record points outside the heap.
view_outputs view_load_outputs(const std::filesystem::path &tree);
// The same for three files wherever they are, without stopping: empty when
// they were read and agree, else the message view_load_outputs stops with.
struct view_output_paths {
    std::filesystem::path pal, dat, tab;
};
view_output_paths view_tree_outputs(const std::filesystem::path &tree);
std::string view_read_outputs(const view_output_paths &at, view_outputs *o);

// What the tree's sources make today, slot by slot, held against the
// outputs: the file procgfx takes for each slot, its colours, and whether
// the outputs still hold what procgfx would make of it (size, pixels,
// record). Also the warnings procgfx gives for the tree, in its words.
struct view_source {
    std::string file;           // the heap entry procgfx takes (the last by byte-wise name); empty: none
    std::string problem;        // why there are no colours: no file, or it does not load
    std::string stale;          // what no longer matches the outputs; empty: they match
    int width = 0, height = 0;  // the picture as loaded
    std::vector<uint8_t> rgb;   // its colours, 3 bytes a pixel, top row first
    std::vector<uint8_t> alpha; // its opacity, a byte a pixel; empty when opaque
};
struct view_sources {
    view_source slots[TMAP_NROF];
    std::vector<std::string> warnings; // each without "warning: " and the newline
    std::string palette_stale;         // why palette.dat no longer matches the palette picture
    // Whether anything, the palette or a slot, no longer matches the outputs.
    bool stale() const;
};
view_sources view_read_sources(const std::filesystem::path &tree, const view_outputs &o);

// What mapping each texture to the master palette cost it: its source
// picture (view_sources, which also names the file and says what is stale)
// against the heap's pixels in master colours. RGB
// distance is Euclidean in 8-bit units (0 to 441.7); the CIEDE2000
// differences are those of ciede.h.
struct view_remap_row {
    int slot = 0;
    std::string problem;  // why the slot has no figures; empty: it has them
    size_t colours = 0;   // distinct RGB colours among the source's pixels
    size_t exact = 0;     // of them, present in the master palette
    double mean = 0, worst = 0; // RGB distance per pixel, source to result
    cie_summary de;             // CIEDE2000 per pixel, source to result
    // Each pixel's difference, rows from the top: de_values[de_index[i]]
    // where the slot meets at most 65536 pairs of source colour and entry
    // (every 8-bit source does), else de_values[de_pairs[i]].
    std::vector<uint16_t> de_index;
    std::vector<uint32_t> de_pairs;
    std::vector<float> de_values; // by pair, in the order the pixels first meet them
    size_t de_pair(size_t i) const { return de_index.empty() ? de_pairs[i] : de_index[i]; }
    float de_at(size_t i) const { return de_values[de_pair(i)]; }
};
std::vector<view_remap_row> view_remap_report(const view_sources &sources, const view_outputs &o);
// The slots worst first: those with figures before those without, then the
// largest mean CIEDE2000 difference, the largest maximum, the slot number.
std::vector<const view_remap_row *> view_worst_first(const std::vector<view_remap_row> &rows);
// The 61 records and the heap's use, then the report, worst slots first.
void view_print_table(const view_outputs &o);
void view_print_report(const std::vector<view_remap_row> &rows, const view_sources &sources);

// The colours of the difference map (diff.png), by CIEDE2000 difference:
// linear between neighbouring stops, the last colour beyond the last stop.
// Two stops at one difference make a step: differences up to one
// just-noticeable difference in dark blue-greys, above it from yellow on.
struct view_ramp_stop {
    float de;
    uint8_t rgb[3];
};
extern const view_ramp_stop view_diff_ramp[5];
void view_diff_colour(float de, uint8_t *rgb);

// The procgfx run `gfxview watch` made just before these previews: the
// page shows its error while the outputs are the last good build's.
struct view_build {
    int number = 0;                    // the watch's count of builds, from 1
    bool ok = true;                    // procgfx exited 0
    std::string time;                  // when it ended, HH:MM:SS
    std::vector<std::string> changed;  // the files under dataorig/ whose change started it
    std::string error;                 // procgfx's messages other than warnings; empty when ok
    std::vector<std::string> warnings; // each without "warning: "
};
// report.json: the records, the remap figures, the warnings, whether the
// outputs are stale, and the master palette's use (and, with `build`, the
// watch's build); described in gfxview(1).
std::string view_report_json(const view_outputs &o, const view_sources &sources,
                             const std::vector<view_remap_row> &rows, const view_build *build = nullptr);
// index.html: the page that shows it all, the report's JSON text inside it.
std::string view_page_html(const std::string &report_json);

// `gfxview [TREE]`: the previews in TREE/preview/, the table and the report.
int view_previews(const std::filesystem::path &tree, const view_build *build = nullptr);
// `gfxview convert [--palette PAL] [OPTIONS] IN OUT`: the arguments as
// given, the option values checked for their form (a palette's size is
// known only once it is read).
// convert's dithering modes by the names --dither takes, in the order
// --compare shows them.
struct view_dither_mode {
    const char *name;
    int mode;
};
extern const view_dither_mode view_dither_modes[10];

struct view_convert_args {
    const char *in = nullptr, *out = nullptr;
    const char *palette = nullptr; // null: no palette
    int dither = PIC_DITHER_NONE;
    int strength = PIC_DITHER_FULL; // 0 to 256
    int transparent = -1;           // -1: none
    int alpha_threshold = 128;
    std::vector<std::pair<int, int>> exclude; // ranges of entries, first to last
    const char *exclude_text = nullptr;       // the list as given
    const char *needs_palette = nullptr;      // the first option given that maps to a palette
    int threads = 0;                          // the library's threads (pic_set_threads): 0 for all cores
    std::string error; // after a usage error, what it was in a line ("unknown option `--x'"), or empty
    // Fitting to a size first: --size (or --slot's rules), --fit, --filter,
    // --gravity, --pad.
    bool resize = false;
    view_fit_options fit;
    int slot = -1; // --slot: 0 to 60
    bool pad_given = false;
    const char *compare = nullptr; // --compare PAGE: every dithering mode on one page
    int metric = PIC_METRIC_RGB;   // --metric: the distance each nearest entry is chosen by
};
// The arguments after "convert": false for a usage error (an unknown option
// or one without its value, named in `error`; other than two file names); a
// value of the wrong form stops with a message.
bool view_parse_convert(int argc, char **argv, view_convert_args *args);
int view_convert(const view_convert_args &args);
// Whether OUT's ending names a picture gfxview writes (PNG, PPM, ILBM, PBM).
bool view_writes(const char *out);
// w x h indices into `palette` (red, green, blue per entry) written by OUT's
// ending: an indexed PNG or ILBM or PBM with the palette entry for entry,
// `transparent` (-1: none) marked as such; a PPM of the entries' colours.
void view_write_indexed(const char *out, int w, int h, const uint8_t *pixels, const picwrite_bytes &palette,
                        int transparent, picwrite_png_speed speed);

// What mapping n pixels (rgb, and alpha or null) to `map`'s entries
// (`indices`) cost them: CIEDE2000 per pixel, pixels below the alpha
// threshold left out when there is a transparent entry (cost.cpp), on the
// library's threads, the same figures for every count. The 95th percentile
// is to a hundredth: the exact one as "%.2f" prints it. And the figures as
// convert prints them.
cie_summary view_mapping_cost(const uint8_t *rgb, const uint8_t *alpha, int alpha_threshold, int transparent,
                              const uint8_t *indices, size_t n, const picwrite_bytes &map);
// The same figures fed band by band: begin with the map and the alpha rule,
// add the pixels in bands of any sizes, in any order and from any threads at
// once (each call works on the thread that makes it), then end. The figures
// do not depend on how the pixels were cut into bands, nor on the threads:
// the sum is kept exactly, in fixed point. A tally may be begun again.
struct view_cost_work; // cost.cpp
struct view_cost_tally {
    view_cost_tally();
    ~view_cost_tally();
    std::unique_ptr<view_cost_work> work;
};
void view_cost_begin(view_cost_tally *t, const picwrite_bytes &map, int alpha_threshold, int transparent);
void view_cost_add(view_cost_tally *t, const uint8_t *rgb, const uint8_t *alpha, const uint8_t *indices, size_t n);
cie_summary view_cost_end(view_cost_tally *t);
std::string view_cost_text(const cie_summary &s);
// A map to `map`'s entries with the options and a metric (pic_map_new);
// stops with the library's reason when it cannot be made. And w x h pixels
// mapped through it, band by band as one picture, to out.
struct view_map_free {
    void operator()(pic_map *m) const { pic_map_free(m); }
};
using view_map = std::unique_ptr<pic_map, view_map_free>;
view_map view_map_new(const picwrite_bytes &map, const pic_dither_options &o, int metric);
void view_map_pixels(const view_map &map, const view_pixels &px, uint8_t *out, const char *in);

// convert --compare PAGE: `src` mapped to `map` in every dithering mode
// (the other options as `base` gives them), written as one page beside the
// source with each mode's figures; it goes in place at view_commit.
void view_write_compare(const char *page, const char *in, const char *pal, const view_pixels &src,
                        const picwrite_bytes &map, const pic_dither_options &base, int metric);

// `gfxview import [TREE] SLOT PICTURE [--name NAME] [OPTIONS]`: the
// arguments after "import"; the picture becomes slot SLOT's texture.
int view_import(int argc, char **argv);

// `gfxview extract [TREE] SLOT OUT`: slot SLOT of TREE's heap (0 to 60 or
// its TMAP_ name) as an indexed picture in the master palette, with the
// descriptor that gives its record's display size and anchor beside it;
// SLOT "palette": the master palette, as a picture or a palette file.
int view_extract(const std::filesystem::path &tree, const char *slot, const char *out);

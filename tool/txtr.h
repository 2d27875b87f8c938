// procgfx internals: the process-wide tables, the palette table stages, the
// descriptor reader, the heap packer and whole-file output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gfxdata.h"
#include "pic/pic.h"

extern palette_info pal_info;
extern tmap_t tmaps[TMAP_NROF];
extern const char *const tmap_names[TMAP_NROF];

// The two phases (procgfx.cpp).
void proc_palette();
void proc_tmap();

// Palette tables, each stage computed from pi->colormap through searches
// prepared once for it: over all 256 entries, and over entries 128 to 255.
typedef struct {
    const palette_info *pi;
    pic_matcher *all;
    pic_matcher *upper;
} pal_search;
void pal_search_init(pal_search *s, const palette_info *pi); // stops the run when out of memory
void pal_search_free(pal_search *s);
// Both inverse maps for the 15-bit colours first .. first + count - 1.
void pal_inverse(palette_info *pi, const pal_search *s, int first, int count);
// shade_map[level][*].
void pal_shade_level(palette_info *pi, const pal_search *s, int level);
void pal_halfbright(palette_info *pi, const pal_search *s);
void pal_reference_colors(palette_info *pi, const pal_search *s);

// Descriptors. Set the defaults from width and height, then apply the
// descriptor beside `fname` (the path up to its first dot, plus ".nfo").
void txtr_read_desc(tmap_t *tmap, const char *fname);
// The defaults alone: the texture's size, anchored at the middle of its bottom edge.
void txtr_desc_defaults(tmap_t *tmap);
// Apply descriptor text (len bytes) to tmap; `descpath` names it in warnings.
void txtr_apply_desc(tmap_t *tmap, const char *text, size_t len, const char *descpath);

// A "%d"-style decimal scan: leading white space, an optional sign, digits.
enum scan_status { SCAN_NONE, SCAN_OK, SCAN_RANGE };
// *value is set for SCAN_OK (the number fits an int); *end points past the
// digits for SCAN_OK and SCAN_RANGE.
scan_status scan_int(const char *s, int *value, const char **end);

// Heap placement: first free position in row-major order, slot by slot.
typedef struct {
    int32_t w, h; // in: size; w from 1 to 256, h from 1
    int32_t x, y; // out: column and row of the top-left pixel
} txtr_rect;
// Place n rectangles; returns the heap height.
int32_t txtr_pack(txtr_rect *rects, int n);

// Whole-file output: written to a temporary file beside the target and
// renamed over it only once complete, so a failed run leaves the previous
// file as it was.
struct out_file;
// Null (with errno set) when the temporary file cannot be created.
out_file *out_open(const char *path);
// The same, but stops the run with xfopen's message.
out_file *out_xopen(const char *path);
// These stop the run, removing the temporary file, on any failure.
void out_write(out_file *f, const void *data, size_t n);
void out_write_i32(out_file *f, int32_t v);
void out_close(out_file *f);

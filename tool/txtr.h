// Texture steps: slot names, the descriptor reader and heap placement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "gfxdata.h"

// The TMAP_ names as text, by slot.
extern const char *const tmap_names[TMAP_NROF];

// Descriptors. Set the defaults from width and height, then apply the
// descriptor beside `fname` (the path up to its first dot, plus ".nfo").
void txtr_read_desc(tmap_t *tmap, const char *fname);
// txtr_read_desc for a run over a listed directory, where many textures share
// one descriptor: `files` holds every descriptor path the listing found; each
// is read at most once, its warnings are given once, and a path not among
// them is taken as absent without an open. The fields come out as
// txtr_read_desc sets them; `read` marks the descriptors some texture used.
struct txtr_desc_cache {
    struct entry {
        bool read = false, opened = false, applied = false;
        std::string text;
    };
    std::map<std::string, entry> files;
};
void txtr_read_desc_cached(tmap_t *tmap, const char *fname, txtr_desc_cache *cache);
// The texture phase's warnings, written with eprintf (procgfx's run gives
// them; gfxview collects them for its report): a file with pixels that are
// not fully opaque, a later file replacing an earlier one in a slot, and the
// listed descriptors that no texture read.
void txtr_warn_translucent(const char *path, int pixels);
void txtr_warn_replaced(const char *path, const char *earlier, int slot);
void txtr_warn_unused_descriptors(const txtr_desc_cache &cache);
// The defaults alone: the texture's size, anchored at the middle of its bottom edge.
void txtr_desc_defaults(tmap_t *tmap);
// Apply descriptor text (len bytes) to tmap; `descpath` names it in warnings
// (null: no warnings).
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

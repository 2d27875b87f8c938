// Texture steps: slot names, the descriptor reader, heap placement and the
// heap's writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gfxdata.h"
#include "pic/pic.h"
#include "support/infile.h"

// The TMAP_ names as text, by slot.
extern const char *const tmap_names[TMAP_NROF];

// Descriptors. Set the defaults from width and height, then apply the
// descriptor beside `fname` (the path up to its first dot, plus ".nfo").
void txtr_read_desc(tmap_t *tmap, const char *fname);
// txtr_read_desc for a run over a listed directory, where many textures share
// one descriptor: `files` holds every descriptor path the listing found; each
// is read at most once, its warnings are given once, and a path not among
// them is taken as absent without an open. The fields come out as
// txtr_read_desc sets them; `applied` marks the descriptors some texture used.
struct txtr_desc_cache {
    struct entry {
        bool read = false, opened = false, applied = false;
        bool cut = false; // longer than txtr_desc_max: text holds its whole lines within it
        bool dangling = false; // a symbolic link to nothing: taken as absent, with a warning
        std::string text;
    };
    std::map<std::string, entry> files;
    // Heap names ending in ".nfo" in another case, where case counts: said
    // with the unused ones, since no texture reads them.
    std::vector<std::string> miscased;
};
void txtr_read_desc_cached(tmap_t *tmap, const char *fname, txtr_desc_cache *cache);
// A descriptor holds a few short lines: only its first txtr_desc_max bytes
// are read (once, however many textures it serves), the lines wholly within
// them applied, and a longer one gets a warning.
constexpr size_t txtr_desc_max = (size_t)1 << 20;
// The descriptors among a heap listing's names, into the cache, unread.
void txtr_desc_list(txtr_desc_cache *cache, const std::vector<std::string> &names);
// Every listed descriptor read now, from below `root`, for a caller that
// reports the unreadable ones itself (returned with why, in path order);
// textures then take an unreadable one as absent.
std::vector<std::pair<std::string, in_error>> txtr_desc_read_all(txtr_desc_cache *cache,
                                                                 const std::filesystem::path &root);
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
// (null: no warnings). The bytes are the text, or after a byte-order mark
// UTF-8 or UTF-16 (either order), read as that text, with a warning where
// the lines would otherwise have been ignored.
void txtr_apply_desc(tmap_t *tmap, const char *text, size_t len, const char *descpath);

// The heap's size rules: 256 pixels wide; slots 0 to TMAP_TERRAIN_LAST hold
// textures of exactly 128 x 128.
inline constexpr int txtr_heap_width = 256;
inline constexpr int txtr_terrain_size = 128;

// Heap placement: first free position in row-major order, slot by slot.
typedef struct {
    int32_t w, h; // in: size; w from 1 to 256, h from 1
    int32_t x, y; // out: column and row of the top-left pixel
} txtr_rect;
// Place n rectangles; returns the heap height.
int32_t txtr_pack(txtr_rect *rects, int n);
// The heap: places the TMAP_NROF remapped textures (pic, by slot), sets every
// record's pixmap in the process-wide tmaps and writes data/gfx/heap/tmaps.dat
// through the output set; stops the run when it cannot be created.
extern tmap_t tmaps[TMAP_NROF];
void txtr_dump(PICTURE **pic);

// Texture sources: the texture phase's work on each heap entry as data. For
// an entry it gives the file, the picture as procgfx takes it, the record the
// picture and its descriptor make, and the first problem met, recorded rather
// than reported: procgfx turns a problem into its fatal line, gfxview into
// the text of its report. Nothing here but txtr_fill_record (a descriptor
// warns, and one that cannot be read stops the run) writes to the console or
// stops the process, so that entries can be taken on several threads at once
// and their results reported afterwards in the order of the heap's listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gfxdata.h"
#include "pic/pic.h"
#include "support/infile.h"
#include "txtr.h"

// What stops a texture, in the order the steps meet them.
enum txtr_fault {
    TXTR_FINE,
    TXTR_UNREADABLE,   // the file cannot be read: `why`
    TXTR_TERRAIN_SIZE, // a terrain slot's texture is not 128 x 128: `width` x `height`
    TXTR_TOO_WIDE,     // wider than the heap: `width`
    TXTR_REFUSED,      // not a picture procgfx takes: `reason`
    TXTR_NO_REMAP,     // its pixels do not map to the master palette: `reason`
};

struct txtr_problem {
    txtr_fault fault = TXTR_FINE;
    in_error why;                 // TXTR_UNREADABLE
    int32_t width = 0, height = 0; // the size the size rules refused
    std::string reason;           // TXTR_REFUSED, TXTR_NO_REMAP: the library's words
    std::string refusal;          // TXTR_REFUSED: the reason with how to convert the file (tree_texture_refusal)
};

// One heap entry that names a slot.
struct txtr_source {
    // In.
    std::string path; // as the tree names it and messages say it: "dataorig/gfx/heap/NAME"
    int slot = 0;
    // Out.
    in_bytes bytes;                // the file (txtr_take lets it go once the picture is decoded)
    bool header_size = false;      // whether the file's header gave its size before decoding
    int32_t header_w = 0, header_h = 0;
    pic_ptr pic;                   // the picture as loaded, after txtr_take remapped
    int32_t translucent = 0;       // pixels that are not fully opaque, for the warning
    txtr_problem problem;          // the first problem met; TXTR_FINE: none
};

// The heap directory's entries by name, in byte-wise order, so that a run
// never depends on the order the file system lists them in. `root` is the
// tree's root (empty: the working directory). False when the directory cannot
// be opened, with *ec set; *listing is set when listing it failed midway (the
// names are then those it gave, which would build another heap).
bool txtr_heap_names(const std::filesystem::path &root, std::vector<std::string> *names, std::error_code *ec,
                     std::string *listing);

// The size rules: TXTR_TERRAIN_SIZE for a terrain slot not 128 x 128, else
// TXTR_TOO_WIDE for a texture wider than the heap, else TXTR_FINE.
txtr_fault txtr_size_fault(int slot, int32_t w, int32_t h);

// The steps, each on a source whose problem is still TXTR_FINE; each records
// its problem in src->problem.
// Read the file (a regular file only), and its size from its header; with
// sized_first, a file whose header rules it out (txtr_size_fault) is not
// read beyond its first 64 KiB.
bool txtr_read(txtr_source *src, const std::filesystem::path &root, bool sized_first = false);
// Decode the bytes as procgfx takes a texture (tree_load_texture).
bool txtr_decode(txtr_source *src);
// Hold a size against the size rules.
bool txtr_check_size(txtr_source *src, int32_t w, int32_t h);
// Map the picture to the master palette through its map (one map for every
// texture, shared by the threads that take them): pixel by pixel for true
// colour, through its own colour map otherwise. An indexed picture whose
// indices it keeps (its entries in use are the master's nearest for their
// colours) loses nothing of its transparency: src->translucent becomes 0.
bool txtr_remap(txtr_source *src, const pic_map *master);
// Whether remapping an indexed picture to the master palette keeps every
// pixel's index; false for true colour.
bool txtr_indices_kept(const PICTURE *pic, const pic_rgb_t *colormap);

// All of procgfx's steps on one entry up to its record: read, the size from
// the header (a picture the heap cannot take is refused before it is
// decoded), decode, the size as loaded, remap. Stops at the first problem.
void txtr_take(txtr_source *src, const std::filesystem::path &root, const pic_map *master);

// txtr_take on every source, on up to `threads` threads (the caller's
// included), each source on one thread. The results are those of taking the
// sources one after another and stopping at the first with a problem: every
// source before it is taken, and it too; those after it may be left untaken.
void txtr_take_all(std::vector<txtr_source> &sources, const std::filesystem::path &root, const pic_map *master,
                   int threads);

// The record of a loaded texture: size, exponents, then its descriptor
// through the cache (whose warnings are given there, and which stops the run
// on a descriptor that is there but cannot be read, unless the cache's
// descriptors were all read ahead); pixmap 0 until the heap is packed.
void txtr_fill_record(tmap_t *t, const PICTURE *pic, const std::string &path, txtr_desc_cache *descriptors);

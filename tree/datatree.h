// The data tree: where procgfx finds its sources and puts its outputs, and
// which slot a texture's file name gives. Every program that reads or writes
// a tree (procgfx, gfxview, the sample and benchmark writers) takes its paths
// from here. Paths are relative to the tree's root, '/'-separated.
#pragma once

#include <cstddef>
#include <string>

// Sources.
inline constexpr const char *tree_palette_lbm = "dataorig/gfx/misc/palette.lbm"; // the master palette
inline constexpr const char *tree_palette_png = "dataorig/gfx/misc/palette.png"; // taken when palette.lbm does not exist
inline constexpr const char *tree_heap_dir = "dataorig/gfx/heap";                // textures and their descriptors
inline constexpr const char *tree_misc_dir = "dataorig/gfx/misc";

// Outputs, and the directories that hold them (which must exist).
inline constexpr const char *tree_palette_dat = "data/gfx/misc/palette.dat";
inline constexpr const char *tree_tmaps_dat = "data/gfx/heap/tmaps.dat";
inline constexpr const char *tree_tmaps_tab = "data/gfx/heap/tmaps.tab";
inline constexpr const char *tree_output_dirs[2] = {"data/gfx/misc", "data/gfx/heap"};

// Descriptors: a heap entry whose name ends in ".nfo" is one; the descriptor
// that serves a texture is its name (or path) up to the first dot, plus
// ".nfo" ("bunker.12.lbm" is served by "bunker.nfo"), or none, empty, when
// the name has no dot. On Windows, whose file names ignore case, ".NFO" in
// any case is a descriptor too, and tree_same_name compares names as the
// file system does there (exactly elsewhere).
bool tree_is_descriptor(const std::string &name);
std::string tree_descriptor_for(const std::string &texture);
bool tree_same_name(const std::string &a, const std::string &b);
// A name ending in ".nfo" in another case (".NFO"), where case counts: no
// descriptor there, though its writer meant one.
bool tree_is_miscased_descriptor(const std::string &name);

// A "%d"-style decimal scan, as slot numbers and descriptor arguments are
// read: leading white space, an optional sign, digits. *value is set for
// SCAN_OK (the number fits an int); *end points past the digits for SCAN_OK
// and SCAN_RANGE.
enum scan_status { SCAN_NONE, SCAN_OK, SCAN_RANGE };
scan_status scan_int(const char *s, int *value, const char **end);

// The slot a heap entry's file name gives: the number right after its first
// dot ("bunker.12.lbm" is slot 12). TREE_SLOT_NONE for a name without one
// (it is no texture); TREE_SLOT_RANGE for a number outside 0 to TMAP_NROF - 1.
enum tree_slot_status { TREE_SLOT_NONE, TREE_SLOT_OK, TREE_SLOT_RANGE };
tree_slot_status tree_entry_slot(const char *name, int *slot);

// A texture as procgfx takes it, from its file's bytes: IFF as pic_open reads
// it (ILBM of 8 planes, or PBM), PNG, and every TGA that pic_open_any reads.
// The result is 8-bit chunky with the file's own colour map, or 24-bit when
// the file holds true colour only; null when procgfx does not take the file.
struct Picture;
Picture *tree_load_texture(const unsigned char *data, size_t size);
// Why procgfx does not take a texture, right after tree_load_texture
// returned null for it: the library's reason, and, when pic_open_any reads
// the file, the `gfxview convert` command that writes it in a form procgfx
// takes: "ILBM with 5 planes; 8 are needed (`gfxview convert PATH NEW.lbm'
// writes 8 planes)", NEW.png for true colour (24 planes, hold-and-modify).
// Data of another format says so and names the formats procgfx takes:
// "JPEG, which procgfx does not take; procgfx takes IFF ILBM of 8 planes or
// PBM, PNG and TGA (`gfxview convert PATH NEW.png' writes it as PNG)" when
// the library reads it, else the reader's reason and the formats.
std::string tree_texture_refusal(const unsigned char *data, size_t size, const std::string &path);

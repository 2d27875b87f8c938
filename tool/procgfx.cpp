// procgfx: builds the game's graphics data from its source artwork.
//
// Run at the root of the data tree. Reads dataorig/gfx/misc/palette.lbm and
// the textures in dataorig/gfx/heap; writes data/gfx/misc/palette.dat,
// data/gfx/heap/tmaps.dat and data/gfx/heap/tmaps.tab. No options. Progress
// goes to standard output, diagnostics to standard error; any error ends the
// run with exit status 1 and leaves the previous output files as they were.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tree/datatree.h"
#include "tree/gfxdata.h"
#include "tree/paltab.h"
#include "pic/pic.h"
#include "support/auxil.h"
#include "support/infile.h"
#include "support/outfile.h"
#include "support/parallel.h"
#include "support/verbose.h"
#include "tree/txtr.h"
#include "tree/txtrsrc.h"

// The process-wide palette tables, zero at start: the palette phase fills
// pal_info, the texture phase reads its colormap (and fills tmaps, which
// live with the heap's writer).
palette_info pal_info;
// The map to the master palette, made by the palette phase with pal_info's
// colormap, through which the texture phase remaps every texture.
pic_map_ptr master_map;

// The two phases, run by main in this order.
void proc_palette();
void proc_tmap();

namespace {

// The palette picture's fatal line, the reason before it: "Coudln't open"
// keeps its shape whatever the reason.
[[noreturn]] void palette_fails(const char *path, const std::string &reason)
{
    eprintf("palette: `%s': %s; ", path, reason.c_str());
    fatal("Coudln't open `%s'", path);
}

// The palette picture: palette.lbm, or palette.png when there is no
// palette.lbm. Only absence passes to the next: a look-up that fails any
// other way stops the run, since the other file would give other tables.
const char *palette_path()
{
    in_error why;
    for (const char *path : {tree_palette_lbm, tree_palette_png}) {
        if (in_exists(path, &why))
            return path;
        if (!in_absent(why))
            palette_fails(path, in_reason(why));
    }
    return tree_palette_lbm;
}

// Why the palette picture did not load: the library's reason, or, for a
// true-colour picture, what the palette must be.
[[noreturn]] void palette_unreadable(const char *path)
{
    if (pic_last_error() == PIC_ERR_TRUE_COLOUR)
        palette_fails(path, std::string("a true-colour ") + (pic_last_format()[0] ? pic_last_format() : "picture") +
                                ": the master palette must be indexed, with 256 entries");
    palette_fails(path, pic_last_reason());
}

} // namespace

void proc_palette()
{
    progress("processing palette...");
    const char *path = palette_path();
    in_bytes bytes;
    in_error why;
    if (!in_read(path, &bytes, &why)) {
        if (in_absent(why)) {
            eprintf("palette: neither `%s' nor `%s' exists; ", tree_palette_lbm, tree_palette_png);
            fatal("Coudln't open `%s'", path);
        }
        palette_fails(path, in_reason(why));
    }
    pic_source in{};
    in.kind = PIC_SOURCE_MEMORY;
    in.data = bytes.data.get();
    in.size = bytes.size;
    PICTURE *pic = pic_load(&in, nullptr); // the strict rule, 8-bit chunky

    if (!pic)
        palette_unreadable(path);
    if (!pic->Palette || pic->PaletteEntries < 256) {
        const int entries = pic->Palette ? pic->PaletteEntries : 0;
        pic_free(pic);
        fatal("palette: `%s' has a colour map of %d entries; 256 are needed", path, entries);
    }
    std::memcpy(pal_info.colormap, pic->Palette, sizeof pal_info.colormap);
    pic_free(pic);

    // The map to the master palette, made once: its matcher serves the
    // palette tables here and the textures' remapping after.
    pic_map_options remap;
    pic_map_defaults(&remap);
    master_map.reset(pic_map_new(pal_info.colormap, 256, &remap));
    if (!master_map)
        fatal("couldn't allocate the palette search");
    pal_search search;
    pal_search_init(&search, &pal_info, pic_map_matcher(master_map.get()));
    progress("\ncomputing inverse colormap");
    for (int first = 0; first < 32768; first += 4096) {
        pal_inverse(&pal_info, &search, first, 4096);
        progress(".");
    }

    // Computed colour by colour (a fade searches fastest as one batch), a
    // dot for each 256th of the table as for each level.
    progress("\ncreating shading table...");
    for (int k = 0; k < 256; ++k) {
        pal_shade_column(&pal_info, &search, k);
        progress(".");
    }

    progress("\ncomputing halfbright shading map...");
    pal_halfbright(&pal_info, &search);
    progress("\n");
    pal_reference_colors(&pal_info, &search);
    pal_search_free(&search);

    out_file *f = out_xopen(tree_palette_dat);
    out_write(f, pal_info.shade_map, sizeof pal_info.shade_map);
    out_write(f, pal_info.colormap, sizeof pal_info.colormap);
    out_write(f, pal_info.halfbright_cmap, sizeof pal_info.halfbright_cmap);
    out_write(f, pal_info.inverse_cmap, sizeof pal_info.inverse_cmap);
    out_write(f, pal_info.inverse_cmap_gouraud, sizeof pal_info.inverse_cmap_gouraud);
    out_write(f, pal_info.colors, sizeof pal_info.colors);
    out_close(f);
}

namespace {

// The textures of the phase, by slot, and the path each was loaded from;
// and the descriptors the heap directory holds.
struct texture_set {
    PICTURE *handles[TMAP_NROF] = {};
    std::string paths[TMAP_NROF];
    txtr_desc_cache descriptors;
};

// The heap entries that name a slot, in the listing's order, up to the first
// that names one outside 0 to 60 (its path in *out_of_range), since the run
// stops there.
std::vector<txtr_source> texture_sources(const std::vector<std::string> &names, std::string *out_of_range)
{
    std::vector<txtr_source> sources;
    for (const std::string &name : names) {
        int slot;
        const tree_slot_status st = tree_entry_slot(name.c_str(), &slot);
        if (st == TREE_SLOT_NONE)
            continue;
        txtr_source &src = sources.emplace_back();
        src.path = std::string(tree_heap_dir) + "/" + name;
        src.slot = slot;
        if (st == TREE_SLOT_RANGE) {
            *out_of_range = src.path;
            sources.pop_back();
            break;
        }
    }
    return sources;
}

// How many threads take the textures. PROCGFX_THREADS, when it gives a
// count from 1 to 256, sets it (1: the main thread alone); otherwise it is
// as many as the run may use, but at most one for each 2 MiB of texture
// files, so that a small tree, whose threads would cost more than they
// save, is taken on the main thread alone.
int texture_threads(const std::vector<txtr_source> &sources)
{
    if (const char *env = std::getenv("PROCGFX_THREADS")) {
        int n;
        const char *end;
        if (scan_int(env, &n, &end) == SCAN_OK && *end == '\0' && n >= 1 && n <= 256)
            return n;
    }
    uintmax_t bytes = 0;
    for (const txtr_source &src : sources) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(src.path, ec);
        bytes += ec ? 0 : size;
    }
    const uintmax_t by_size = bytes / (2u << 20);
    return (int)std::max<uintmax_t>(1, std::min<uintmax_t>(by_size, (uintmax_t)par_cores()));
}

// Keep a loaded texture in its slot; a later file for the slot replaces the
// earlier one, with a warning naming both.
void keep_texture(texture_set &set, int slot, const std::string &path, PICTURE *pic)
{
    if (set.handles[slot]) {
        txtr_warn_replaced(path.c_str(), set.paths[slot].c_str(), slot);
        pic_free(set.handles[slot]);
    }
    set.handles[slot] = pic;
    set.paths[slot] = path;
}

// Whether a source broke a size rule; a terrain slot's wrong size is said on
// standard error for the caller's abort, a texture wider than the heap stops
// the run.
bool size_refused(const txtr_source &src)
{
    const txtr_problem &p = src.problem;
    if (p.fault == TXTR_TOO_WIDE)
        fatal("texture: `%s' is %d pixels wide; the heap is %d wide", src.path.c_str(), (int)p.width,
              txtr_heap_width);
    if (p.fault != TXTR_TERRAIN_SIZE)
        return false;
    eprintf("texture: `%s' has incorrect width (%dx%d)", src.path.c_str(), (int)p.width, (int)p.height);
    return true;
}

// Stop the run, listing every slot that has no file.
void require_every_slot(const texture_set &set)
{
    std::string missing;
    for (int s = 0; s < TMAP_NROF; ++s)
        if (!set.handles[s])
            missing += (missing.empty() ? "" : ", ") + std::to_string(s) + " (" + tmap_names[s] + ")";
    if (!missing.empty())
        fatal("texture: no file in `%s' for slot %s", tree_heap_dir, missing.c_str());
}

// The records, 36 bytes each in slot order.
void write_tmaps_table()
{
    out_file *f = out_xopen(tree_tmaps_tab);
    for (const tmap_t &t : tmaps) {
        for (int32_t v : {t.wbits, t.hbits, t.width, t.height, t.dim_x, t.dim_y, t.offset_x,
                          t.offset_y, t.pixmap})
            out_write_i32(f, v);
    }
    out_close(f);
}

void free_textures(texture_set &set)
{
    for (PICTURE *&p : set.handles) {
        pic_free(p);
        p = nullptr;
    }
}

} // namespace

// The texture phase. The sources are taken first; then each is reported in
// the listing's order, as if taken one after the other: its warnings, and the
// first problem met as the fatal line of that step. The consistency checks
// (the directory, each load, the terrain size, each remap) stay in this
// function, since their messages name it.
void proc_tmap()
{
    progress("tmaps: remapping...");
    texture_set set;

    std::vector<std::string> names;
    std::error_code ec;
    std::string listing;
    const bool dir = txtr_heap_names({}, &names, &ec, &listing);
    if (!dir)
        eprintf("texture: couldn't list `%s': %s; ", tree_heap_dir, ec.message().c_str());
    XASSERT(dir);
    if (!listing.empty())
        fatal("texture: couldn't list `%s': %s", tree_heap_dir, listing.c_str());
    txtr_desc_list(&set.descriptors, names);
    std::string out_of_range;
    std::vector<txtr_source> sources = texture_sources(names, &out_of_range);
    // One map to the master palette for every texture: the threads that take
    // them share it, and its true-colour table with it.
    txtr_take_all(sources, {}, master_map.get(), texture_threads(sources));

    for (txtr_source &src : sources) {
        const std::string &path = src.path;
        const txtr_problem &p = src.problem;
        // Refused before its pixels were decoded: unreadable, or a size
        // the heap cannot take by its header; or not a picture procgfx takes.
        if (p.fault == TXTR_UNREADABLE)
            eprintf("texture: couldn't %s `%s': %s; ", p.why.call, path.c_str(), in_reason(p.why).c_str());
        else if (!src.pic && size_refused(src))
            XABORT();
        else if (p.fault == TXTR_REFUSED)
            eprintf("texture: `%s': %s; ", path.c_str(), p.refusal.c_str());
        PICTURE *thepic = src.pic.release();
        XASSERT(thepic);
        if (src.translucent > 0)
            txtr_warn_translucent(path.c_str(), (int)src.translucent);
        keep_texture(set, src.slot, path, thepic);

        if (size_refused(src))
            XABORT();
        txtr_fill_record(&tmaps[src.slot], thepic, path, &set.descriptors);

        const int j = p.fault == TXTR_NO_REMAP;
        if (j)
            eprintf("texture: `%s': %s; ", path.c_str(), p.reason.c_str());
        XASSERT(!j);
    }
    if (!out_of_range.empty())
        fatal("texture: `%s' names a slot outside 0 to %d", out_of_range.c_str(), TMAP_NROF - 1);
    txtr_warn_unused_descriptors(set.descriptors);
    require_every_slot(set);

    progress("\ntexture: dumping tmaps...");
    txtr_dump(set.handles);
    write_tmaps_table();
    progress("\n");
    free_textures(set);
}

int main()
{
    // A run killed while putting its outputs in place left a set that is
    // completed before anything else.
    out_recover(tree_palette_dat);
    proc_palette();
    proc_tmap();
    // Progress that did not get out makes a failed run, which leaves the
    // outputs as they were.
    if (!verbose_stdout_ok())
        fatal("couldn't write standard output: %s", std::strerror(errno));
    // The three outputs go in place together, only now that both phases
    // have succeeded: a failed or killed run leaves the previous set whole.
    out_commit(tree_palette_dat);
    return 0;
}

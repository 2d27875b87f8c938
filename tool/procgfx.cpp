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
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "datatree.h"
#include "gfxdata.h"
#include "paltab.h"
#include "pic/pic.h"
#include "support/auxil.h"
#include "support/infile.h"
#include "support/outfile.h"
#include "support/verbose.h"
#include "txtr.h"

// The process-wide tables, zero at start: the palette phase fills pal_info,
// the texture phase reads its colormap and fills tmaps.
palette_info pal_info;
tmap_t tmaps[TMAP_NROF];

// The two phases, run by main in this order.
void proc_palette();
void proc_tmap();

namespace {

constexpr int kHeapWidth = 256;
constexpr int kTerrainSize = 128;

// The slot a heap entry names (the data tree's rule). False for entries
// that name none; a slot out of range stops the run.
bool entry_slot(const std::string &name, const std::string &path, int *slot)
{
    const tree_slot_status st = tree_entry_slot(name.c_str(), slot);
    if (st == TREE_SLOT_RANGE)
        fatal("texture: `%s' names a slot outside 0 to %d", path.c_str(), TMAP_NROF - 1);
    return st == TREE_SLOT_OK;
}

// Places every texture, sets each record's pixmap and writes the heap.
void txtr_dump(PICTURE **pic)
{
    txtr_rect rects[TMAP_NROF];
    for (int s = 0; s < TMAP_NROF; ++s)
        rects[s] = {pic[s]->Width, pic[s]->Height, 0, 0};
    const int32_t maxy = txtr_pack(rects, TMAP_NROF);
    for (int s = 0; s < TMAP_NROF; ++s)
        tmaps[s].pixmap = kHeapWidth * rects[s].y + rects[s].x;

    out_file *f = out_open(tree_tmaps_dat);
    if (!f)
        eprintf("texture: couldn't create `%s': %s; ", tree_tmaps_dat, out_open_reason(tree_tmaps_dat, errno).c_str());
    XASSERT(f);
    // Placed textures never overlap, so each heap row is the rows of the
    // textures crossing it, on zeros. Going down the heap, a texture joins
    // the crossing set at its top row and leaves it below its bottom one.
    int by_top[TMAP_NROF];
    for (int s = 0; s < TMAP_NROF; ++s)
        by_top[s] = s;
    std::sort(by_top, by_top + TMAP_NROF, [&](int a, int b) { return rects[a].y < rects[b].y; });
    std::vector<int> crossing;
    int next = 0;
    uint8_t row[kHeapWidth];
    for (int32_t y = 0; y < maxy; ++y) {
        while (next < TMAP_NROF && rects[by_top[next]].y == y)
            crossing.push_back(by_top[next++]);
        std::erase_if(crossing, [&](int s) { return rects[s].y + rects[s].h <= y; });
        std::memset(row, 0, sizeof row);
        for (int s : crossing) {
            const txtr_rect &r = rects[s];
            std::memcpy(row + r.x, pic[s]->Bitmap + (size_t)(y - r.y) * r.w, (size_t)r.w);
        }
        out_write(f, row, sizeof row);
    }
    out_close(f);
}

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

} // namespace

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
    PICTURE *pic = pic_read_memory(bytes.data.get(), bytes.size, PICT_8BIT_CHUNKY, 0);
    if (!pic)
        palette_unreadable(path);
    if (!pic->Palette || pic->PaletteEntries < 256) {
        const int entries = pic->Palette ? pic->PaletteEntries : 0;
        pic_free(pic);
        fatal("palette: `%s' has a colour map of %d entries; 256 are needed", path, entries);
    }
    std::memcpy(pal_info.colormap, pic->Palette, sizeof pal_info.colormap);
    pic_free(pic);

    pal_search search;
    pal_search_init(&search, &pal_info);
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

// The names in the heap directory, in byte-wise order, so that a run never
// depends on the order the file system lists them in. False, with *ec set,
// when the directory cannot be opened; an error while reading it stops the
// run, since the entries it did give would build another heap.
bool heap_entries(std::vector<std::string> *names, std::error_code *ec)
{
    namespace fs = std::filesystem;
    try {
        fs::directory_iterator it(tree_heap_dir, *ec);
        if (*ec)
            return false;
        for (; it != fs::directory_iterator(); it.increment(*ec))
            names->push_back(it->path().filename().string());
    } catch (const std::exception &e) { // a name the system cannot give as bytes, or no memory
        fatal("texture: couldn't list `%s': %s", tree_heap_dir, e.what());
    }
    if (*ec)
        fatal("texture: couldn't list `%s': %s", tree_heap_dir, ec->message().c_str());
    std::sort(names->begin(), names->end());
    return true;
}

// A texture as 8-bit pixels with a colour map of their own, or else, when the
// file holds true colour only (PNG, TGA), as 24-bit pixels for mapping to
// the master palette. Transparency has no place in the heap: a file with
// pixels that are not fully opaque is used with its colours as stored, and
// says so once.
PICTURE *load_texture(const in_bytes &bytes, const std::string &path)
{
    PICTURE *pic = tree_load_texture(bytes.data.get(), bytes.size);
    if (pic && pic->TranslucentPixels > 0)
        txtr_warn_translucent(path.c_str(), (int)pic->TranslucentPixels);
    return pic;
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

// The size rules of the heap: false, said on standard error for the caller's
// abort, when a terrain slot's texture is not 128 x 128; a texture wider than
// the heap stops the run.
bool size_fits(int slot, const std::string &path, int32_t w, int32_t h)
{
    if (slot <= TMAP_TERRAIN_LAST && (w != kTerrainSize || h != kTerrainSize)) {
        eprintf("texture: `%s' has incorrect width (%dx%d)", path.c_str(), (int)w, (int)h);
        return false;
    }
    if (w > kHeapWidth)
        fatal("texture: `%s' is %d pixels wide; the heap is %d wide", path.c_str(), (int)w, kHeapWidth);
    return true;
}

// Size, exponents, display size and anchor of one texture's record.
void fill_record(tmap_t *t, const PICTURE *pic, const std::string &path, txtr_desc_cache *descriptors)
{
    t->width = pic->Width;
    t->height = pic->Height;
    t->wbits = bit_scan_forward(pic->Width);
    t->hbits = bit_scan_forward(pic->Height);
    txtr_read_desc_cached(t, path.c_str(), descriptors);
    t->pixmap = 0;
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

void free_textures(texture_set &set)
{
    for (PICTURE *&p : set.handles) {
        pic_free(p);
        p = nullptr;
    }
}

} // namespace

// The texture phase. Its consistency checks (the directory, each load, the
// terrain size, each remap) stay in this function, since their messages name
// it; the steps around them are the helpers above.
void proc_tmap()
{
    progress("tmaps: remapping...");
    texture_set set;

    std::vector<std::string> names;
    std::error_code ec;
    const bool dir = heap_entries(&names, &ec);
    if (!dir)
        eprintf("texture: couldn't list `%s': %s; ", tree_heap_dir, ec.message().c_str());
    XASSERT(dir);
    for (const std::string &name : names)
        if (tree_is_descriptor(name))
            set.descriptors.files[std::string(tree_heap_dir) + "/" + name];
    for (const std::string &name : names) {
        const std::string path = std::string(tree_heap_dir) + "/" + name;
        int slot;
        if (!entry_slot(name, path, &slot))
            continue;

        // Only a regular file is read; anything else under a texture's name
        // (a directory, a FIFO, a device) is refused before it is opened.
        PICTURE *thepic = nullptr;
        in_bytes bytes;
        in_error why;
        if (!in_read(path.c_str(), &bytes, &why)) {
            eprintf("texture: couldn't %s `%s': %s; ", why.call, path.c_str(), in_reason(why).c_str());
        } else {
            // The size as the header gives it first: a picture the heap
            // cannot take is refused before its pixels are decoded.
            int32_t w, h;
            if (pic_read_size_memory(bytes.data.get(), bytes.size, &w, &h) == 0 && !size_fits(slot, path, w, h))
                XABORT();
            if (!(thepic = load_texture(bytes, path)))
                eprintf("texture: `%s': %s; ", path.c_str(),
                        tree_texture_refusal(bytes.data.get(), bytes.size, path).c_str());
        }
        XASSERT(thepic);
        keep_texture(set, slot, path, thepic);

        if (!size_fits(slot, path, thepic->Width, thepic->Height))
            XABORT();
        fill_record(&tmaps[slot], thepic, path, &set.descriptors);

        const int j = thepic->Type == PICT_24BIT ? pic_remap_24bit(thepic, pal_info.colormap)
                                                 : pic_remap(thepic, pal_info.colormap);
        if (j)
            eprintf("texture: `%s': %s; ", path.c_str(), pic_last_reason());
        XASSERT(!j);
    }
    txtr_warn_unused_descriptors(set.descriptors);
    require_every_slot(set);

    progress("\ntexture: dumping tmaps...");
    txtr_dump(set.handles);
    write_tmaps_table();
    progress("\n");
    free_textures(set);
}

namespace {


} // namespace

int main()
{
    proc_palette();
    proc_tmap();
    // The three outputs go in place together, only now that both phases
    // have succeeded: a failed or killed run leaves the previous set whole.
    out_commit();
    return 0;
}

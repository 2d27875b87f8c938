// The tree's sources as procgfx would take them today, held against the
// outputs, so that a report made after a source changed says it is stale
// instead of showing figures of pictures the outputs do not hold.
//
// Each entry goes through the texture phase's own steps (txtrsrc: the same
// file per slot, loading, size rules, record and remap), and the warnings
// procgfx would give are collected, in its words.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "gfxview.h"
#include "support/infile.h"
#include "support/parallel.h"
#include "support/verbose.h"
#include "tree/datatree.h"
#include "support/pathname.h"
#include "tree/txtr.h"
#include "tree/txtrsrc.h"

namespace fs = std::filesystem;

namespace {

// Messages name files by their paths in the tree, as procgfx's own do.
constexpr const char *kHeapDir = tree_heap_dir;

// Lines of collected diagnostics, as warnings: "warning: " and the newline dropped.
void add_warnings(std::vector<std::string> &to, const std::string &text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.rfind("warning: ", 0) == 0)
            line.erase(0, 9);
        if (!line.empty())
            to.push_back(line);
        pos = nl + 1;
    }
}

// Whether an IFF file marks a transparent colour (BMHD masking 2), which
// loads that do not ask for opacity do not count as translucent.
bool iff_transparent_colour(const in_bytes &file)
{
    const uint8_t *b = file.data.get();
    const size_t n = std::min<size_t>(file.size, 64);
    if (n < 12 || std::memcmp(b, "FORM", 4) != 0)
        return false;
    for (size_t at = 12; at + 8 + 10 <= n; ++at)
        if (std::memcmp(b + at, "BMHD", 4) == 0)
            return b[at + 8 + 9] == 2;
    return false;
}

// The opacity of a source's pixels as the picture library reads it, or empty
// when every pixel is opaque.
std::vector<uint8_t> source_alpha(const in_bytes &file, int w, int h)
{
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = PIC_RULE_LENIENT;
    o.layout = PIC_LAYOUT_NATIVE;
    o.flags = PIC_KEEP_ALPHA;
    pic_source src{};
    src.kind = PIC_SOURCE_MEMORY;
    src.data = file.data.get();
    src.size = file.size;
    pic_ptr pic(pic_load(&src, &o));
    if (!pic || !pic->Alpha || pic->Width != w || pic->Height != h)
        return {};
    return std::vector<uint8_t>(pic->Alpha, pic->Alpha + (size_t)w * h);
}

// The record fields procgfx sets from a picture and its descriptor, pixmap
// aside, as text for a message.
std::string record_text(const tmap_t &t)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "%dx%d, bits %d,%d, display %dx%d, anchor %d,%d", t.width, t.height, t.wbits,
                  t.hbits, t.dim_x, t.dim_y, t.offset_x, t.offset_y);
    return buf;
}

bool same_record(const tmap_t &a, const tmap_t &b)
{
    return a.width == b.width && a.height == b.height && a.wbits == b.wbits && a.hbits == b.hbits &&
           a.dim_x == b.dim_x && a.dim_y == b.dim_y && a.offset_x == b.offset_x && a.offset_y == b.offset_y;
}

// One heap entry as far as it goes without the entries before it: read,
// decoded, its colours and opacity, and, when its size is the one the
// outputs hold, its pixels remapped and held against the heap. Made on any
// thread: nothing here warns or stops the run; what would is kept for
// finish_entry, which takes the entries in the listing's order.
struct entry_work {
    std::string name;
    int slot = 0;
    view_source src;         // the slot's source should this entry be the last for it
    std::string failure;     // a file the system failed to give: this run's failure
    bool decoded = false;    // the picture loaded (else src says why not)
    bool colours = false;    // its colours were taken (else src says why not)
    int32_t translucent = 0; // pixels not fully opaque that the remap does not keep
    bool compared = false;   // remapped and held against the heap
    bool remapped = false;
    size_t differ = 0;       // of its pixels, those the heap holds otherwise
};

void read_entry(const fs::path &tree, const view_outputs &o, const pic_map *master, entry_work &e)
{
    txtr_source in;
    in.path = std::string(kHeapDir) + "/" + e.name;
    in.slot = e.slot;
    const std::string &path = in.path;
    view_source &src = e.src;
    src.file = e.name;
    if (!txtr_read(&in, tree)) {
        const in_error &why = in.problem.why;
        // A file the system fails to give is a failure of this run, not a
        // change of the sources.
        if (why.err && !in_absent(why)) {
            e.failure = "couldn't " + std::string(why.call) + " `" + path + "': " + in_reason(why);
            return;
        }
        src.problem = "unreadable: " + in_reason(why);
        src.stale = "couldn't " + std::string(why.call) + " `" + path + "': " + in_reason(why);
        return;
    }
    // Decoded whatever size its header gives, so that its colours are shown.
    if (!txtr_decode(&in)) {
        src.problem = "not a readable picture: " + in.problem.reason;
        src.stale = "`" + path + "': " + in.problem.refusal;
        return;
    }
    e.decoded = true;
    PICTURE *pic = in.pic.get();
    if (in.translucent > 0 && !txtr_indices_kept(pic, o.pal.colormap))
        e.translucent = in.translucent;
    src.width = pic->Width;
    src.height = pic->Height;
    const size_t n = (size_t)pic->Width * pic->Height;
    src.rgb.resize(3 * n);
    if (pic->Type == PICT_24BIT) {
        std::memcpy(src.rgb.data(), pic->Bitmap, 3 * n);
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t k = pic->Bitmap[i];
            if (!pic->Palette || k >= pic->PaletteEntries) {
                src.problem = "the source uses colours its colour map lacks";
                src.stale = "`" + path + "' " + (pic->Palette ? "uses colours its colour map lacks" : "has no colour map");
                src.rgb.clear();
                return;
            }
            std::memcpy(&src.rgb[3 * i], pic->Palette[k], 3);
        }
    }
    e.colours = true;
    if (pic->TranslucentPixels > 0 || iff_transparent_colour(in.bytes))
        src.alpha = source_alpha(in.bytes, pic->Width, pic->Height);
    in.bytes = in_bytes{};

    // Remapped only where its size is the outputs' (the record, which its
    // descriptor gives, is held against them in order afterwards).
    const tmap_t &m = o.tmaps[e.slot];
    if (txtr_size_fault(e.slot, src.width, src.height) == TXTR_TERRAIN_SIZE || src.width != m.width ||
        src.height != m.height)
        return;
    e.compared = true;
    if (!txtr_remap(&in, master))
        return;
    e.remapped = true;
    const int x0 = m.pixmap % 256, y0 = m.pixmap / 256;
    for (int y = 0; y < m.height; ++y) {
        const uint8_t *row = pic->Bitmap + (size_t)y * m.width, *heap = &o.heap[(size_t)256 * (y0 + y) + x0];
        for (int x = 0; x < m.width; ++x)
            e.differ += row[x] != heap[x];
    }
}

// The entry taken as procgfx takes it after those before it: its warnings,
// its record through the descriptors, and what no longer matches the
// outputs. Replaces what an earlier entry left in `src`.
void finish_entry(entry_work &e, txtr_desc_cache &descriptors, const view_outputs &o, view_source &src)
{
    if (!e.failure.empty())
        view_fail("%s", e.failure.c_str());
    const std::string path = std::string(kHeapDir) + "/" + e.name;
    const std::string replaced = src.file;
    src = std::move(e.src);
    if (!e.decoded)
        return;
    if (e.translucent > 0)
        txtr_warn_translucent(path.c_str(), (int)e.translucent);
    if (!replaced.empty())
        txtr_warn_replaced(path.c_str(), (std::string(kHeapDir) + "/" + replaced).c_str(), e.slot);
    if (!e.colours)
        return;

    // The record procgfx would write, with the descriptor's warnings.
    PICTURE size{};
    size.Width = (int16_t)src.width;
    size.Height = (int16_t)src.height;
    tmap_t t{};
    txtr_fill_record(&t, &size, path, &descriptors);

    const tmap_t &m = o.tmaps[e.slot];
    char buf[200];
    if (txtr_size_fault(e.slot, t.width, t.height) == TXTR_TERRAIN_SIZE) {
        std::snprintf(buf, sizeof buf, "`%s' is %dx%d; terrain textures are %dx%d", path.c_str(), t.width,
                      t.height, txtr_terrain_size, txtr_terrain_size);
        src.stale = buf;
        return;
    }
    if (t.width != m.width || t.height != m.height) {
        std::snprintf(buf, sizeof buf, "`%s' is %dx%d; the outputs hold %dx%d", path.c_str(), t.width, t.height,
                      m.width, m.height);
        src.stale = buf;
        return;
    }
    if (!same_record(t, m)) {
        src.stale = "`" + path + "' makes the record " + record_text(t) + "; tmaps.tab holds " + record_text(m);
        return;
    }
    if (!e.remapped) {
        src.stale = "`" + path + "' does not remap to the master palette";
        return;
    }
    if (e.differ) {
        std::snprintf(buf, sizeof buf, "%zu of the %zu pixels of `%s' differ from the heap's", e.differ,
                      (size_t)src.width * src.height, path.c_str());
        src.stale = buf;
    }
}

} // namespace

view_sources view_read_sources(const fs::path &tree, const view_outputs &o)
{
    view_sources v;
    std::vector<std::string> names;
    std::error_code ec;
    // Outputs copied away from their sources are shown without figures,
    // and without calling them stale.
    if (!fs::is_directory(tree / kHeapDir, ec)) {
        v.warnings.push_back("no sources: `" + std::string(kHeapDir) +
                             "' is not in the tree, so the outputs are shown without remap figures");
        for (view_source &src : v.slots)
            src.problem = "no source picture";
        return v;
    }
    std::string listing;
    if (!txtr_heap_names(tree, &names, &ec, &listing))
        listing = ec.message();
    // A listing the system fails to give is this run's failure, as it is
    // procgfx's: the figures of a partial listing would be wrong.
    if (!listing.empty())
        view_fail("couldn't list `%s': %s", kHeapDir, listing.c_str());
    // The descriptors read up front, from the tree wherever it is (procgfx
    // reads them from its working directory, the tree's root); the cache
    // then gives each to the textures it serves as procgfx's run does.
    txtr_desc_cache descriptors;
    txtr_desc_list(&descriptors, names);
    for (const auto &[path, why] : txtr_desc_read_all(&descriptors, tree)) {
        if (in_absent(why))
            continue; // a link to nothing: procgfx's warning for it comes with the textures
        // As for a texture: a read error is this run's failure.
        if (why.err && !in_absent(why))
            view_fail("couldn't %s `%s': %s", why.call, path.c_str(), in_reason(why).c_str());
        v.warnings.push_back("couldn't " + std::string(why.call) + " `" + path + "': " + in_reason(why) +
                             "; procgfx stops there");
    }

    // One map to the outputs' palette for every source, as procgfx has.
    pic_map_options remap;
    pic_map_defaults(&remap);
    const pic_map_ptr master(pic_map_new(o.pal.colormap, 256, &remap));
    if (!master)
        view_fail("couldn't allocate the texture remapping");

    // The entries that name a slot read and decoded on every core, each on
    // one thread; then taken in the listing's order, as procgfx reports
    // them, with every warning the texture phase gives, in its words and
    // order.
    std::vector<entry_work> entries;
    std::vector<int> entry_of(names.size(), -1);
    for (size_t i = 0; i < names.size(); ++i) {
        int slot;
        if (tree_entry_slot(names[i].c_str(), &slot) != TREE_SLOT_OK)
            continue;
        entry_of[i] = (int)entries.size();
        entries.emplace_back().name = names[i];
        entries.back().slot = slot;
    }
    std::atomic<size_t> next{0};
    par_team(std::max(1, (int)std::min<size_t>((size_t)par_cores(), entries.size())), [&](int) {
        for (size_t i; (i = next.fetch_add(1)) < entries.size();)
            read_entry(tree, o, master.get(), entries[i]);
    });
    std::string said;
    std::string *before = verbose_set_sink(&said);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        int slot;
        const tree_slot_status st = tree_entry_slot(name.c_str(), &slot);
        if (st == TREE_SLOT_NONE)
            continue;
        if (st == TREE_SLOT_RANGE) {
            said += "warning: texture: `" + std::string(kHeapDir) + "/" + name + "' names a slot outside 0 to " +
                    std::to_string(TMAP_NROF - 1) + "; procgfx stops there\n";
            continue;
        }
        finish_entry(entries[(size_t)entry_of[i]], descriptors, o, v.slots[slot]);
    }
    txtr_warn_unused_descriptors(descriptors);
    verbose_set_sink(before);
    add_warnings(v.warnings, said);
    for (view_source &src : v.slots)
        if (src.file.empty()) {
            src.problem = "no source picture";
            src.stale = "no file in `" + std::string(kHeapDir) + "' for the slot";
        }

    // The master palette: the picture procgfx takes, against palette.dat's colours.
    const char *palpath = tree_palette_lbm;
    if (!fs::exists(tree / tree_palette_lbm, ec) && fs::exists(tree / tree_palette_png, ec))
        palpath = tree_palette_png;
    // A master palette the system fails to give (an I/O error, permission)
    // is this run's failure too, not a changed source.
    {
        in_bytes bytes;
        in_error why;
        if (!in_read(path_utf8(tree / palpath).c_str(), &bytes, &why) && why.err && !in_absent(why))
            view_fail("couldn't %s `%s': %s", why.call, palpath, in_reason(why).c_str());
    }
    pic_ptr pal = pic_open_ptr(path_utf8(tree / palpath).c_str(), PICT_8BIT_CHUNKY, 0);
    if (!pal)
        v.palette_stale = std::string("`") + palpath + "': " + pic_last_reason();
    else if (!pal->Palette || pal->PaletteEntries < 256)
        v.palette_stale = std::string("`") + palpath + "' does not give a master palette of 256 colours";
    else if (std::memcmp(pal->Palette, o.pal.colormap, sizeof o.pal.colormap) != 0)
        v.palette_stale = std::string("`") + palpath + "' holds other colours than palette.dat's master palette";
    return v;
}

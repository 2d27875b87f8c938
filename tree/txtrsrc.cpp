// Texture sources: each step of the texture phase on one heap entry, its
// outcome kept in the entry.
#include "txtrsrc.h"

#include <algorithm>
#include <atomic>

#include "datatree.h"
#include "support/auxil.h"
#include "support/parallel.h"
#include "support/pathname.h"

namespace fs = std::filesystem;

namespace {

// Where a tree's path is read from: as it stands in the working directory,
// or below the given root.
std::string at_root(const fs::path &root, const std::string &path)
{
    return root.empty() ? path : path_utf8(root / path_from_utf8(path));
}

} // namespace

bool txtr_heap_names(const fs::path &root, std::vector<std::string> *names, std::error_code *ec, std::string *listing)
{
    try {
        // A listing a signal interrupts (EINTR) is started again.
        do {
            names->clear();
            ec->clear();
            fs::directory_iterator it(path_from_utf8(at_root(root, tree_heap_dir)), *ec);
            if (*ec && *ec != std::errc::interrupted)
                return false;
            for (; !*ec && it != fs::directory_iterator(); it.increment(*ec))
                names->push_back(path_utf8(it->path().filename()));
        } while (*ec == std::errc::interrupted);
        if (*ec)
            *listing = ec->message();
    } catch (const std::exception &e) { // a name the system cannot give as bytes, or no memory
        *listing = e.what();
    }
    std::sort(names->begin(), names->end());
    return true;
}

txtr_fault txtr_size_fault(int slot, int32_t w, int32_t h)
{
    if (slot <= TMAP_TERRAIN_LAST && (w != txtr_terrain_size || h != txtr_terrain_size))
        return TXTR_TERRAIN_SIZE;
    if (w > txtr_heap_width)
        return TXTR_TOO_WIDE;
    return TXTR_FINE;
}

namespace {

// The size the bytes' header claims into the source's header_w and header_h;
// whether there is such a header.
bool read_header_size(txtr_source *src)
{
    pic_source in{};
    in.kind = PIC_SOURCE_MEMORY;
    in.data = src->bytes.data.get();
    in.size = src->bytes.size;
    pic_info info;
    if (pic_load_info(&in, &info) != 0)
        return false;
    src->header_w = info.width;
    src->header_h = info.height;
    return true;
}

} // namespace

bool txtr_read(txtr_source *src, const fs::path &root, bool sized_first)
{
    const std::string path = at_root(root, src->path);
    // With sized_first, the file's head first: one whose header gives a size
    // the heap cannot take is refused before it is read whole.
    constexpr size_t kHead = (size_t)64 << 10;
    bool more = false;
    if (!in_read_prefix(path.c_str(), sized_first ? kHead : SIZE_MAX - 1, &src->bytes, &more, &src->problem.why)) {
        src->problem.fault = TXTR_UNREADABLE;
        return false;
    }
    src->header_size = read_header_size(src);
    if (more && !(src->header_size && txtr_size_fault(src->slot, src->header_w, src->header_h) != TXTR_FINE)) {
        if (!in_read(path.c_str(), &src->bytes, &src->problem.why)) {
            src->problem.fault = TXTR_UNREADABLE;
            return false;
        }
        src->header_size = read_header_size(src);
    }
    return true;
}

bool txtr_decode(txtr_source *src)
{
    src->pic.reset(tree_load_texture(src->bytes.data.get(), src->bytes.size));
    if (!src->pic) {
        src->problem.fault = TXTR_REFUSED;
        src->problem.reason = pic_last_reason();
        src->problem.refusal = tree_texture_refusal(src->bytes.data.get(), src->bytes.size, src->path);
        return false;
    }
    src->translucent = src->pic->TranslucentPixels;
    return true;
}

bool txtr_check_size(txtr_source *src, int32_t w, int32_t h)
{
    const txtr_fault f = txtr_size_fault(src->slot, w, h);
    if (f == TXTR_FINE)
        return true;
    src->problem.fault = f;
    src->problem.width = w;
    src->problem.height = h;
    return false;
}

bool txtr_indices_kept(const PICTURE *pic, const pic_rgb_t *colormap)
{
    if (!pic_is_indexed(pic))
        return false;
    bool used[256] = {};
    const size_t n = (size_t)pic->Width * pic->Height;
    for (size_t i = 0; i < n; ++i)
        used[pic->Bitmap[i]] = true;
    const int entries = std::min(pic->PaletteEntries, 256);
    for (int v = 0; v < entries; ++v)
        if (used[v] && pic_find_closest_color(pic->Palette[v][0], pic->Palette[v][1], pic->Palette[v][2], colormap, 256) != v)
            return false;
    return true;
}

bool txtr_remap(txtr_source *src, const pic_map *master)
{
    PICTURE *pic = src->pic.get();
    int count;
    if (src->translucent > 0 && txtr_indices_kept(pic, pic_map_palette(master, &count)))
        src->translucent = 0;
    if (pic_map_picture(master, pic) == 0)
        return true;
    src->problem.fault = TXTR_NO_REMAP;
    src->problem.reason = pic_last_reason();
    return false;
}

void txtr_take(txtr_source *src, const fs::path &root, const pic_map *master)
{
    if (!txtr_read(src, root, true))
        return;
    const bool taken = (!src->header_size || txtr_check_size(src, src->header_w, src->header_h)) &&
                       txtr_decode(src) && txtr_check_size(src, src->pic->Width, src->pic->Height);
    src->bytes = in_bytes{};
    if (taken)
        txtr_remap(src, master);
}

void txtr_take_all(std::vector<txtr_source> &sources, const fs::path &root, const pic_map *master, int threads)
{
    // Sources go to the threads in order; none after the first with a
    // problem is started, since the run stops there.
    const size_t n = sources.size();
    std::atomic<size_t> next{0}, first_problem{n};
    par_team(std::max(1, (int)std::min<size_t>((size_t)threads, n)), [&](int) {
        for (size_t i; (i = next.fetch_add(1)) < n && i < first_problem.load();) {
            txtr_take(&sources[i], root, master);
            if (sources[i].problem.fault == TXTR_FINE)
                continue;
            size_t f = first_problem.load();
            while (i < f && !first_problem.compare_exchange_weak(f, i)) {
            }
        }
    });
}

void txtr_fill_record(tmap_t *t, const PICTURE *pic, const std::string &path, txtr_desc_cache *descriptors)
{
    t->width = pic->Width;
    t->height = pic->Height;
    t->wbits = bit_scan_forward(pic->Width);
    t->hbits = bit_scan_forward(pic->Height);
    txtr_read_desc_cached(t, path.c_str(), descriptors);
    t->pixmap = 0;
}

// The three files of a build, read whole and checked against each other
// before anything is drawn from them.
#include <cstring>

#include "gfxview.h"
#include "tree/datatree.h"
#include "tree/txtr.h"

namespace fs = std::filesystem;

namespace {

// The 2x slot map of a taller heap would need gigabytes.
constexpr int kMaxPreviewRows = 65536;

int32_t le32(const uint8_t *p)
{
    return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}

} // namespace

view_outputs view_load_outputs(const fs::path &tree)
{
    view_outputs o;
    const fs::path pal = tree / tree_palette_dat, dat = tree / tree_tmaps_dat, tab = tree / tree_tmaps_tab;
    std::error_code ec;
    if (fs::symlink_status(pal, ec).type() == fs::file_type::not_found)
        view_fail("not a procgfx data tree: `%s' has no %s (run procgfx first, or name the tree)", view_shown(tree).c_str(),
                  tree_palette_dat);
    // Killed while putting its outputs in place, procgfx left files that may
    // be of two runs: not stale sources, an unfinished commit.
    if (view_interrupted(pal))
        view_fail("`%s': procgfx was interrupted while putting its outputs in place; rerun procgfx to complete them",
                  view_shown(pal).c_str());
    const std::vector<uint8_t> p = view_read_whole(pal);
    if (p.size() != PALETTE_INFO_SIZE)
        view_fail("`%s' is %zu bytes; a palette table file is %d", view_shown(pal).c_str(), p.size(), PALETTE_INFO_SIZE);
    static_assert(sizeof(palette_info) == PALETTE_INFO_SIZE);
    std::memcpy(&o.pal, p.data(), p.size());

    // A heap too tall to draw is refused from its size, before it is read.
    std::error_code ec_size;
    const uintmax_t dat_size = fs::file_size(dat, ec_size);
    if (!ec_size && dat_size % 256 == 0 && dat_size / 256 > (uintmax_t)kMaxPreviewRows)
        view_fail("`%s' holds %zu rows; previews are drawn for heaps of at most %d rows", view_shown(dat).c_str(),
                  (size_t)(dat_size / 256), kMaxPreviewRows);
    o.heap = view_read_whole(dat);
    if (o.heap.size() % 256 != 0)
        view_fail("`%s' is %zu bytes, not a whole number of 256-byte rows", view_shown(dat).c_str(), o.heap.size());
    if (o.heap.size() / 256 > kMaxPreviewRows)
        view_fail("`%s' holds %zu rows; previews are drawn for heaps of at most %d rows", view_shown(dat).c_str(),
                  o.heap.size() / 256, kMaxPreviewRows);

    const std::vector<uint8_t> t = view_read_whole(tab);
    if (t.size() != (size_t)TMAP_NROF * (size_t)TMAP_RECORD_SIZE)
        view_fail("`%s' is %zu bytes; %d records of %d bytes are %d", view_shown(tab).c_str(), t.size(), TMAP_NROF,
                  TMAP_RECORD_SIZE, (int)TMAP_NROF * (int)TMAP_RECORD_SIZE);
    for (int s = 0; s < TMAP_NROF; ++s) {
        const uint8_t *r = &t[(size_t)s * TMAP_RECORD_SIZE];
        tmap_t &m = o.tmaps[s];
        m = {le32(r), le32(r + 4), le32(r + 8), le32(r + 12), le32(r + 16), le32(r + 20), le32(r + 24),
             le32(r + 28), le32(r + 32)};
        const int64_t x = m.pixmap % 256, y = m.pixmap / 256;
        if (m.width < 1 || m.height < 1 || m.pixmap < 0 || x + m.width > 256 || y + m.height > o.heap_rows())
            view_fail("`%s': slot %d (%s) points outside the heap: %dx%d at offset %d, heap %d rows", view_shown(tab).c_str(),
                      s, tmap_names[s], m.width, m.height, m.pixmap, o.heap_rows());
    }
    return o;
}

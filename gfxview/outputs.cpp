// The three files of a build, read whole as one commit and checked against
// each other before anything is drawn from them.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gfxview.h"
#include "support/infile.h"
#include "support/outfile.h"
#include "support/pathname.h"
#include "tree/datatree.h"
#include "tree/txtr.h"

namespace fs = std::filesystem;

namespace {

// The 2x slot map of a taller heap would need gigabytes.
constexpr int kMaxPreviewRows = 65536;
// How long a reader waits for a procgfx commit under way to end; a commit
// of a heap of ~100 MB takes about half a second.
constexpr int kWaitMs = 5000;

int32_t le32(const uint8_t *p)
{
    return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}

} // namespace

namespace {

std::string printed(const char *fmt, ...) PRINTF_CHECK(1, 2);
std::string printed(const char *fmt, ...)
{
    va_list va, again;
    va_start(va, fmt);
    va_copy(again, va);
    const int n = std::vsnprintf(nullptr, 0, fmt, va);
    va_end(va);
    std::string s((size_t)std::max(n, 0), '\0');
    std::vsnprintf(s.data(), s.size() + 1, fmt, again);
    va_end(again);
    return s;
}

} // namespace

std::string view_read_outputs(const view_output_paths &at, view_outputs *out)
{
    view_outputs &o = *out;
    const fs::path &pal = at.pal, &dat = at.dat, &tab = at.tab;
    // A heap too tall to draw is refused from its size, before it is read.
    std::error_code ec_size;
    const uintmax_t dat_size = fs::file_size(dat, ec_size);
    if (!ec_size && dat_size % 256 == 0 && dat_size / 256 > (uintmax_t)kMaxPreviewRows)
        return printed("`%s' holds %zu rows; previews are drawn for heaps of at most %d rows", view_shown(dat).c_str(),
                       (size_t)(dat_size / 256), kMaxPreviewRows);

    // The three as one commit: read while no procgfx puts a set in place.
    std::vector<std::vector<uint8_t>> files;
    out_read_error e;
    switch (out_read_set(path_generic_utf8(pal).c_str(),
                         {path_generic_utf8(pal), path_generic_utf8(dat), path_generic_utf8(tab)}, &files, kWaitMs, &e)) {
    case OUT_READ_OK:
        break;
    case OUT_READ_BUSY:
        return printed("`%s': procgfx is writing; try again", view_shown(pal).c_str());
    case OUT_READ_INTERRUPTED:
        // Killed while putting its outputs in place, procgfx left files that
        // may be of two runs: not stale sources, an unfinished commit.
        return printed("`%s': procgfx was interrupted while putting its outputs in place; rerun procgfx to complete them",
                       view_shown(pal).c_str());
    case OUT_READ_FAILED: {
        const std::string shown = view_shown(path_from_utf8(e.path));
        return in_absent(e.err) ? "`" + shown + "' does not exist"
                                : "couldn't " + std::string(e.err.call) + " `" + shown + "': " + in_reason(e.err);
    }
    }
    const std::vector<uint8_t> &p = files[0];
    if (p.size() != PALETTE_INFO_SIZE)
        return printed("`%s' is %zu bytes; a palette table file is %d", view_shown(pal).c_str(), p.size(), PALETTE_INFO_SIZE);
    static_assert(sizeof(palette_info) == PALETTE_INFO_SIZE);
    std::memcpy(&o.pal, p.data(), p.size());

    o.heap = std::move(files[1]);
    if (o.heap.size() % 256 != 0)
        return printed("`%s' is %zu bytes, not a whole number of 256-byte rows", view_shown(dat).c_str(), o.heap.size());
    if (o.heap.size() / 256 > kMaxPreviewRows)
        return printed("`%s' holds %zu rows; previews are drawn for heaps of at most %d rows", view_shown(dat).c_str(),
                       o.heap.size() / 256, kMaxPreviewRows);

    const std::vector<uint8_t> &t = files[2];
    if (t.size() != (size_t)TMAP_NROF * (size_t)TMAP_RECORD_SIZE)
        return printed("`%s' is %zu bytes; %d records of %d bytes are %d", view_shown(tab).c_str(), t.size(), TMAP_NROF,
                       TMAP_RECORD_SIZE, (int)TMAP_NROF * (int)TMAP_RECORD_SIZE);
    for (int s = 0; s < TMAP_NROF; ++s) {
        const uint8_t *r = &t[(size_t)s * TMAP_RECORD_SIZE];
        tmap_t &m = o.tmaps[s];
        m = {le32(r), le32(r + 4), le32(r + 8), le32(r + 12), le32(r + 16), le32(r + 20), le32(r + 24),
             le32(r + 28), le32(r + 32)};
        const int64_t x = m.pixmap % 256, y = m.pixmap / 256;
        if (m.width < 1 || m.height < 1 || m.pixmap < 0 || x + m.width > 256 || y + m.height > o.heap_rows())
            return printed("`%s': slot %d (%s) points outside the heap: %dx%d at offset %d, heap %d rows",
                           view_shown(tab).c_str(), s, tmap_names[s], m.width, m.height, m.pixmap, o.heap_rows());
    }
    return {};
}

view_output_paths view_tree_outputs(const fs::path &tree)
{
    return {tree / tree_palette_dat, tree / tree_tmaps_dat, tree / tree_tmaps_tab};
}

view_outputs view_load_outputs(const fs::path &tree)
{
    view_outputs o;
    const fs::path pal = tree / tree_palette_dat;
    std::error_code ec;
    if (fs::symlink_status(pal, ec).type() == fs::file_type::not_found)
        view_fail("not a procgfx data tree: `%s' has no %s (run procgfx first, or name the tree)", view_shown(tree).c_str(),
                  tree_palette_dat);
    // An interrupted commit is told apart from a stale build as the three
    // are read, between commits.
    const std::string why = view_read_outputs(view_tree_outputs(tree), &o);
    if (!why.empty())
        view_fail("%s", why.c_str());
    return o;
}

// The printed record table and the remap report: per slot, what mapping the
// source picture to the master palette cost it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "gfxview.h"
#include "tool/txtr.h"

namespace fs = std::filesystem;

void view_print_table(const view_outputs &o)
{
    std::printf("slot name                          size     bits  display   anchor     heap x,y\n");
    long covered = 0;
    for (int s = 0; s < TMAP_NROF; ++s) {
        const tmap_t &m = o.tmaps[s];
        std::printf("%4d %-30s %3dx%-4d %2d,%-2d %4dx%-4d %4d,%-4d  %3d,%d\n", s, tmap_names[s], m.width, m.height,
                    m.wbits, m.hbits, m.dim_x, m.dim_y, m.offset_x, m.offset_y, m.pixmap % 256, m.pixmap / 256);
        covered += (long)m.width * m.height;
    }
    const double share = o.heap.empty() ? 0 : 100.0 * (double)covered / (double)o.heap.size();
    std::printf("heap: 256 x %d, %.1f%% covered by textures\n", o.heap_rows(), share);
}

namespace {

uint32_t key(const uint8_t *c)
{
    return (uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2];
}

} // namespace

std::vector<view_remap_row> view_remap_report(const view_sources &sources, const view_outputs &o)
{
    std::vector<view_remap_row> rows(TMAP_NROF);
    std::vector<uint32_t> master;
    cie_lab master_lab[256];
    for (int i = 0; i < 256; ++i) {
        const uint8_t *c = o.pal.colormap[i];
        master.push_back(key(c));
        master_lab[i] = cie_lab_from_srgb(c[0], c[1], c[2]);
    }
    std::sort(master.begin(), master.end());
    // CIEDE2000 once per pair of source colour and master entry met, for the
    // whole heap: textures share most of their colours.
    std::unordered_map<uint64_t, double> de_of;
    for (int s = 0; s < TMAP_NROF; ++s) {
        view_remap_row &r = rows[s];
        const view_source &src = sources.slots[s];
        const tmap_t &m = o.tmaps[s];
        r.slot = s;
        r.file = src.file;
        r.stale = src.stale;
        if (!src.problem.empty()) {
            r.problem = src.problem;
            continue;
        }
        if (src.width != m.width || src.height != m.height) {
            r.problem = "the source differs in size from the outputs";
            continue;
        }
        const size_t n = (size_t)m.width * m.height;
        std::vector<uint32_t> seen(n);
        std::vector<cie_weighted> des;
        std::unordered_map<uint64_t, size_t> slot_pairs; // pair -> index in des
        r.de_pixels.resize(n);
        double sum = 0;
        const int x0 = m.pixmap % 256, y0 = m.pixmap / 256;
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) {
                const size_t i = (size_t)y * m.width + x;
                const uint8_t *c = &src.rgb[3 * i];
                const uint8_t index = o.heap[(size_t)256 * (y0 + y) + x0 + x];
                const uint8_t *d = o.pal.colormap[index];
                seen[i] = key(c);
                const double dist = std::sqrt((double)((c[0] - d[0]) * (c[0] - d[0]) + (c[1] - d[1]) * (c[1] - d[1]) +
                                                       (c[2] - d[2]) * (c[2] - d[2])));
                sum += dist;
                r.worst = std::max(r.worst, dist);
                const uint64_t pair = (uint64_t)seen[i] << 8 | index;
                auto [it, fresh] = slot_pairs.try_emplace(pair, des.size());
                if (fresh) {
                    auto [known, first] = de_of.try_emplace(pair, 0.0);
                    if (first)
                        known->second = cie_de2000(cie_lab_from_srgb(c[0], c[1], c[2]), master_lab[index]);
                    des.push_back({known->second, 0});
                }
                ++des[it->second].count;
                r.de_pixels[i] = (float)des[it->second].de;
            }
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        r.colours = seen.size();
        for (uint32_t c : seen)
            r.exact += std::binary_search(master.begin(), master.end(), c);
        r.mean = sum / (double)n;
        r.de = cie_summarise(des);
    }
    return rows;
}

std::vector<const view_remap_row *> view_worst_first(const std::vector<view_remap_row> &rows)
{
    std::vector<const view_remap_row *> order;
    for (const view_remap_row &r : rows)
        order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const view_remap_row *a, const view_remap_row *b) {
        const bool fa = a->problem.empty(), fb = b->problem.empty();
        if (fa != fb)
            return fa;
        if (a->de.mean != b->de.mean)
            return a->de.mean > b->de.mean;
        return a->de.max > b->de.max;
    });
    return order;
}

void view_print_report(const std::vector<view_remap_row> &rows, const view_sources &sources)
{
    if (!sources.warnings.empty()) {
        std::printf("procgfx's warnings for this tree:\n");
        for (const std::string &w : sources.warnings)
            std::printf("  %s\n", w.c_str());
    }
    std::printf("remap: RGB: Euclidean distance in 8-bit units; dE: CIEDE2000 (sRGB, D65 white), >2.3: percent of\n"
                "remap: the pixels above 2.3 (a just-noticeable difference); worst mean dE first\n");
    std::printf("remap: slot name                           source                   colours  exact "
                "RGB mean  worst dE mean    p95    max   >2.3\n");
    for (const view_remap_row *r : view_worst_first(rows)) {
        const char *stale = r->stale.empty() ? "" : "  STALE";
        if (!r->problem.empty()) {
            std::printf("remap: %4d %-30s %-24s %s%s\n", r->slot, tmap_names[r->slot], r->file.c_str(),
                        r->problem.c_str(), stale);
            continue;
        }
        std::printf("remap: %4d %-30s %-24s %7zu %6zu %8.2f %6.2f %7.2f %6.2f %6.2f %6.2f%s\n", r->slot,
                    tmap_names[r->slot], r->file.c_str(), r->colours, r->exact, r->mean, r->worst, r->de.mean,
                    r->de.p95, r->de.max, r->de.over_jnd, stale);
    }
    bool stale = !sources.palette_stale.empty();
    for (const view_remap_row &r : rows)
        stale |= !r.stale.empty();
    if (!stale)
        return;
    std::printf("STALE: the outputs no longer match the sources; rerun procgfx:\n");
    if (!sources.palette_stale.empty())
        std::printf("  palette: %s\n", sources.palette_stale.c_str());
    for (const view_remap_row &r : rows)
        if (!r.stale.empty())
            std::printf("  slot %d (%s): %s\n", r.slot, tmap_names[r.slot], r.stale.c_str());
}

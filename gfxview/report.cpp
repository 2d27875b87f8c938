// The printed record table and the remap report: per slot, what mapping the
// source picture to the master palette cost it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "gfxview.h"
#include "tool/datatree.h"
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

std::vector<view_remap_row> view_remap_report(const fs::path &tree, const view_outputs &o)
{
    std::vector<view_remap_row> rows(TMAP_NROF);
    const fs::path dir = tree / tree_heap_dir;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        int slot;
        if (tree_entry_slot(name.c_str(), &slot) == TREE_SLOT_OK)
            rows[slot].file = name;
    }
    std::map<uint32_t, bool> master;
    for (const auto &c : o.pal.colormap)
        master[(uint32_t)c[0] << 16 | c[1] << 8 | c[2]] = true;
    for (int s = 0; s < TMAP_NROF; ++s) {
        view_remap_row &r = rows[s];
        r.slot = s;
        if (r.file.empty()) {
            r.problem = "no source picture";
            continue;
        }
        r.source = pic_open_ptr((dir / r.file).c_str(), PICT_24BIT, 0);
        const tmap_t &m = o.tmaps[s];
        if (!r.source) {
            r.problem = "source does not load";
            continue;
        }
        if (r.source->Width != m.width || r.source->Height != m.height) {
            r.problem = "source differs in size from the build";
            r.source.reset();
            continue;
        }
        std::map<uint32_t, bool> seen;
        double sum = 0;
        const int x0 = m.pixmap % 256, y0 = m.pixmap / 256;
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) {
                const uint8_t *c = r.source->Bitmap + 3 * ((size_t)y * m.width + x);
                const uint8_t *d = o.pal.colormap[o.heap[(size_t)256 * (y0 + y) + x0 + x]];
                seen[(uint32_t)c[0] << 16 | c[1] << 8 | c[2]] = true;
                const double dist = std::sqrt((double)((c[0] - d[0]) * (c[0] - d[0]) + (c[1] - d[1]) * (c[1] - d[1]) +
                                                       (c[2] - d[2]) * (c[2] - d[2])));
                sum += dist;
                r.worst = std::max(r.worst, dist);
            }
        r.colours = seen.size();
        for (const auto &kv : seen)
            r.exact += master.count(kv.first);
        r.mean = sum / ((double)m.width * m.height);
    }
    return rows;
}

void view_print_report(const std::vector<view_remap_row> &rows)
{
    std::vector<const view_remap_row *> order;
    for (const view_remap_row &r : rows)
        order.push_back(&r);
    // Worst slots first: the largest single error, then the largest mean.
    std::stable_sort(order.begin(), order.end(), [](const view_remap_row *a, const view_remap_row *b) {
        const bool fa = a->problem.empty(), fb = b->problem.empty();
        if (fa != fb)
            return fb;
        return a->worst != b->worst ? a->worst > b->worst : a->mean > b->mean;
    });
    std::printf("remap: slot name                           source                   colours  exact   mean  worst\n");
    for (const view_remap_row *r : order) {
        if (!r->problem.empty()) {
            std::printf("remap: %4d %-30s %-24s %s\n", r->slot, tmap_names[r->slot], r->file.c_str(), r->problem.c_str());
            continue;
        }
        std::printf("remap: %4d %-30s %-24s %7zu %6zu %6.2f %6.2f\n", r->slot, tmap_names[r->slot], r->file.c_str(),
                    r->colours, r->exact, r->mean, r->worst);
    }
}

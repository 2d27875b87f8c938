// The texture heap: every texture placed, its record's pixmap set, and the
// heap written to data/gfx/heap/tmaps.dat.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "datatree.h"
#include "support/outfile.h"
#include "support/verbose.h"
#include "txtr.h"

// The process-wide texture records, zero at start: the texture phase fills
// them, txtr_dump sets their pixmaps.
tmap_t tmaps[TMAP_NROF];

void txtr_dump(PICTURE **pic)
{
    txtr_rect rects[TMAP_NROF];
    for (int s = 0; s < TMAP_NROF; ++s)
        rects[s] = {pic[s]->Width, pic[s]->Height, 0, 0};
    const int32_t maxy = txtr_pack(rects, TMAP_NROF);
    for (int s = 0; s < TMAP_NROF; ++s)
        tmaps[s].pixmap = txtr_heap_width * rects[s].y + rects[s].x;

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
    uint8_t row[txtr_heap_width];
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

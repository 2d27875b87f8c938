// Palette tables: inverse colour maps, the shading table, the half-brightness
// map and the reference colours. "Nearest" is always the smallest squared RGB
// distance with the lowest index on ties.
#include "paltab.h"

#include "support/verbose.h"

namespace {

constexpr int kShadeR = 0, kShadeG = 170, kShadeB = 255;

// x / 256 truncated toward zero, as C++ integer division is.
constexpr int q(int x) { return x / 256; }
static_assert(q(-255) == 0 && q(-256) == -1 && q(-65280) == -255);

} // namespace

void pal_search_init(pal_search *s, const palette_info *pi, const pic_matcher *all)
{
    s->pi = pi;
    s->own_all = all ? nullptr : pic_matcher_new(pi->colormap, 256);
    s->all = all ? all : s->own_all;
    s->upper = pic_matcher_new(pi->colormap + 128, 128);
    if (!s->all || !s->upper)
        fatal("couldn't allocate the palette search");
}

void pal_search_free(pal_search *s)
{
    pic_matcher_free(s->own_all);
    pic_matcher_free(s->upper);
    s->all = s->own_all = s->upper = nullptr;
}

namespace {

// Nearest entries for n queries, among all entries or among 128 to 255
// (then relative to 128).
void search(const pal_search *s, bool upper, const pic_rgb_t *queries, int n, uint8_t *out)
{
    pic_matcher_find(upper ? s->upper : s->all, queries, n, out);
}

} // namespace

void pal_inverse(palette_info *pi, const pal_search *s, int first, int count)
{
    uint8_t *gouraud = pi->inverse_cmap_gouraud + first;
    pic_matcher_find_grid15(s->all, first, count, pi->inverse_cmap + first);
    pic_matcher_find_grid15(s->upper, first, count, gouraud);
    for (int k = 0; k < count; ++k)
        gouraud[k] = (uint8_t)(gouraud[k] + 128);
}

void pal_shade_column(palette_info *pi, const pal_search *s, int k)
{
    // One colour's fade is a run of neighbouring colours, mostly within one
    // box of the search: searched together, they go eight at a time. Each
    // channel is worked out for all levels in a loop of its own (which
    // vectorizes), then the three are interleaved.
    uint8_t channel[3][256];
    const int to[3] = {kShadeR, kShadeG, kShadeB};
    for (int c = 0; c < 3; ++c) {
        const int from = pi->colormap[k][c], d = to[c] - from;
        for (int level = 0; level < 256; ++level)
            channel[c][level] = (uint8_t)(from + q(d * level));
    }
    pic_rgb_t queries[256];
    for (int level = 0; level < 256; ++level)
        for (int c = 0; c < 3; ++c)
            queries[level][c] = channel[c][level];
    uint8_t nearest[256];
    search(s, false, queries, 256, nearest);
    for (int level = 0; level < 256; ++level)
        pi->shade_map[level][k] = nearest[level];
}

void pal_halfbright(palette_info *pi, const pal_search *s)
{
    pic_rgb_t queries[256];
    for (int k = 0; k < 256; ++k)
        for (int c = 0; c < 3; ++c)
            queries[k][c] = (uint8_t)(pi->colormap[k][c] >> 1);
    search(s, false, queries, 256, pi->halfbright_cmap);
}

void pal_reference_colors(palette_info *pi, const pal_search *s)
{
    const pic_rgb_t refs[COLOR_NROF] = {
        {255, 255, 255}, // COLOR_WHITE
        {0, 0, 0},       // COLOR_BLACK
        {kShadeR, kShadeG, kShadeB},
    };
    search(s, false, refs, COLOR_NROF, pi->colors);
}

// Palette tables: the stages of the palette phase, each computed from
// pi->colormap through searches prepared once for it, over all 256 entries
// and over entries 128 to 255.
#pragma once

#include <cstdint>

#include "gfxdata.h"
#include "pic/pic.h"

typedef struct {
    const palette_info *pi;
    pic_matcher *all;
    pic_matcher *upper;
} pal_search;
void pal_search_init(pal_search *s, const palette_info *pi); // stops the run when out of memory
void pal_search_free(pal_search *s);
// Both inverse maps for the 15-bit colours first .. first + count - 1.
void pal_inverse(palette_info *pi, const pal_search *s, int first, int count);
// shade_map[*][k]: colour k at every level.
void pal_shade_column(palette_info *pi, const pal_search *s, int k);
void pal_halfbright(palette_info *pi, const pal_search *s);
void pal_reference_colors(palette_info *pi, const pal_search *s);

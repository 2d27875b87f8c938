// Palette tables: the stages of the palette phase, each computed from
// pi->colormap through searches prepared once for it, over all 256 entries
// and over entries 128 to 255.
#pragma once

#include <cstdint>

#include "gfxdata.h"
#include "pic/pic.h"

typedef struct {
    const palette_info *pi;
    const pic_matcher *all; // over all 256 entries
    pic_matcher *own_all;   // made here when none was given
    pic_matcher *upper;
} pal_search;
// `all` (null: one made here) is a matcher over pi->colormap's 256 entries,
// the master map's, which the texture phase then finds made. Stops the run
// when out of memory.
void pal_search_init(pal_search *s, const palette_info *pi, const pic_matcher *all = nullptr);
void pal_search_free(pal_search *s);
// Both inverse maps for the 15-bit colours first .. first + count - 1.
void pal_inverse(palette_info *pi, const pal_search *s, int first, int count);
// shade_map[*][k]: colour k at every level.
void pal_shade_column(palette_info *pi, const pal_search *s, int k);
void pal_halfbright(palette_info *pi, const pal_search *s);
void pal_reference_colors(palette_info *pi, const pal_search *s);

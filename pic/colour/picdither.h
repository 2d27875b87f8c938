// What the loader that dithers as it reads (picany.cpp) asks of a ditherer
// (picdither.cpp). Private to the library.
#pragma once

#include "pic.h"

// Whether it has had no rows yet, whether it diffuses errors, its rows'
// width, and its palette with the entry count.
bool pic_ditherer_fresh(const pic_ditherer *d);
bool pic_ditherer_diffuses(const pic_ditherer *d);
int pic_ditherer_width(const pic_ditherer *d);
const pic_rgb_t *pic_ditherer_palette(const pic_ditherer *d, int *count);

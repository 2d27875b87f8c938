// What the loader that dithers as it reads (picany.cpp) takes from a
// ditherer of before (picmap.cpp): the state of its rows, whose map is the
// ditherer's. Private to the library.
#pragma once

#include "pic.h"

pic_map_rows *pic_ditherer_state(pic_ditherer *d);

// Fitting a picture to a size: stretched to it, contained in it (padded
// with a colour, or clear), or covering it (cropped), placed by gravity;
// resampled by nearest neighbour (every colour kept, for pixel art) or by a
// filter in linear light with alpha premultiplied: box, triangle,
// Catmull-Rom and Mitchell through stb_image_resize, Lanczos (3 lobes) here.
#pragma once

#include <cstdint>
#include <vector>

enum view_fit { VIEW_FIT_CONTAIN, VIEW_FIT_COVER, VIEW_FIT_STRETCH };
enum view_filter {
    VIEW_FILTER_NEAREST,
    VIEW_FILTER_BOX,
    VIEW_FILTER_TRIANGLE,
    VIEW_FILTER_CATMULL_ROM,
    VIEW_FILTER_MITCHELL,
    VIEW_FILTER_LANCZOS
};

struct view_fit_options {
    int w = 0, h = 0; // the size asked for
    view_fit fit = VIEW_FIT_CONTAIN;
    view_filter filter = VIEW_FILTER_LANCZOS;
    double gx = 0.5, gy = 0.5; // where the picture sits (contain) or the crop falls (cover): 0 left/top, 1 right/bottom
    bool pad_clear = false;    // contain: pad with clear pixels, else with `pad`
    uint8_t pad[3] = {0, 0, 0};
};

// Red, green, blue bytes, and an opacity byte a pixel (empty: opaque).
struct view_pixels {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb, alpha;
};

// The picture fitted to o.w x o.h. Contained, it keeps its proportions and
// touches two opposite edges; covering, it fills the size and its overhang
// is cut off. False when out of memory.
bool view_fit_pixels(const view_pixels &src, const view_fit_options &o, view_pixels *out);

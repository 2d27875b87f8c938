// mkremap DIR [SIDE]: the pictures the remapping comparisons use, SIDE x SIDE
// (4096 by default): DIR/photo.png and DIR/noise.png (true colour: the
// photograph-like scene and uniform noise), the same as DIR/photo.tga and
// DIR/noise.tga, and a game-like 256-colour palette (assorted colours, then
// ramps) as DIR/palette.png (indexed, 16 x 16) and DIR/palette.lbm.
#include <cstdlib>
#include <random>
#include <string>

#include "picwrite/picwrite.h"
#include "tests/synthetic.h"

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const std::string dir = argv[1];
    const int side = argc == 3 ? std::atoi(argv[2]) : 4096;
    if (side < 1 || side > 32767)
        return 2;
    picwrite_image pal;
    pal.w = pal.h = 16;
    std::mt19937 rng(7);
    for (int i = 0; i < 256; ++i) {
        pal.pixels.push_back((uint8_t)i);
        const int ramp = (i - 128) / 16, s = i % 16;
        const uint8_t c[3] = {(uint8_t)(i < 128 ? rng() : s * 16 * (ramp & 1) + 10),
                              (uint8_t)(i < 128 ? rng() : s * 15 * (ramp >> 1 & 1) + 20),
                              (uint8_t)(i < 128 ? rng() : s * 14 * (ramp >> 2 & 1) + 5)};
        pal.palette.insert(pal.palette.end(), c, c + 3);
    }
    bool ok = picwrite_save(dir + "/palette.lbm", picwrite_write(pal, {.compress = true})) &&
              picwrite_save(dir + "/palette.png", picwrite_png_indexed(16, 16, pal.pixels.data(), pal.palette.data(), 256));
    for (const char *name : {"photo", "noise"}) {
        const std::vector<uint8_t> rgb =
            name[0] == 'p' ? synth_photo_rgb(side, side, 1) : synth_noise_rgb(side, side, 1);
        ok = ok && picwrite_save(dir + "/" + name + ".png", picwrite_png_rgb(side, side, rgb.data(), nullptr, PICWRITE_PNG_FAST)) &&
             picwrite_save(dir + "/" + name + ".tga", picwrite_tga(side, side, rgb, true));
    }
    return ok ? 0 : 1;
}

// mkpng DIR [SIDE]: PNG files of the kinds pictures come in, SIDE x SIDE
// (4096 by default), written by libspng with its defaults (a filter chosen
// per row from all five, zlib's default level), as paint and photo programs
// write them: DIR/rgb8.png (the photograph-like scene), DIR/rgb16.png (the
// same scene at 16 bits a sample, with grain in the low bytes),
// DIR/rgba8.png (with an alpha ramp) and DIR/indexed.png (the scene at 6
// levels a channel, 216 colours).
#include <cstdlib>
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
    const size_t n = (size_t)side * side;
    const std::vector<uint8_t> rgb = synth_photo_rgb(side, side, 3);
    bool ok = picwrite_save(dir + "/rgb8.png", picwrite_png_rgb(side, side, rgb.data()));

    picwrite_png_image deep;
    deep.w = deep.h = side;
    deep.depth = 16;
    deep.samples.resize(3 * n);
    for (size_t i = 0; i < 3 * n; ++i)
        deep.samples[i] = (uint16_t)(rgb[i] << 8 | (synth_hash3((uint32_t)i, 5, 7) & 0xff));
    ok = ok && picwrite_save(dir + "/rgb16.png", picwrite_png(deep));
    deep = {};

    std::vector<uint8_t> rgba(4 * n);
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c)
            rgba[4 * i + c] = rgb[3 * i + c];
        rgba[4 * i + 3] = (uint8_t)(i % side * 255 / side);
    }
    ok = ok && picwrite_save(dir + "/rgba8.png", picwrite_png_rgba(side, side, rgba.data()));

    std::vector<uint8_t> index(n), palette;
    for (size_t i = 0; i < n; ++i)
        index[i] = (uint8_t)(rgb[3 * i] / 43 * 36 + rgb[3 * i + 1] / 43 * 6 + rgb[3 * i + 2] / 43);
    for (int i = 0; i < 216; ++i)
        for (int v : {i / 36, i / 6 % 6, i % 6})
            palette.push_back((uint8_t)(v * 51));
    ok = ok && picwrite_save(dir + "/indexed.png", picwrite_png_indexed(side, side, index.data(), palette.data(), 216));
    return ok ? 0 : 1;
}

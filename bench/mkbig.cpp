// mkbig FILE: the 4096 x 4096 8-plane ByteRun1 ILBM the loading comparisons
// use; FILE.tga or FILE.ppm: the same picture's colours as a TGA or a PPM,
// for the encoding comparisons.
#include <string>

#include "bench/bigpicture.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const picwrite_image img = bench_big_picture();
    const std::string name = argv[1];
    const std::string ending = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (ending != ".tga" && ending != ".ppm")
        return picwrite_save(name, picwrite_write(img, {.compress = true})) ? 0 : 1;
    picwrite_bytes rgb;
    for (uint8_t v : img.pixels)
        rgb.insert(rgb.end(), &img.palette[3 * (size_t)v], &img.palette[3 * (size_t)v] + 3);
    return picwrite_save(name, ending == ".tga" ? picwrite_tga(img.w, img.h, rgb, true) : picwrite_ppm(img.w, img.h, rgb.data())) ? 0 : 1;
}

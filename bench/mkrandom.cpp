// mkrandom DIR SEED [photo|big8 [HEIGHT]]: a random data tree for whole-process timings: a
// random master palette and 61 textures of random pixels, each with a
// 256-colour palette of its own (terrain 128 x 128, the sky 256 wide, the
// rest of assorted sizes), ILBM and PBM, compressed and not, and a few
// descriptors. With `photo`, the textures are true-colour PNG of the
// photograph-like scene instead, the 46 beyond the terrain 256 x HEIGHT each
// (1000 by default: a heap of about 12 million pixels; 32767, the most a
// picture holds: 386 million). With `big8`, textures of the same sizes as
// 8-bit ILBM and PBM (ByteRun1): the scene at 6 levels a channel, each with
// that 216-colour palette of its own.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "picwrite/picwrite.h"
#include "tests/synthetic.h"
#include "tree/datatree.h"
#include "tree/gfxdata.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5 || (argc >= 4 && std::string(argv[3]) != "photo" && std::string(argv[3]) != "big8"))
        return 2;
    const bool big = argc >= 4, photo = big && std::string(argv[3]) == "photo";
    const int height = argc == 5 ? std::atoi(argv[4]) : 1000;
    if (height < 1 || height > 32767)
        return 2;
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    std::mt19937 rng((unsigned)std::strtoul(argv[2], nullptr, 10));
    for (const char *d : {tree_heap_dir, tree_misc_dir, tree_output_dirs[0], tree_output_dirs[1]})
        fs::create_directories(root / d);

    auto random_picture = [&](int w, int h) {
        picwrite_image img;
        img.w = w;
        img.h = h;
        for (int i = 0; i < w * h; ++i)
            img.pixels.push_back((uint8_t)rng());
        for (int i = 0; i < 768; ++i)
            img.palette.push_back((uint8_t)rng());
        return img;
    };
    bool ok = picwrite_save((root / tree_palette_lbm).string(),
                        picwrite_write(random_picture(16, 16), {.compress = true}));
    for (int s = 0; s < TMAP_NROF; ++s) {
        int w = 128, h = 128;
        if (s > TMAP_TERRAIN_LAST) {
            w = s == TMAP_SKY ? 256 : 2 * (1 + (int)(rng() % 50));
            h = 1 + (int)(rng() % 90);
        }
        if (big && s > TMAP_TERRAIN_LAST)
            w = 256, h = height;
        if (big && !photo) {
            const std::vector<uint8_t> rgb = synth_photo_rgb(w, h, (uint32_t)s);
            picwrite_image img;
            img.w = w;
            img.h = h;
            for (size_t i = 0; i < (size_t)w * h; ++i)
                img.pixels.push_back((uint8_t)(rgb[3 * i] / 43 * 36 + rgb[3 * i + 1] / 43 * 6 + rgb[3 * i + 2] / 43));
            for (int i = 0; i < 216; ++i)
                for (int v : {i / 36, i / 6 % 6, i % 6})
                    img.palette.push_back((uint8_t)(v * 51));
            const bool pbm = s % 2;
            const std::string name = "t" + std::to_string(s % 7) + "." + std::to_string(s) + (pbm ? ".pbm" : ".lbm");
            ok = ok && picwrite_save((root / tree_heap_dir / name).string(), picwrite_write(img, {.pbm = pbm, .compress = true}));
            continue;
        }
        if (photo) {
            const std::string name = "t" + std::to_string(s % 7) + "." + std::to_string(s) + ".png";
            ok = ok && picwrite_save((root / tree_heap_dir / name).string(),
                                 picwrite_png_rgb(w, h, synth_photo_rgb(w, h, (uint32_t)s).data()));
            continue;
        }
        const bool pbm = rng() % 2, compress = rng() % 2;
        const std::string name = "t" + std::to_string(s % 7) + "." + std::to_string(s) + (pbm ? ".pbm" : ".lbm");
        ok = ok && picwrite_save((root / tree_heap_dir / name).string(),
                             picwrite_write(random_picture(w, h), {.pbm = pbm, .compress = compress}));
    }
    const std::string desc = "w 40\no 20 30\n";
    for (int d = 0; d < 3; ++d)
        ok = ok && picwrite_save((root / tree_heap_dir / ("t" + std::to_string(d) + ".nfo")).string(),
                             picwrite_bytes(desc.begin(), desc.end()));
    return ok ? 0 : 1;
}

// liqremap PALETTE.ppm IN.ppm OUT.ppm [DITHER]: libimagequant held to a fixed
// palette, as a peer of the dithering comparisons: every colour of
// PALETTE.ppm (a strip of entries) is added as a fixed colour and the
// palette limited to their number, so that the quantizer has nothing left
// to choose; IN is then remapped with Floyd-Steinberg at level DITHER
// (default 1; 0 for none) and written as the entries' colours.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libimagequant.h>

namespace {

// A binary PPM of maxval 255: width, height and RGB bytes; false otherwise.
bool read_ppm(const char *path, int *w, int *h, std::vector<unsigned char> *rgb)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    int maxval = 0;
    const bool ok = std::fscanf(f, "P6 %d %d %d", w, h, &maxval) == 3 && maxval == 255 && std::fgetc(f) != EOF &&
                    *w > 0 && *h > 0;
    if (ok) {
        rgb->resize((size_t)*w * *h * 3);
        const bool full = std::fread(rgb->data(), 1, rgb->size(), f) == rgb->size();
        std::fclose(f);
        return full;
    }
    std::fclose(f);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    int pw, ph, w, h;
    std::vector<unsigned char> pal, rgb;
    if (!read_ppm(argv[1], &pw, &ph, &pal) || !read_ppm(argv[2], &w, &h, &rgb)) {
        std::fprintf(stderr, "liqremap: unreadable PPM\n");
        return 1;
    }
    const int entries = pw * ph > 256 ? 256 : pw * ph;
    std::vector<unsigned char> rgba((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; ++i) {
        rgba[4 * i] = rgb[3 * i], rgba[4 * i + 1] = rgb[3 * i + 1], rgba[4 * i + 2] = rgb[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
    liq_attr *attr = liq_attr_create();
    liq_set_max_colors(attr, entries);
    liq_image *img = liq_image_create_rgba(attr, rgba.data(), w, h, 0);
    for (int i = 0; i < entries; ++i)
        liq_image_add_fixed_color(img, liq_color{pal[3 * i], pal[3 * i + 1], pal[3 * i + 2], 255});
    liq_result *res = nullptr;
    if (liq_image_quantize(img, attr, &res) != LIQ_OK) {
        std::fprintf(stderr, "liqremap: quantization failed\n");
        return 1;
    }
    liq_set_dithering_level(res, argc == 5 ? (float)std::atof(argv[4]) : 1.0f);
    std::vector<unsigned char> index((size_t)w * h);
    liq_write_remapped_image(res, img, index.data(), index.size());
    const liq_palette *p = liq_get_palette(res);
    std::FILE *out = std::fopen(argv[3], "wb");
    if (!out)
        return 1;
    std::fprintf(out, "P6\n%d %d\n255\n", w, h);
    for (unsigned char i : index) {
        const unsigned char c[3] = {p->entries[i].r, p->entries[i].g, p->entries[i].b};
        std::fwrite(c, 1, 3, out);
    }
    liq_result_destroy(res);
    liq_image_destroy(img);
    liq_attr_destroy(attr);
    return std::fclose(out) == 0 ? 0 : 1;
}

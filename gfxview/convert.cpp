// `gfxview convert IN OUT`: any picture the library reads, written as PNG,
// PPM, ILBM or PBM by OUT's ending.
#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "gfxview.h"
#include "picwrite/picwrite.h"

namespace {

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != tail[i])
            return false;
    return true;
}

// An 8-bit picture of the exact colours of a 24-bit one: its palette holds
// each distinct colour once, in order of first appearance. False, with the
// number of colours, when there are more than 256.
bool exact_palette(const PICTURE *pic, iffw_image *img, size_t *colours)
{
    std::map<uint32_t, uint8_t> index;
    img->w = pic->Width;
    img->h = pic->Height;
    const size_t n = (size_t)pic->Width * pic->Height;
    img->pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *c = pic->Bitmap + 3 * i;
        const uint32_t key = (uint32_t)c[0] << 16 | c[1] << 8 | c[2];
        auto it = index.find(key);
        if (it == index.end()) {
            if (index.size() == 256) {
                // Count them all for the message.
                std::map<uint32_t, bool> all;
                for (size_t j = 0; j < n; ++j)
                    all[(uint32_t)pic->Bitmap[3 * j] << 16 | pic->Bitmap[3 * j + 1] << 8 | pic->Bitmap[3 * j + 2]];
                *colours = all.size();
                return false;
            }
            it = index.emplace(key, (uint8_t)index.size()).first;
            img->palette.insert(img->palette.end(), c, c + 3);
        }
        img->pixels[i] = it->second;
    }
    *colours = index.size();
    return true;
}

} // namespace

int view_convert(const char *in, const char *out)
{
    pic_ptr pic = pic_open_ptr(in, PICT_24BIT, 0);
    if (!pic)
        view_fail("`%s' is not a picture this tool reads (IFF ILBM with 8 planes, PBM, PNG, 24-bit TGA)", in);
    const std::string o = out;
    if (ends_with(o, ".ppm")) {
        view_write_ppm(out, pic->Width, pic->Height, pic->Bitmap);
    } else if (ends_with(o, ".lbm") || ends_with(o, ".iff") || ends_with(o, ".pbm")) {
        // 8 planes (or bytes), ByteRun1, the picture's own colours exactly.
        iffw_image img;
        size_t colours;
        if (!exact_palette(pic.get(), &img, &colours))
            view_fail("`%s' has %zu colours; an IFF picture of 8 planes holds at most 256", in, colours);
        const iffw_bytes file = iffw_write(img, {.pbm = ends_with(o, ".pbm"), .compress = true});
        view_write_file(out, file.data(), file.size());
    } else {
        view_image img(pic->Width, pic->Height);
        std::memcpy(img.rgb.data(), pic->Bitmap, img.rgb.size());
        view_write_png(out, img);
    }
    return 0;
}

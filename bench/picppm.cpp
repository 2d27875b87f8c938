// picppm IN OUT.ppm: spngppm's twin on this library, the file read whole,
// loaded as it holds its picture (pic_read_memory_native), an indexed
// picture's entries looked up, and written as a binary PPM.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "pic/pic.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::FILE *in = std::fopen(argv[1], "rb");
    if (!in)
        return 1;
    std::vector<unsigned char> file;
    unsigned char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        file.insert(file.end(), buf, buf + n);
    std::fclose(in);
    PICTURE *pic = pic_read_memory_native(file.data(), file.size(), 0);
    if (!pic || (pic->Type != PICT_24BIT && pic->Type != PICT_8BIT_CHUNKY))
        return 1;
    const size_t n = (size_t)pic->Width * pic->Height;
    std::unique_ptr<unsigned char[]> expanded; // not cleared: every byte is written
    const unsigned char *rgb = pic->Bitmap;
    if (pic->Type == PICT_8BIT_CHUNKY) {
        expanded.reset(new unsigned char[3 * n]);
        for (size_t i = 0; i < n; ++i) {
            const int e = pic->Bitmap[i] < pic->PaletteEntries ? pic->Bitmap[i] : 0;
            std::memcpy(&expanded[3 * i], pic->Palette[e], 3);
        }
        rgb = expanded.get();
    }
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out)
        return 1;
    std::fprintf(out, "P6\n%d %d\n255\n", pic->Width, pic->Height);
    const bool ok = std::fwrite(rgb, 1, 3 * n, out) == 3 * n;
    pic_free(pic);
    return std::fclose(out) == 0 && ok ? 0 : 1;
}

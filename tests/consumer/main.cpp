// consumer PICTURE: opens a picture three ways, converts and remaps it, and
// prints what it found. Exit status 0 when everything worked.
#include <cstdio>
#include <cstring>

#include <pic/pic.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    pic_ptr chunky = pic_open_ptr(argv[1], PICT_8BIT_CHUNKY, 0);
    PICTURE *rgb = pic_open(argv[1], PICT_24BIT, 0);
    if (!chunky || !rgb) {
        std::fprintf(stderr, "consumer: couldn't open %s\n", argv[1]);
        return 1;
    }
    // Remap to a grey ramp, and check one pixel against its 24-bit colour.
    pic_rgb_t grey[256];
    for (int i = 0; i < 256; ++i)
        std::memset(grey[i], i, 3);
    const uint8_t *c = rgb->Bitmap;
    const int want = pic_find_closest_color(c[0], c[1], c[2], grey, 256);
    if (pic_remap(chunky.get(), grey) != 0 || chunky->Bitmap[0] != want) {
        std::fprintf(stderr, "consumer: remap failed\n");
        return 1;
    }
    if (pic_convert(chunky.get(), PICT_8BIT_CHUNKY_X) != 0)
        return 1;
    std::printf("%dx%d, %d colours, first pixel grey %d\n", rgb->Width, rgb->Height, chunky->Colors, want);
    pic_free(rgb);
    return 0;
}

/* A shared library with the picture library linked in: one call that opens
   a picture as 24-bit and gives its size and the palette index nearest to
   its first pixel in a grey ramp. */
#include <pic/pic.h>

int picshared_probe(const char *path, int *width, int *height, int *grey)
{
    pic_rgb_t ramp[256];
    PICTURE *p = pic_open(path, PICT_24BIT, 0);
    int i;

    if (!p)
        return 1;
    for (i = 0; i < 256; ++i)
        ramp[i][0] = ramp[i][1] = ramp[i][2] = (uint8_t)i;
    *width = p->Width;
    *height = p->Height;
    *grey = pic_find_closest_color(p->Bitmap[0], p->Bitmap[1], p->Bitmap[2], (const pic_rgb_t *)ramp, 256);
    pic_free(p);
    return 0;
}

/* The library's header and archive from C: compiled as C, linked against
   pic, and run by ctest. The batch matcher must agree with the single search
   on a grey ramp, and a missing file must load as null. */
#include "pic/pic.h"

#include <stdio.h>

int main(void)
{
    pic_rgb_t palette[16];
    pic_rgb_t queries[256];
    uint8_t out[256];
    pic_matcher *m;
    int i, bad = 0;

    for (i = 0; i < 16; ++i)
        palette[i][0] = palette[i][1] = palette[i][2] = (uint8_t)(i * 17);
    for (i = 0; i < 256; ++i) {
        queries[i][0] = (uint8_t)i;
        queries[i][1] = (uint8_t)(255 - i);
        queries[i][2] = (uint8_t)(i / 2);
    }
    m = pic_matcher_new((const pic_rgb_t *)palette, 16);
    if (!m)
        return 1;
    pic_matcher_find(m, (const pic_rgb_t *)queries, 256, out);
    for (i = 0; i < 256; ++i)
        if (out[i] != pic_find_closest_color(queries[i][0], queries[i][1], queries[i][2],
                                             (const pic_rgb_t *)palette, 16))
            ++bad;
    pic_matcher_free(m);
    if (pic_open("no such picture", PICT_8BIT_CHUNKY, 0) != NULL)
        ++bad;
    if (bad)
        fprintf(stderr, "c_consumer: %d results differ\n", bad);
    return bad != 0;
}

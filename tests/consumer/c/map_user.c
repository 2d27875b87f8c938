/* A C program using the installed library's loading call and map: the
   picture given loaded by the lenient rule and mapped as it is read to a
   ramp of 16 greys with error diffusion, then the same colours mapped row by
   row through the same map; both must agree and use only the ramp's
   entries. Exit status 0 when they do. */
#include <pic/pic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    pic_rgb_t ramp[16];
    pic_map_options opt;
    pic_load_options load;
    pic_source src;
    pic_map *map;
    pic_map_rows *rows;
    PICTURE *mapped, *colours;
    unsigned char *out;
    int i, ok;

    if (argc != 2)
        return 2;
    for (i = 0; i < 16; ++i)
        ramp[i][0] = ramp[i][1] = ramp[i][2] = (uint8_t)(17 * i);
    pic_map_defaults(&opt);
    opt.dither = PIC_DITHER_FLOYD_STEINBERG;
    map = pic_map_new((const pic_rgb_t *)ramp, 16, &opt);
    if (!map) {
        fprintf(stderr, "map_user: %s\n", pic_last_reason());
        return 1;
    }
    memset(&src, 0, sizeof src);
    src.kind = PIC_SOURCE_PATH;
    src.path = argv[1];
    pic_load_defaults(&load);
    load.rule = PIC_RULE_LENIENT;
    load.layout = PIC_LAYOUT_NATIVE;
    load.map = map;
    mapped = pic_load(&src, &load);
    load.map = NULL;
    load.layout = PICT_24BIT;
    colours = pic_load(&src, &load);
    if (!mapped || !colours) {
        fprintf(stderr, "map_user: `%s': %s\n", argv[1], pic_last_reason());
        return 1;
    }
    rows = pic_map_rows_new(map, colours->Width);
    out = malloc((size_t)colours->Width * colours->Height);
    ok = rows && out && mapped->Type == PICT_8BIT_CHUNKY && mapped->PaletteEntries == 16 &&
         pic_map_rows_put(rows, colours->Bitmap, NULL, colours->Height, out) == 0 &&
         memcmp(out, mapped->Bitmap, (size_t)colours->Width * colours->Height) == 0;
    for (i = 0; ok && i < colours->Width * colours->Height; ++i)
        ok = mapped->Bitmap[i] < 16;
    printf("map_user: %dx%d %s\n", colours->Width, colours->Height, ok ? "mapped alike" : "mapped otherwise");
    free(out);
    pic_map_rows_free(rows);
    pic_free(mapped);
    pic_free(colours);
    pic_map_free(map);
    return ok ? 0 : 1;
}

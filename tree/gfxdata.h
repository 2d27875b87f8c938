/* Declarations shared by procgfx and the game that reads its output.
 *
 * Both records are the exact layout of their files: every field is written
 * little-endian, in the order declared, with no padding.
 */
#ifndef PROCGFX_GFXDATA_H
#define PROCGFX_GFXDATA_H

#include <stdint.h>

/* Texture slots, in slot order: 0 to 14 are terrain and bunker surfaces,
 * 128 x 128 each. TMAP_SLOTS(X) applies X to every name, so that the
 * enumeration and any table of the names are made from this one list. */
#define TMAP_SLOTS(X) \
    X(TMAP_TERRA_0) /* 0 */ \
    X(TMAP_TERRA_1) /* 1 */ \
    X(TMAP_TERRA_2) /* 2 */ \
    X(TMAP_TERRA_3) /* 3 */ \
    X(TMAP_TERRA_4) /* 4 */ \
    X(TMAP_TERRA_5) /* 5 */ \
    X(TMAP_TERRA_6) /* 6 */ \
    X(TMAP_TERRA_7) /* 7 */ \
    X(TMAP_TERRA_8) /* 8 */ \
    X(TMAP_TERRA_9) /* 9 */ \
    X(TMAP_TERRA_10) /* 10 */ \
    X(TMAP_TERRA_11) /* 11 */ \
    X(TMAP_TERRA_BUNKER_ROOF) /* 12 */ \
    X(TMAP_TERRA_BUNKER_WALL) /* 13 */ \
    X(TMAP_TERRA_BUNKER_WALL_WINDOW) /* 14 */ \
    X(TMAP_SKY) /* 15 */ \
    X(TMAP_TREE) /* 16 */ \
    X(TMAP_MISSILE_EXPLO_0) /* 17 */ \
    X(TMAP_MISSILE_EXPLO_1) /* 18 */ \
    X(TMAP_MISSILE_EXPLO_2) /* 19 */ \
    X(TMAP_SOLDIER_WALK_S_0) /* 20 */ \
    X(TMAP_SOLDIER_WALK_SW_0) /* 21 */ \
    X(TMAP_SOLDIER_WALK_W_0) /* 22 */ \
    X(TMAP_SOLDIER_WALK_NW_0) /* 23 */ \
    X(TMAP_SOLDIER_WALK_N_0) /* 24 */ \
    X(TMAP_SOLDIER_WALK_S_1) /* 25 */ \
    X(TMAP_SOLDIER_WALK_SW_1) /* 26 */ \
    X(TMAP_SOLDIER_WALK_W_1) /* 27 */ \
    X(TMAP_SOLDIER_WALK_NW_1) /* 28 */ \
    X(TMAP_SOLDIER_WALK_N_1) /* 29 */ \
    X(TMAP_SOLDIER_WALK_S_2) /* 30 */ \
    X(TMAP_SOLDIER_WALK_SW_2) /* 31 */ \
    X(TMAP_SOLDIER_WALK_W_2) /* 32 */ \
    X(TMAP_SOLDIER_WALK_NW_2) /* 33 */ \
    X(TMAP_SOLDIER_WALK_N_2) /* 34 */ \
    X(TMAP_SOLDIER_WALK_S_3) /* 35 */ \
    X(TMAP_SOLDIER_WALK_SW_3) /* 36 */ \
    X(TMAP_SOLDIER_WALK_W_3) /* 37 */ \
    X(TMAP_SOLDIER_WALK_NW_3) /* 38 */ \
    X(TMAP_SOLDIER_WALK_N_3) /* 39 */ \
    X(TMAP_CANNON_HIT_0) /* 40 */ \
    X(TMAP_CANNON_HIT_1) /* 41 */ \
    X(TMAP_CANNON_HIT_2) /* 42 */ \
    X(TMAP_CANNON_HIT_3) /* 43 */ \
    X(TMAP_SOLDIER_HIT_0) /* 44 */ \
    X(TMAP_SOLDIER_HIT_1) /* 45 */ \
    X(TMAP_SOLDIER_HIT_2) /* 46 */ \
    X(TMAP_SOLDIER_HIT_3) /* 47 */ \
    X(TMAP_SOLDIER_HIT_4) /* 48 */ \
    X(TMAP_SOLDIER_HIT_5) /* 49 */ \
    X(TMAP_SOLDIER_HIT_6) /* 50 */ \
    X(TMAP_SOLDIER_AIM_S) /* 51 */ \
    X(TMAP_SOLDIER_AIM_SW) /* 52 */ \
    X(TMAP_SOLDIER_AIM_W) /* 53 */ \
    X(TMAP_SOLDIER_AIM_NW) /* 54 */ \
    X(TMAP_SOLDIER_AIM_N) /* 55 */ \
    X(TMAP_SOLDIER_FIRE_S) /* 56 */ \
    X(TMAP_SOLDIER_FIRE_SW) /* 57 */ \
    X(TMAP_SOLDIER_FIRE_W) /* 58 */ \
    X(TMAP_SOLDIER_FIRE_NW) /* 59 */ \
    X(TMAP_SOLDIER_FIRE_N) /* 60 */

#define TMAP_ENUMERATOR_(name) name,
enum { TMAP_SLOTS(TMAP_ENUMERATOR_) TMAP_NROF };
#undef TMAP_ENUMERATOR_

enum { TMAP_TERRAIN_LAST = TMAP_TERRA_BUNKER_WALL_WINDOW };

/* One texture; data/gfx/heap/tmaps.tab holds TMAP_NROF of them, 36 bytes
 * each (nine little-endian signed 32-bit fields). */
typedef struct {
    int32_t wbits;    /* log2 of width (lowest set bit) */
    int32_t hbits;    /* log2 of height */
    int32_t width;    /* pixels, as loaded */
    int32_t height;
    int32_t dim_x;    /* size at which the game shows it */
    int32_t dim_y;
    int32_t offset_x; /* anchor within the shown size */
    int32_t offset_y;
    int32_t pixmap;   /* heap byte offset of the top-left pixel: 256 * y + x */
} tmap_t;

enum { TMAP_RECORD_SIZE = 36 };

/* Reference colours in palette_info.colors. */
enum { COLOR_WHITE, COLOR_BLACK, COLOR_SHADE, COLOR_NROF };

/* The palette tables: data/gfx/misc/palette.dat, 132099 bytes. */
typedef struct {
    uint8_t shade_map[256][256];          /*      0: [level][colour] faded toward (0, 170, 255) */
    uint8_t colormap[256][3];             /*  65536: the master palette, r g b */
    uint8_t halfbright_cmap[256];         /*  66304: nearest to each colour at half intensity */
    uint8_t inverse_cmap[32768];          /*  66560: [r5 + 32 g5 + 1024 b5] -> nearest entry */
    uint8_t inverse_cmap_gouraud[32768];  /*  99328: the same over entries 128 to 255 */
    uint8_t colors[COLOR_NROF];           /* 132096: white, black, shade */
} palette_info;

enum { PALETTE_INFO_SIZE = 132099 };

#endif

// The readers of the formats pic_read_any takes beyond IFF, PNG and TGA
// (BMP, PCX, GIF, JPEG, PNM, QOI, WebP, TIFF), each on a whole file in memory: 0, or -1 with the
// reason recorded. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pic.h"

struct pic_bytes;

int pic_bmp_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);
int pic_pcx_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);
int pic_gif_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);
int pic_jpeg_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);
int pic_pnm_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);
int pic_qoi_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);
int pic_webp_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);
int pic_tiff_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags);

// What those readers share.
// Turn `rows` rows of `row` bytes upside down, in place.
void pic_flip_rows(uint8_t *bitmap, size_t row, size_t rows);
// Hand a decoded picture to the record through pic_take, which takes the
// blocks (emptied here): chunky with `entries` palette entries when
// `palette` holds a block, else 24-bit. PIC_NO_PALETTE in flags drops the
// palette; the opacity block (a byte a pixel, top row first), when there is
// one, becomes Alpha only with PIC_KEEP_ALPHA and translucent pixels.
void pic_give_picture(PICTURE *pic, pic_bytes &bitmap, pic_bytes &palette, int entries, int width, int height,
                      int32_t translucent, int flags, pic_bytes *alpha = nullptr);
// A bitmap of n bytes, at most 512 times the file plus 1 MiB: false, the
// reason recorded (naming the format), for more.
bool pic_foreign_size_ok(const char *format, uint64_t n, size_t file, int width, int height);

// The size each one's header claims (pic_read_size_memory): 0, or -1 when
// the header is not there. A GIF's is its screen's.
int pic_bmp_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_pcx_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_gif_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_jpeg_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_pnm_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_qoi_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_webp_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
int pic_tiff_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height);

// Each has its row in the dispatch table (picformats.cpp).
bool pic_pcx_signature(const uint8_t *b, size_t n);
bool pic_pnm_signature(const uint8_t *b, size_t n); // "P1" to "P7", white space or '#'
bool pic_qoi_signature(const uint8_t *b, size_t n); // "qoif"
bool pic_webp_signature(const uint8_t *b, size_t n); // "RIFF", 4 bytes, "WEBP"
bool pic_tiff_signature(const uint8_t *b, size_t n); // "II*\0" or "MM\0*"

// The library's private helpers, shared by its modules; not installed and
// not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pic.h"

// The format signatures the probes look for, on the first n bytes of a file.
bool pic_iff_signature(const uint8_t *b, size_t n); // "FORM", 4 bytes, "ILBM" or "PBM "
bool pic_png_signature(const uint8_t *b, size_t n);

// The readers on a whole file held in memory, as pic_open gives it them: the
// same checks and results as their stream forms, the data read in place.
int pic_iff_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags); // 0 or 1
int pic_png_read_memory(PICTURE *pic, const uint8_t *data, size_t size);          // 0 or -1
int pic_tga_read_memory(PICTURE *pic, const uint8_t *data, size_t size);          // 0 or -1
// The readers of every common form behind pic_open_any, on a whole file.
int pic_iff_any_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags); // 0 or 1
int pic_tga_any_read_memory(PICTURE *pic, const uint8_t *data, size_t size);          // 0 or -1

// Nearest-colour indices for n queries through the thread's cached matcher
// for this palette, building it first when `build` is set; without one, the
// plain search (picmatch.cpp).
void pic_closest_colors_cached(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                               bool build, uint8_t *out);

// The entries of m that can be nearest somewhere in the box of colours lo[c]
// to lo[c] + span (span below 32, the box inside one of the matcher's boxes
// of 32 levels), in index order, into index[]; returns how many (at least 1).
int pic_matcher_candidates(const pic_matcher *m, const int32_t *lo, int32_t span, uint8_t *index);

// The true-colour table this thread keeps for the last palette it remapped
// 24-bit pictures to (pic_remap_24bit), built now unless it is already that
// palette's; the previous one is freed first. Null when out of memory.
pic_rgb_table *pic_rgb_table_cached(const pic_rgb_t *palette, int count);

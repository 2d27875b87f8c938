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

// Nearest-colour indices for n queries through the thread's cached matcher
// for this palette, building it first when `build` is set; without one, the
// plain search (picmatch.cpp).
void pic_closest_colors_cached(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                               bool build, uint8_t *out);

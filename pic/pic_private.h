// The library's private helpers, shared by its modules; not installed and
// not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pic.h"

// A malloc'd byte block, freed with its owner.
struct pic_bytes {
    uint8_t *data = nullptr;
    size_t size = 0;
    pic_bytes() = default;
    pic_bytes(const pic_bytes &) = delete;
    pic_bytes &operator=(const pic_bytes &) = delete;
    ~pic_bytes();
};

// Read exactly n bytes into buf (replacing its contents); false when the file
// holds fewer. When the stream's size is known a short file fails before any
// allocation; otherwise the block grows only as data actually arrives. Either
// way a size field that lies costs no memory beyond what the file holds.
bool pic_read_exact(std::FILE *stream, uint64_t n, pic_bytes &buf);

// Read everything left in the stream into buf; false on a read error or when
// out of memory. The block grows only as data arrives.
bool pic_read_to_end(std::FILE *stream, pic_bytes &buf);

// Read up to n bytes into buf and put the stream back where it was; the
// number read (0 when the position cannot be told). For the format probes.
size_t pic_peek(std::FILE *stream, void *buf, size_t n);

// Discard n bytes; true when all of them were there.
bool pic_skip(std::FILE *stream, uint64_t n);

// The format signatures the probes look for, on the first n bytes of a file.
bool pic_iff_signature(const uint8_t *b, size_t n); // "FORM", 4 bytes, "ILBM" or "PBM "
bool pic_png_signature(const uint8_t *b, size_t n);

// The readers on a whole file held in memory, as pic_open gives it them: the
// same checks and results as their stream forms, the data read in place.
int pic_iff_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags); // 0 or 1
int pic_png_read_memory(PICTURE *pic, const uint8_t *data, size_t size);          // 0 or -1
// pic_read on a whole file in memory (type -1: the file's own layout); what
// pic_open and pic_open_native use for files they read whole.
PICTURE *pic_read_memory(const uint8_t *data, size_t size, int type, int flags);

// Whether the AVX2 paths are in use (pic_match_select chooses for all of them).
bool pic_use_avx2();

// Nearest-colour indices for n queries through the thread's cached matcher
// for this palette, building it first when `build` is set; without one, the
// plain search (picmatch.cpp).
void pic_closest_colors_cached(const pic_rgb_t *queries, int n, const pic_rgb_t *palette, int count,
                               bool build, uint8_t *out);

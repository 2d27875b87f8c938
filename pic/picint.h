// Helpers shared by the readers; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Read up to n bytes into buf (replacing its contents). The buffer grows only
// as data actually arrives, so a size field that lies costs no memory beyond
// what the file holds. Returns true when all n bytes were read.
bool pic_read_exact(std::FILE *stream, uint64_t n, std::vector<uint8_t> &buf);

// Discard n bytes; true when all of them were there.
bool pic_skip(std::FILE *stream, uint64_t n);

// Allocate n zeroed bytes, or null. n must be at least 1.
uint8_t *pic_alloc_zero(uint64_t n);

// Bit and word helpers.
#pragma once

#include <cstdint>
#include <cstdio>

// Position of the lowest set bit of i (0 to 31), or -1 when i is 0.
// For a power of two this is its base-2 logarithm.
int bit_scan_forward(int32_t i);

// Write / read one 32-bit word, little-endian, as one item. Return the number
// of items transferred: 1 on success, 0 on failure.
int fputi(int32_t i, std::FILE *f);
int fgeti(int32_t *i, std::FILE *f);

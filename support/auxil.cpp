/*
 * Finds the lowest set bit, and moves 32-bit words to and from files by shifts, whatever the
 * host's byte order.
 */
#include "auxil.h"

#include <bit>

int bit_scan_forward(int32_t i)
{
    // Zero is caught first because std::countr_zero would give 32 for it.
    if (i == 0)
        return -1;
    return std::countr_zero(static_cast<uint32_t>(i));
}

int fputi(int32_t i, std::FILE *f)
{
    const uint32_t u = static_cast<uint32_t>(i);
    const unsigned char b[4] = {(unsigned char)u, (unsigned char)(u >> 8),
                                (unsigned char)(u >> 16), (unsigned char)(u >> 24)};
    return (int)std::fwrite(b, 4, 1, f);
}

int fgeti(int32_t *i, std::FILE *f)
{
    unsigned char b[4];
    if (std::fread(b, 4, 1, f) != 1)
        return 0;
    *i = (int32_t)(b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
    return 1;
}

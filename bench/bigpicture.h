// The 4096 x 4096 picture the loading benchmarks use: checkered flat areas,
// gradients and noise, so that ByteRun1 meets both long and short runs.
#pragma once

#include <random>

#include "picwrite/picwrite.h"

inline picwrite_image bench_big_picture()
{
    picwrite_image img;
    img.w = img.h = 4096;
    img.pixels.resize((size_t)4096 * 4096);
    std::mt19937 rng(3);
    for (int y = 0; y < 4096; ++y)
        for (int x = 0; x < 4096; ++x)
            img.pixels[(size_t)y * 4096 + x] =
                (uint8_t)(((x / 64 + y / 64) % 2) ? (x ^ y) >> 4 : (rng() % 4 == 0 ? rng() : 200));
    for (int i = 0; i < 768; ++i)
        img.palette.push_back((uint8_t)(i * 7));
    return img;
}

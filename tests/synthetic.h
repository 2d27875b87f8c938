// True-colour pictures made up for tests and benchmarks, the same on every
// machine for the same arguments: uniform noise, and a smooth scene with the
// look of a photograph (a sky graded to a hazy horizon, rolling land of
// several octaves of value noise, soft light, and a faint grain), whose
// neighbouring pixels are close in colour as a photograph's are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// A 32-bit mix of three integers (a small, well-scattering hash).
inline uint32_t synth_hash3(uint32_t x, uint32_t y, uint32_t z)
{
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ z * 0xcb1ab31fu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    return h ^ h >> 15;
}

// w x h pixels of red, green, blue bytes, each drawn uniformly.
inline std::vector<uint8_t> synth_noise_rgb(int w, int h, uint32_t seed)
{
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (size_t i = 0; i < rgb.size() / 3; ++i) {
        const uint32_t v = synth_hash3((uint32_t)i, seed, 1);
        rgb[3 * i] = (uint8_t)v, rgb[3 * i + 1] = (uint8_t)(v >> 8), rgb[3 * i + 2] = (uint8_t)(v >> 16);
    }
    return rgb;
}

// Value noise in 0 .. 1 at (x, y) in lattice units, smoothly interpolated.
inline float synth_value_noise(float x, float y, uint32_t seed)
{
    const int xi = (int)x, yi = (int)y;
    const float fx = x - (float)xi, fy = y - (float)yi;
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    auto at = [&](int dx, int dy) { return (float)(synth_hash3((uint32_t)(xi + dx), (uint32_t)(yi + dy), seed) >> 8) / 16777216.0f; };
    const float top = at(0, 0) + (at(1, 0) - at(0, 0)) * sx, bottom = at(0, 1) + (at(1, 1) - at(0, 1)) * sx;
    return top + (bottom - top) * sy;
}

// The photograph-like scene, w x h pixels of red, green, blue bytes.
inline std::vector<uint8_t> synth_photo_rgb(int w, int h, uint32_t seed)
{
    // The smooth fields are drawn on a grid of one point per 8 pixels and
    // stretched bilinearly, which keeps a large picture quick to make.
    const int gw = w / 8 + 2, gh = h / 8 + 2;
    std::vector<float> field((size_t)gw * gh * 3);
    for (int gy = 0; gy < gh; ++gy)
        for (int gx = 0; gx < gw; ++gx) {
            const float u = (float)gx * 8 / (float)w, v = (float)gy * 8 / (float)h;
            float land = 0, amp = 0.5f, freq = 3;
            for (int o = 0; o < 6; ++o, amp *= 0.5f, freq *= 2)
                land += amp * synth_value_noise(u * freq, v * freq * 1.5f, seed + (uint32_t)o);
            const float horizon = 0.45f + 0.15f * synth_value_noise(u * 2, 0.5f, seed + 9);
            float c[3];
            if (v < horizon) { // sky: deep blue at the top to haze at the horizon, soft clouds
                const float t = v / horizon, cloud = std::max(0.0f, land - 0.55f) * 2.5f;
                c[0] = 60 + 150 * t + 140 * cloud, c[1] = 110 + 110 * t + 120 * cloud, c[2] = 200 + 40 * t + 60 * cloud;
            } else { // land: greens and browns by height, darker near the viewer
                const float t = (v - horizon) / (1 - horizon), shade = 1.1f - 0.6f * t;
                const float dry = synth_value_noise(u * 6, v * 6, seed + 17);
                c[0] = (50 + 110 * dry + 90 * land) * shade, c[1] = (90 + 60 * land + 30 * (1 - dry)) * shade,
                c[2] = (30 + 40 * dry + 30 * land) * shade;
            }
            for (int k = 0; k < 3; ++k)
                field[((size_t)gy * gw + gx) * 3 + k] = c[k];
        }
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (int y = 0; y < h; ++y) {
        const int gy = y / 8;
        const float fy = (float)(y % 8) / 8;
        for (int x = 0; x < w; ++x) {
            const int gx = x / 8;
            const float fx = (float)(x % 8) / 8;
            const size_t i = (size_t)y * w + x;
            const uint32_t grain = synth_hash3((uint32_t)x, (uint32_t)y, seed + 99);
            for (int k = 0; k < 3; ++k) {
                auto f = [&](int dx, int dy) { return field[((size_t)(gy + dy) * gw + gx + dx) * 3 + k]; };
                const float top = f(0, 0) + (f(1, 0) - f(0, 0)) * fx, bottom = f(0, 1) + (f(1, 1) - f(0, 1)) * fx;
                const float value = top + (bottom - top) * fy + (float)((grain >> (8 * k)) & 7) - 3.5f;
                rgb[3 * i + k] = (uint8_t)std::clamp((int)(value + 0.5f), 0, 255);
            }
        }
    }
    return rgb;
}

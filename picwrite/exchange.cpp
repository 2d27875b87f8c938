// The exchange formats other game tools take: colour-mapped and true-colour
// TGA, 8-bit and 24-bit BMP, and QOI (picwrite.h).
#include "picwrite.h"

#include <cstring>

namespace {

void le16(picwrite_bytes &out, uint32_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void le32(picwrite_bytes &out, uint32_t v)
{
    le16(out, v & 0xffff);
    le16(out, v >> 16);
}

// BMP: the file header, a 40-byte info header, the colour table (blue,
// green, red, 0 per entry), then rows bottom first, each padded to 4 bytes.
picwrite_bytes bmp(int w, int h, int bits, const uint8_t *palette, int entries, const uint8_t *pixels)
{
    const size_t row = ((size_t)w * (bits / 8) + 3) / 4 * 4;
    const uint32_t table = 4 * (uint32_t)entries, offset = 14 + 40 + table;
    picwrite_bytes out;
    out.reserve(offset + row * h);
    out.push_back('B');
    out.push_back('M');
    le32(out, (uint32_t)(offset + row * h));
    le32(out, 0);
    le32(out, offset);
    le32(out, 40);
    le32(out, (uint32_t)w);
    le32(out, (uint32_t)h); // positive: bottom row first
    le16(out, 1);
    le16(out, (uint32_t)bits);
    le32(out, 0); // no compression
    le32(out, (uint32_t)(row * h));
    le32(out, 2835); // 72 dpi
    le32(out, 2835);
    le32(out, (uint32_t)entries);
    le32(out, 0);
    for (int i = 0; i < entries; ++i) {
        out.push_back(palette[3 * i + 2]);
        out.push_back(palette[3 * i + 1]);
        out.push_back(palette[3 * i]);
        out.push_back(0);
    }
    for (int y = h - 1; y >= 0; --y) {
        const size_t start = out.size();
        if (bits == 8) {
            out.insert(out.end(), pixels + (size_t)y * w, pixels + (size_t)(y + 1) * w);
        } else {
            for (int x = 0; x < w; ++x) {
                const uint8_t *p = pixels + ((size_t)y * w + x) * 3;
                out.insert(out.end(), {p[2], p[1], p[0]});
            }
        }
        out.resize(start + row, 0);
    }
    return out;
}

} // namespace

picwrite_bytes picwrite_tga_mapped(int w, int h, const uint8_t *pixels, const uint8_t *palette, int entries)
{
    picwrite_bytes out(18, 0);
    out[1] = 1; // a colour map
    out[2] = 1; // colour-mapped, uncoded
    out[5] = (uint8_t)entries;
    out[6] = (uint8_t)(entries >> 8);
    out[7] = 24;
    out[12] = (uint8_t)w;
    out[13] = (uint8_t)(w >> 8);
    out[14] = (uint8_t)h;
    out[15] = (uint8_t)(h >> 8);
    out[16] = 8;
    out[17] = 0x20; // top row first
    for (int i = 0; i < entries; ++i)
        out.insert(out.end(), {palette[3 * i + 2], palette[3 * i + 1], palette[3 * i]});
    out.insert(out.end(), pixels, pixels + (size_t)w * h);
    return out;
}

picwrite_bytes picwrite_bmp_mapped(int w, int h, const uint8_t *pixels, const uint8_t *palette, int entries)
{
    return bmp(w, h, 8, palette, entries, pixels);
}

picwrite_bytes picwrite_bmp_rgb(int w, int h, const uint8_t *rgb)
{
    return bmp(w, h, 24, nullptr, 0, rgb);
}

// QOI's codes: a run of the last pixel, an index into the 64 pixels last
// seen by their hash, a small difference, a difference relative to green,
// or the pixel in full; then seven zero bytes and a one.
picwrite_bytes picwrite_qoi(int w, int h, const uint8_t *pixels, int channels)
{
    picwrite_bytes out = {'q', 'o', 'i', 'f'};
    picwrite_be32(out, (uint32_t)w);
    picwrite_be32(out, (uint32_t)h);
    out.push_back((uint8_t)channels);
    out.push_back(0); // sRGB with linear alpha
    uint8_t seen[64][4] = {};
    uint8_t last[4] = {0, 0, 0, 255};
    int run = 0;
    const size_t n = (size_t)w * h;
    for (size_t i = 0; i < n; ++i) {
        uint8_t px[4] = {0, 0, 0, 255};
        std::memcpy(px, pixels + i * channels, channels);
        if (std::memcmp(px, last, 4) == 0) {
            if (++run == 62 || i + 1 == n) {
                out.push_back((uint8_t)(0xc0 | (run - 1)));
                run = 0;
            }
            continue;
        }
        if (run > 0) {
            out.push_back((uint8_t)(0xc0 | (run - 1)));
            run = 0;
        }
        const int hash = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64;
        if (std::memcmp(seen[hash], px, 4) == 0) {
            out.push_back((uint8_t)hash);
        } else {
            std::memcpy(seen[hash], px, 4);
            if (px[3] == last[3]) {
                const int dr = (int8_t)(px[0] - last[0]), dg = (int8_t)(px[1] - last[1]),
                          db = (int8_t)(px[2] - last[2]);
                const int dr_dg = dr - dg, db_dg = db - dg;
                if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                    out.push_back((uint8_t)(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
                } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 && db_dg <= 7) {
                    out.push_back((uint8_t)(0x80 | (dg + 32)));
                    out.push_back((uint8_t)((dr_dg + 8) << 4 | (db_dg + 8)));
                } else {
                    out.insert(out.end(), {0xfe, px[0], px[1], px[2]});
                }
            } else {
                out.insert(out.end(), {0xff, px[0], px[1], px[2], px[3]});
            }
        }
        std::memcpy(last, px, 4);
    }
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}
